#include "terminal.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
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

}  // namespace cli
