#include "stop_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace romsim {
namespace {

constexpr int kStopSignals[] = { SIGTERM, SIGINT, SIGHUP };
volatile sig_atomic_t gWriteFd = -1;

extern "C" void onStopSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(gWriteFd, &byte, 1);
    errno = saved;
}

}  // namespace

StopSignal::StopSignal()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    readFd_ = fds[0];
    writeFd_ = fds[1];
    gWriteFd = writeFd_;
    struct sigaction action { };
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : kStopSignals) {
        ::sigaction(signal, &action, nullptr);
    }
}

StopSignal::~StopSignal()
{
    if (readFd_ < 0) {
        return;
    }
    for (int signal : kStopSignals) {
        ::signal(signal, SIG_DFL);
    }
    gWriteFd = -1;
    ::close(readFd_);
    ::close(writeFd_);
}

bool StopSignal::requested() const
{
    pollfd entry { readFd_, POLLIN, 0 };
    return ::poll(&entry, 1, 0) > 0;
}

bool StopSignal::sleepUntil(std::chrono::steady_clock::time_point when) const
{
    for (;;) {
        const auto left = when - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            return !requested();
        }
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        const timespec timeout { static_cast<time_t>(seconds.count()),
            static_cast<long>(std::chrono::nanoseconds(left - seconds).count()) };
        pollfd entry { readFd_, POLLIN, 0 };
        if (::ppoll(&entry, 1, &timeout, nullptr) > 0) {
            return false;
        }
    }
}

bool StopSignal::sleepFor(std::chrono::microseconds duration) const
{
    return sleepUntil(std::chrono::steady_clock::now() + duration);
}

}  // namespace romsim
