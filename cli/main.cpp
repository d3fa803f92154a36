// orvanta-flash: writes firmware onto ESP8266/ESP32 modules from the command line.
#include <cstdio>
#include <string>
#include <vector>

#include "flash_command.h"

int main(int argc, char* argv[])
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    return cli::run_command(args, stdout, stderr);
}
