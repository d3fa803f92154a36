#include "terminal.h"

#include <cerrno>

#include "interrupt.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace cli {

bool prepare_terminal(std::FILE* out)
{
#ifdef _WIN32
    const HANDLE console = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(out)));
    DWORD mode = 0;
    if (console == INVALID_HANDLE_VALUE || ::GetConsoleMode(console, &mode) == FALSE) {
        return false;
    }
    return ::SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != FALSE;
#else
    return ::isatty(::fileno(out)) != 0;
#endif
}

size_t terminal_columns(std::FILE* out)
{
#ifdef _WIN32
    const HANDLE console = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(out)));
    CONSOLE_SCREEN_BUFFER_INFO info {};
    if (console == INVALID_HANDLE_VALUE || ::GetConsoleScreenBufferInfo(console, &info) == FALSE) {
        return 0;
    }
    return static_cast<size_t>(info.srWindow.Right - info.srWindow.Left + 1);
#else
    winsize size {};
    if (::ioctl(::fileno(out), TIOCGWINSZ, &size) != 0) {
        return 0;
    }
    return size.ws_col;
#endif
}

void write_text(std::FILE* out, const std::string& text)
{
    errno = 0;
    if ((std::fputs(text.c_str(), out) < 0 || std::fflush(out) != 0) && errno == EPIPE) {
        note_interrupt();
    }
    std::clearerr(out);
}

}  // namespace cli
