// The command line of orvanta-flash: its options, their defaults and the checks
// that need nothing but the arguments themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "firmware_family.h"

namespace cli {

// The line rates the command line takes: any the port can be set to in this
// range. An ESP8266 is spoken to at kHighestEsp8266Rate at most.
constexpr uint32_t kLowestRate = 9600;
constexpr uint32_t kHighestRate = 3000000;
constexpr uint32_t kHighestEsp8266Rate = 921600;

// Exit codes, as the help lists them; with several ports the highest wins.
enum ExitCode : int {
    kExitWritten = 0,
    kExitUsage = 1,
    kExitPortNotOpened = 2,
    kExitNotConnected = 3,
    kExitWriteFailed = 4,
    kExitFileUnreadable = 5,
    kExitReportFailed = 6,
    kExitReadFailed = 7,
    kExitFileUnwritable = 8,
    kExitInterrupted = 130,
};

// How a module is brought into its bootloader before the run.
enum class Before {
    DefaultReset,  // the chip's reset, or its USB Serial/JTAG one on the chip's own USB port
    UsbReset,  // the USB Serial/JTAG reset, whatever the port
    NoReset,  // none: the module is in its bootloader already
};

// One explicit ADDR:FILE pair.
struct ImageArgument {
    uint32_t address = 0;
    std::string file;
};

// What orvanta-flash does: write images (no command word), or one of its commands.
enum class Subcommand { Flash, Ports, Info, Erase, Monitor, Read };

// One ADDR:SIZE region of orvanta-flash erase.
struct EraseRegion {
    uint32_t address = 0;
    uint32_t size = 0;
};

// One region of orvanta-flash read and the file it goes to.
struct ReadTarget {
    uint32_t address = 0;
    uint32_t size = 0;
    std::string file;
};

struct CommandLine {
    Subcommand command = Subcommand::Flash;
    std::vector<std::string> ports;
    uint32_t baud = 115200;
    FirmwareFamily family = FirmwareFamily::Esp8266;
    bool auto_family = false;  // the family from the chip the module's ROM names
    Before before = Before::DefaultReset;
    bool verify = false;
    std::optional<bool> compress;  // as asked; on by default for an ESP32
    std::string flash_size = "1M";
    std::string flash_mode = "qio";
    bool erase = false;
    // --before no-reset: the module is in its bootloader already; --after
    // no-reset: it stays there at the end.
    bool reset_after = true;
    // Either the application image (the family's plan supplies the rest) or
    // explicit images; never both.
    std::string firmware;
    std::vector<ImageArgument> images;
    // --report: where each module's record is appended (.csv or .jsonl).
    std::string report;
    bool skip_unchanged = false;
    // --backup: the folder each module's regions are read into before they are erased.
    std::string backup;
    // --restore: the manifest of a backup, whose regions are the images.
    std::string restore;
    // --watch: ports are flashed as they appear, those matching these patterns
    // (the system's USB serial ports when empty).
    bool watch = false;
    std::vector<std::string> watch_patterns;
    // erase: the regions; none erases the whole flash.
    std::vector<EraseRegion> regions;
    // read: the regions and their files; one file alone takes the whole flash.
    std::vector<ReadTarget> reads;
    // Show what the module prints after a flash (--monitor) or at once (monitor).
    bool monitor = false;
    uint32_t monitor_baud = 115200;
    uint32_t monitor_seconds = 0;  // 0: until Ctrl+C
    bool json = false;
    bool verbose = false;
    bool help = false;
    bool version = false;
};

struct ParsedCommandLine {
    std::optional<CommandLine> command_line;
    std::string error;  // one English line when command_line is empty
    bool json = false;  // --json was among the options, even when they are bad
    Subcommand command = Subcommand::Flash;  // the one named, even when its options are bad
};

// args without the program name; a first argument that is a command's word
// names the command, which refuses the options it does not take. --help and
// --version need no other argument.
ParsedCommandLine parse_command_line(const std::vector<std::string>& args);

// A command's usage line, and the whole help text.
std::string usage_line(Subcommand command = Subcommand::Flash);
std::string help_text();

// Every option's long and short name, -- included: what the manual page documents.
std::vector<std::string> option_names();

}  // namespace cli
