// orvanta-flash: writes firmware onto ESP8266/ESP32 modules from the command line.
#include <cstdio>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#endif

#include "commands.h"
#include "wide_text.h"

namespace {

// The arguments as UTF-8, as the device side takes file names everywhere. On
// Windows main() gets them in the ANSI code page, which has no room for a
// Cyrillic folder name on a Western system, so they are taken from the
// wide-character command line instead.
std::vector<std::string> utf8_arguments(int argc, char* argv[])
{
#ifdef _WIN32
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide != nullptr) {
        std::vector<std::string> args;
        for (int i = 1; i < count; ++i) {
            args.push_back(serial::utf8_text(wide[i]));
        }
        ::LocalFree(wide);
        // File names in the messages come out as they were typed.
        ::SetConsoleOutputCP(CP_UTF8);
        return args;
    }
#endif
    return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace

int main(int argc, char* argv[])
{
    return cli::run_command(utf8_arguments(argc, argv), stdout, stderr);
}
