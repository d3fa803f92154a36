#include "interrupt.h"

#include <atomic>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#endif

namespace cli {
namespace {

std::atomic<bool> interrupt_noted { false };
std::atomic<bool> every_interrupt_caught { false };
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

#ifdef _WIN32
// Runs on a thread of its own that the console starts for the event.
BOOL WINAPI on_console_event(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        return FALSE;
    }
    if (interrupt_noted.exchange(true) && !every_interrupt_caught.load()) {
        return FALSE;  // the second one: the default handler ends the process
    }
    return TRUE;
}
#else
void on_signal(int)
{
    interrupt_noted.store(true);
}
#endif

}  // namespace

void catch_interrupts()
{
#ifdef _WIN32
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
#else
    struct sigaction action { };
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // Each write to a closed pipe raises SIGPIPE again, so it keeps its handler.
    sigaction(SIGPIPE, &action, nullptr);
    // Back to the default after the first, so a second Ctrl+C ends the process.
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
#endif
}

void keep_catching_interrupts()
{
    every_interrupt_caught.store(true);
#ifndef _WIN32
    struct sigaction action { };
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
#endif
}

void note_interrupt()
{
    interrupt_noted.store(true);
}

bool interrupted()
{
    return interrupt_noted.load();
}

}  // namespace cli
