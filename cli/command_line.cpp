#include "command_line.h"

#include "commands.h"
#include "port_watch.h"
#include "unit_record.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "flash_params.h"
#include "text_format.h"

namespace cli {
namespace {

// The window's choices; the bootloader and partition files exist for these sizes.
constexpr std::array<const char*, 3> kFlashSizes { "1M", "4M", "16M" };
constexpr std::array<const char*, 4> kFlashModes { "qio", "qout", "dio", "dout" };
struct NamedReset {
    const char* name;
    Before before;
};
constexpr std::array<NamedReset, 3> kResets { { { "default-reset", Before::DefaultReset },
    { "usb-reset", Before::UsbReset }, { "no-reset", Before::NoReset } } };
// What is done with the module after the run, as peer tools spell it.
constexpr std::array<const char*, 2> kAfterChoices { "hard-reset", "no-reset" };
constexpr const char* kNoReset = "no-reset";
// Flash begin erases whole sectors, so an image must start on one.
constexpr uint32_t kSectorSize = 4096;

template <size_t N> bool is_one_of(const std::string& value, const std::array<const char*, N>& names)
{
    return std::any_of(names.begin(), names.end(), [&value](const char* name) { return value == name; });
}

template <size_t N> std::string joined(const std::array<const char*, N>& names)
{
    std::string text;
    for (const char* name : names) {
        text += text.empty() ? name : std::string("|") + name;
    }
    return text;
}

constexpr const char* kAutoFamily = "auto";

std::string family_choices()
{
    std::string text;
    for (FirmwareFamily family : flashable_families()) {
        text += std::string(family_name(family)) + "|";
    }
    return text + kAutoFamily;
}

// "esp8266 (default), esp8266rtos, ... or esp32c6"
std::string family_list()
{
    const std::vector<FirmwareFamily> families = flashable_families();
    std::string text;
    for (size_t i = 0; i < families.size(); ++i) {
        const char* separator = i == 0 ? "" : i + 1 == families.size() ? " or " : ", ";
        text += separator + std::string(family_name(families[i]))
            + (families[i] == CommandLine().family ? " (default)" : "");
    }
    return text;
}

enum class Number { Valid, NotANumber, OutOfRange };

struct ParsedNumber {
    Number status = Number::NotANumber;
    uint32_t value = 0;
};

// Decimal, or hexadecimal after 0x (when hex_allowed); nothing else, and at most 32 bits.
ParsedNumber parse_number(const std::string& text, bool hex_allowed = true)
{
    const bool hex = hex_allowed && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty()) {
        return {};
    }
    uint64_t value = 0;
    bool too_large = false;
    for (char c : digits) {
        const auto u = static_cast<unsigned char>(c);
        int digit = -1;
        if (std::isdigit(u) != 0) {
            digit = c - '0';
        } else if (hex && std::isxdigit(u) != 0) {
            digit = std::tolower(u) - 'a' + 10;
        }
        if (digit < 0) {
            return {};
        }
        value = value * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
        too_large = too_large || value > UINT32_MAX;
        value = std::min<uint64_t>(value, uint64_t { UINT32_MAX } + 1);
    }
    if (too_large) {
        return { Number::OutOfRange, 0 };
    }
    return { Number::Valid, static_cast<uint32_t>(value) };
}

// ADDR:FILE, told apart from a file name with a colon in it: the text before the
// colon holds no path separator and is no Windows drive letter.
bool looks_like_pair(const std::string& arg)
{
    const size_t colon = arg.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    const std::string head = arg.substr(0, colon);
    const bool drive_letter = head.size() == 1 && std::isalpha(static_cast<unsigned char>(head[0])) != 0;
    return !drive_letter && head.find_first_of("/\\") == std::string::npos;
}

constexpr const char* kEndOfOptions = "--";

std::string no_error()
{
    return {};
}

std::string add_port(CommandLine& line, const std::string& name)
{
    if (name.empty()) {
        return "empty port name";
    }
    if (std::find(line.ports.begin(), line.ports.end(), name) != line.ports.end()) {
        return "port " + name + " is given twice";
    }
    line.ports.push_back(name);
    return no_error();
}

template <uint32_t CommandLine::*Rate> std::string set_rate(CommandLine& line, const std::string& text)
{
    const ParsedNumber rate = parse_number(text, false);
    if (rate.status == Number::NotANumber) {
        return "baud rate '" + text + "' is not a number";
    }
    if (rate.status == Number::OutOfRange || rate.value < kLowestRate || rate.value > kHighestRate) {
        return "baud rate " + text + " is out of range (" + std::to_string(kLowestRate) + " to "
            + std::to_string(kHighestRate) + ")";
    }
    line.*Rate = rate.value;
    return no_error();
}

std::string set_monitor_time(CommandLine& line, const std::string& text)
{
    const ParsedNumber seconds = parse_number(text, false);
    if (seconds.status != Number::Valid || seconds.value == 0) {
        return "monitor time '" + text + "' is not a number of seconds above 0";
    }
    line.monitor_seconds = seconds.value;
    return no_error();
}

std::string set_family(CommandLine& line, const std::string& name)
{
    line.auto_family = name == kAutoFamily;
    if (line.auto_family) {
        return no_error();
    }
    const std::optional<FirmwareFamily> family = family_from_name(name);
    if (!family || !family_flashable(*family)) {
        return "unknown family '" + name + "' (" + family_choices() + ")";
    }
    line.family = *family;
    return no_error();
}

std::string set_before(CommandLine& line, const std::string& name)
{
    std::string names;
    for (const NamedReset& reset : kResets) {
        if (name == reset.name) {
            line.before = reset.before;
            return no_error();
        }
        names += names.empty() ? reset.name : std::string("|") + reset.name;
    }
    return "unknown reset '" + name + "' (" + names + ")";
}

template <size_t N>
std::string set_choice(
    const std::string& value, const std::array<const char*, N>& names, const char* what, std::string& out)
{
    if (!is_one_of(value, names)) {
        return std::string("unknown ") + what + " '" + value + "' (" + joined(names) + ")";
    }
    out = value;
    return no_error();
}

// reset becomes false for no-reset.
template <size_t N>
std::string set_reset(const std::string& value, const std::array<const char*, N>& names, const char* what, bool& reset)
{
    std::string chosen;
    const std::string error = set_choice(value, names, what, chosen);
    reset = chosen != kNoReset;
    return error;
}

template <bool CommandLine::*Flag> std::string set_flag(CommandLine& line, const std::string& /*no value*/)
{
    line.*Flag = true;
    return no_error();
}

template <bool Compress> std::string set_compress(CommandLine& line, const std::string& /*no value*/)
{
    line.compress = Compress;
    return no_error();
}

template <std::string CommandLine::*Text> std::string set_text(CommandLine& line, const std::string& value)
{
    if (value.empty()) {
        return "an empty name";
    }
    line.*Text = value;
    return no_error();
}

std::string set_report(CommandLine& line, const std::string& path)
{
    if (!record_format_for(path)) {
        return "report file '" + path + "' must end in .csv or .jsonl";
    }
    line.report = path;
    return no_error();
}

std::string add_watch_pattern(CommandLine& line, const std::string& pattern)
{
    line.watch = true;
    if (pattern.empty()) {
        return no_error();
    }
    const std::string error = serial::watch_pattern_error(pattern);
    if (!error.empty()) {
        return error;
    }
    line.watch_patterns.push_back(pattern);
    return no_error();
}

// How an option shows in the usage line.
enum class Usage {
    Omitted,
    Repeated,  // [-p PORT ...]
    Optional,  // [-b N]
    OrPrevious,  // [--compress|--no-compress]
    OptionalValue,  // [--watch[=PATTERN] ...]: the value only after =, and repeated
};

struct Option {
    const char* name;
    const char* short_name;  // nullptr: none
    const char* argument;  // the value's name in the help; nullptr: the option takes none
    std::string choices;  // what the usage line lists in place of the argument; empty: the argument
    Usage usage;
    std::string help;  // wrapped into the help text's column
    // Checks the value (empty for an option that takes none) and stores it; the error, or empty.
    std::string (*apply)(CommandLine& line, const std::string& value);
};

// Every option in the order of the help text; -- last, which the parser itself treats.
const std::vector<Option>& options()
{
    static const std::vector<Option> table {
        { "--port", "-p", "PORT", {}, Usage::Repeated,
            "serial port (COM5, /dev/ttyUSB0, ...); may be repeated. "
            "Without it: the one USB serial adapter there is",
            add_port },
        { "--baud", "-b", "N", {}, Usage::Optional,
            "line rate, 9600 to 3000000 (default 115200); any rate the "
            "port can be set to. An ESP32 is switched to it after "
            "connecting; an ESP8266 is spoken to at 921600 at most",
            set_rate<&CommandLine::baud> },
        { "--family", nullptr, "NAME", family_choices(), Usage::Optional,
            family_list()
                + ": which images go where; auto takes the family of the chip the module names (it connects at "
                  "115200, and an ESP8266 stays there)",
            set_family },
        { "--before", nullptr, "RESET", "default-reset|usb-reset|no-reset", Usage::Optional,
            "default-reset (default): the adapter's DTR/RTS reset, or on an "
            "ESP chip's own USB port (vendor 303A) its USB Serial/JTAG reset; "
            "usb-reset: the USB Serial/JTAG reset on any port; no-reset: "
            "the module is in its bootloader already",
            set_before },
        { "--after", nullptr, "WHAT", joined(kAfterChoices), Usage::Optional,
            "hard-reset (default): reset the module into its firmware at "
            "the end; no-reset: leave it in its bootloader for a next command",
            [](CommandLine& line, const std::string& value) {
                return set_reset(value, kAfterChoices, "--after choice", line.reset_after);
            } },
        { "--flash-size", nullptr, "SIZE", joined(kFlashSizes), Usage::Optional,
            "1M (default), 4M or 16M: written into the image header, "
            "names the partition table file, and no image may end past it",
            [](CommandLine& line, const std::string& value) {
                return set_choice(value, kFlashSizes, "flash size", line.flash_size);
            } },
        { "--flash-mode", nullptr, "MODE", joined(kFlashModes), Usage::Optional,
            "qio (default), qout, dio or dout: written into the image header",
            [](CommandLine& line, const std::string& value) {
                return set_choice(value, kFlashModes, "flash mode", line.flash_mode);
            } },
        { "--erase", nullptr, nullptr, {}, Usage::Optional, "erase the whole flash (--flash-size) before writing",
            set_flag<&CommandLine::erase> },
        { "--verify", nullptr, nullptr, {}, Usage::Optional,
            "ESP32 and later: check each image's flash against it by MD5", set_flag<&CommandLine::verify> },
        { "--compress", nullptr, nullptr, {}, Usage::Optional,
            "ESP32 and later: send the images deflated (the default there; "
            "an ESP8266, or a ROM in secure download mode, never takes it)",
            set_compress<true> },
        { "--no-compress", nullptr, nullptr, {}, Usage::OrPrevious, "ESP32 and later: send the images as they are",
            set_compress<false> },
        { "--skip-unchanged", nullptr, nullptr, {}, Usage::Optional,
            "ESP32: ask the module for each image's MD5 first and write "
            "only the images its flash does not hold already",
            set_flag<&CommandLine::skip_unchanged> },
        { "--report", nullptr, "FILE", {}, Usage::Optional,
            "append one line per module to FILE (.csv or .jsonl): time, "
            "port, chip, MAC, each image's address, size and MD5, result",
            set_report },
        { "--backup", nullptr, "DIR", {}, Usage::Optional,
            "ESP32 and later: before anything is erased, read each region the run erases into DIR, a file per "
            "module and region named by its MAC, with a manifest that puts them back",
            set_text<&CommandLine::backup> },
        { "--restore", nullptr, "MANIFEST", {}, Usage::Omitted,
            "write a backup's regions back, byte for byte, in place of FILE or ADDR:FILE",
            set_text<&CommandLine::restore> },
        { "--watch", nullptr, "PATTERN", {}, Usage::OptionalValue,
            "flash every serial port as it appears, until Ctrl+C; PATTERN is "
            "a glob of device paths or usb:VID:PID, repeated for more "
            "(default: /dev/ttyUSB*, /dev/ttyACM*; on Windows new COM ports)",
            add_watch_pattern },
        { "--monitor", nullptr, nullptr, {}, Usage::Optional,
            "after writing, show what the modules print, as 'monitor' does", set_flag<&CommandLine::monitor> },
        { "--monitor-baud", nullptr, "N", {}, Usage::Optional, "the rate the firmware prints at (default 115200)",
            set_rate<&CommandLine::monitor_baud> },
        { "--monitor-time", nullptr, "SECONDS", {}, Usage::Optional,
            "stop showing after that many seconds rather than at Ctrl+C", set_monitor_time },
        { "--json", nullptr, nullptr, {}, Usage::Optional, "one JSON object per event on standard output",
            set_flag<&CommandLine::json> },
        { "--verbose", "-v", nullptr, {}, Usage::Optional, "also print the diagnostic lines of each port",
            set_flag<&CommandLine::verbose> },
        { "--help", "-h", nullptr, {}, Usage::Omitted, "this text", set_flag<&CommandLine::help> },
        { "--version", nullptr, nullptr, {}, Usage::Omitted, "the program's version", set_flag<&CommandLine::version> },
        { kEndOfOptions, nullptr, nullptr, {}, Usage::Optional,
            "what follows is FILE or ADDR:FILE, even when it starts with -", nullptr },
    };
    return table;
}

const Option* find_option(const std::string& name)
{
    for (const Option& option : options()) {
        const bool named = name == option.name || (option.short_name != nullptr && name == option.short_name);
        if (named && option.apply != nullptr) {
            return &option;
        }
    }
    return nullptr;
}

class Parser {
public:
    explicit Parser(const std::vector<std::string>& args)
        : args_(args)
    {
    }

    ParsedCommandLine run()
    {
        bool options_ended = false;
        index_ = 0;
        if (!args_.empty()) {
            const auto named = std::find_if(commands().begin(), commands().end(),
                [this](const Command& command) { return *command.word != '\0' && args_.front() == command.word; });
            if (named != commands().end()) {
                line_.command = named->command;
                index_ = 1;
            }
        }
        for (; index_ < args_.size() && error_.empty(); ++index_) {
            const std::string& arg = args_[index_];
            if (arg == kEndOfOptions && !options_ended) {
                options_ended = true;
                if (!takes_option(command_of(line_.command), kEndOfOptions)) {
                    error_ = std::string(command_of(line_.command).word) + " takes no option '" + arg + "'";
                }
            } else if (arg.size() > 1 && arg[0] == '-' && !options_ended) {
                option(arg);
            } else {
                positional(arg);
            }
        }
        if (error_.empty() && !line_.help && !line_.version) {
            check_complete();
        }
        if (!error_.empty()) {
            return { std::nullopt, error_, false, line_.command };
        }
        return { line_, {}, false, line_.command };
    }

private:
    void option(const std::string& arg)
    {
        const size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const Option* option = find_option(name);
        if (option == nullptr) {
            error_ = "unknown option '" + name + "'";
        } else if (!takes_option(command_of(line_.command), option->name)) {
            error_ = std::string(command_of(line_.command).word) + " takes no option '" + name + "'";
        } else if (option->argument == nullptr && equals != std::string::npos) {
            error_ = "option '" + name + "' takes no value";
        } else if (option->argument == nullptr
            || (option->usage == Usage::OptionalValue && equals == std::string::npos)) {
            error_ = option->apply(line_, {});
        } else if (equals != std::string::npos) {
            error_ = option->apply(line_, arg.substr(equals + 1));
        } else if (index_ + 1 < args_.size()) {
            error_ = option->apply(line_, args_[++index_]);
        } else {
            error_ = "option '" + name + "' needs a value";
        }
    }

    void positional(const std::string& arg)
    {
        if (line_.command == Subcommand::Erase) {
            region(arg);
            return;
        }
        if (line_.command == Subcommand::Read) {
            read_operands_.push_back(arg);
            return;
        }
        if (line_.command != Subcommand::Flash) {
            error_ = std::string(command_of(line_.command).word) + " takes no file: '" + arg + "'";
            return;
        }
        if (!looks_like_pair(arg)) {
            if (!line_.firmware.empty()) {
                error_ = "more than one image file: '" + line_.firmware + "' and '" + arg + "'";
            }
            line_.firmware = arg;
            return;
        }
        const size_t colon = arg.find(':');
        const std::string address_text = arg.substr(0, colon);
        const std::string file = arg.substr(colon + 1);
        const ParsedNumber address = parse_number(address_text);
        if (address.status == Number::NotANumber) {
            error_ = "address '" + address_text + "' in '" + arg + "' is not a number";
        } else if (address.status == Number::OutOfRange) {
            error_ = "address " + address_text + " in '" + arg + "' is out of range (32 bits at most)";
        } else if (address.value % kSectorSize != 0) {
            error_ = "address " + address_text + " in '" + arg + "' is not a multiple of 4 KiB (0x1000)";
        } else if (file.empty()) {
            error_ = "no file after the address in '" + arg + "'";
        } else {
            line_.images.push_back({ address.value, file });
        }
    }

    // ADDR:SIZE, both multiples of 4 KiB; SIZE may end in K or M.
    void region(const std::string& arg)
    {
        const std::optional<EraseRegion> parsed = region_of(arg);
        if (!parsed) {
            return;
        }
        if (parsed->address % kSectorSize != 0 || parsed->size % kSectorSize != 0 || parsed->size == 0) {
            error_ = "region '" + arg + "' does not start and end on 4 KiB (0x1000) boundaries";
        } else {
            line_.regions.push_back(*parsed);
        }
    }

    // ADDR:SIZE; SIZE may end in K or M.
    std::optional<EraseRegion> region_of(const std::string& arg)
    {
        const size_t colon = arg.find(':');
        const std::string address_text = arg.substr(0, colon);
        const std::string size_text = colon == std::string::npos ? std::string() : arg.substr(colon + 1);
        const ParsedNumber address = parse_number(address_text);
        const ParsedNumber size = parse_size(size_text);
        if (colon == std::string::npos || address.status != Number::Valid || size.status != Number::Valid) {
            error_ = "region '" + arg + "' is not ADDR:SIZE (0x10000:0x2000, 0x100000:64K)";
            return std::nullopt;
        }
        return EraseRegion { address.value, size.value };
    }

    // FILE alone, for the whole flash, or ADDR:SIZE FILE pairs.
    void check_reads()
    {
        if (!line_.auto_family && !family_chip(line_.family).rom.read_flash) {
            error_ = std::string("read needs an ESP32 or a later chip: the ") + family_chip(line_.family).name
                + "'s ROM cannot read flash";
            return;
        }
        if (line_.ports.size() > 1) {
            error_ = "read takes one port: its files are that module's";
            return;
        }
        const uint32_t flash = flash_size_bytes(family_chip(line_.family), line_.flash_size);
        if (read_operands_.size() == 1) {
            line_.reads.push_back({ 0, flash, read_operands_.front() });
            return;
        }
        if (read_operands_.empty() || read_operands_.size() % 2 != 0) {
            error_ = "read takes FILE (the whole --flash-size) or ADDR:SIZE FILE pairs";
            return;
        }
        for (size_t i = 0; i < read_operands_.size() && error_.empty(); i += 2) {
            const std::string& arg = read_operands_[i];
            const std::string& file = read_operands_[i + 1];
            const std::optional<EraseRegion> parsed = region_of(arg);
            if (!parsed) {
                return;
            }
            const bool taken = std::any_of(
                line_.reads.begin(), line_.reads.end(), [&file](const ReadTarget& read) { return read.file == file; });
            if (parsed->size == 0) {
                error_ = "region '" + arg + "' reads nothing: its size is 0";
            } else if (ends_past(*parsed, flash)) {
                error_ = past_flash_error(*parsed);
            } else if (file.empty()) {
                error_ = "no file after the region '" + arg + "'";
            } else if (taken) {
                error_ = "file '" + file + "' is given twice";
            } else {
                line_.reads.push_back({ parsed->address, parsed->size, file });
            }
        }
    }

    static ParsedNumber parse_size(const std::string& text)
    {
        const char unit
            = text.empty() ? '\0' : static_cast<char>(std::toupper(static_cast<unsigned char>(text.back())));
        const uint64_t factor = unit == 'K' ? 1024 : unit == 'M' ? 1024 * 1024 : 1;
        ParsedNumber size = parse_number(factor == 1 ? text : text.substr(0, text.size() - 1));
        if (size.status == Number::Valid && uint64_t { size.value } * factor > UINT32_MAX) {
            return { Number::OutOfRange, 0 };
        }
        size.value = static_cast<uint32_t>(size.value * factor);
        return size;
    }

    void check_complete()
    {
        if (line_.command == Subcommand::Erase) {
            check_regions();
            return;
        }
        if (line_.command == Subcommand::Read) {
            check_reads();
            return;
        }
        if (line_.command != Subcommand::Flash) {
            return;
        }
        const bool images_given = !line_.firmware.empty() || !line_.images.empty();
        if (!images_given && line_.restore.empty()) {
            error_ = "no image given (FILE or ADDR:FILE pairs)";
        } else if (images_given && !line_.restore.empty()) {
            error_ = "give either --restore or the images, not both";
        } else if (!line_.restore.empty() && (line_.erase || line_.watch)) {
            error_ = std::string("--restore writes one module's backup back: not with ")
                + (line_.erase ? "--erase" : "--watch");
        } else if (!line_.auto_family && !family_chip(line_.family).rom.read_flash && !line_.backup.empty()) {
            error_ = "--backup needs an ESP32 or a later chip: the ESP8266's ROM cannot read flash";
        } else if (!line_.firmware.empty() && !line_.images.empty()) {
            error_ = "give either FILE or ADDR:FILE pairs, not both";
        } else if (!line_.auto_family && !family_chip(line_.family).rom.change_rate
            && line_.baud > kHighestEsp8266Rate) {
            error_ = "baud rate " + std::to_string(line_.baud) + " needs an ESP32: an ESP8266 is spoken to at "
                + std::to_string(kHighestEsp8266Rate) + " at most";
        } else if (!line_.auto_family && !family_chip(line_.family).rom.flash_md5 && line_.verify) {
            error_ = "--verify needs an ESP32: the ESP8266 ROM cannot hash its flash";
        } else if (!line_.auto_family && !family_chip(line_.family).rom.compressed_write
            && line_.compress.value_or(false)) {
            error_ = "--compress needs an ESP32: the ESP8266 ROM takes no compressed data";
        } else if (!line_.auto_family && !family_chip(line_.family).rom.flash_md5 && line_.skip_unchanged) {
            error_ = "--skip-unchanged needs an ESP32: the ESP8266 ROM cannot hash its flash";
        } else if (line_.skip_unchanged && line_.erase) {
            error_ = "--skip-unchanged and --erase exclude each other: the erase leaves nothing to skip";
        } else if (line_.watch && !line_.ports.empty()) {
            error_ = "--watch takes its ports as patterns (--watch=PATTERN), not --port";
        } else if (line_.watch && line_.monitor) {
            error_ = "--watch and --monitor exclude each other: a station lets each module go once it is written";
        }
    }

    void check_regions()
    {
        const uint32_t flash = flash_size_bytes(family_chip(line_.family), line_.flash_size);
        for (const EraseRegion& region : line_.regions) {
            if (ends_past(region, flash)) {
                error_ = past_flash_error(region);
                return;
            }
        }
    }

    static bool ends_past(const EraseRegion& region, uint32_t flash)
    {
        return uint64_t { region.address } + region.size > flash;
    }

    std::string past_flash_error(const EraseRegion& region) const
    {
        return "region " + hex(region.address) + ":" + hex(region.size) + " ends past the " + line_.flash_size
            + " flash (--flash-size)";
    }

    const std::vector<std::string>& args_;
    std::vector<std::string> read_operands_;
    size_t index_ = 0;
    CommandLine line_;
    std::string error_;
};

}  // namespace

ParsedCommandLine parse_command_line(const std::vector<std::string>& args)
{
    ParsedCommandLine parsed = Parser(args).run();
    const auto options_end = std::find(args.begin(), args.end(), kEndOfOptions);
    parsed.json = std::find(args.begin(), options_end, "--json") != options_end;
    return parsed;
}

namespace {

// The columns the usage and the help text fit in.
constexpr size_t kTextWidth = 80;
// Before the first usage line; the others are indented as far.
const std::string kUsageHead = "usage: ";

// head and its arguments, wrapped under the first of them.
std::string usage_of(const std::string& head, const std::vector<std::string>& arguments)
{
    return head + " " + wrap_words(arguments, head.size() + 1, kTextWidth, std::string(head.size() + 1, ' '));
}

}  // namespace

std::string usage_line(Subcommand command)
{
    const Command& row = command_of(command);
    const std::string head = std::string("orvanta-flash") + (*row.word != '\0' ? " " : "") + row.word;
    // Choices too long for a line of their own are left to the help text.
    const size_t widest = kTextWidth - kUsageHead.size() - head.size() - 1;
    std::vector<std::string> arguments;
    for (const Option& option : options()) {
        if (!takes_option(row, option.name)) {
            continue;
        }
        std::string form = option.short_name != nullptr ? option.short_name : option.name;
        if (option.argument != nullptr) {
            const bool choices_fit = !option.choices.empty() && form.size() + option.choices.size() + 3 <= widest;
            form += " " + (choices_fit ? option.choices : std::string(option.argument));
        }
        switch (option.usage) {
        case Usage::Omitted:
            break;
        case Usage::Repeated:
            arguments.push_back("[" + form + " ...]");
            break;
        case Usage::Optional:
            arguments.push_back("[" + form + "]");
            break;
        case Usage::OrPrevious:
            arguments.back().insert(arguments.back().size() - 1, "|" + form);
            break;
        case Usage::OptionalValue:
            arguments.push_back(std::string("[") + option.name + "[=" + option.argument + "] ...]");
            break;
        }
    }
    arguments.insert(arguments.end(), row.operands.begin(), row.operands.end());
    return usage_of(kUsageHead + head, arguments);
}

std::string help_text()
{
    const auto names = [](const Option& option) {
        std::string text = option.short_name != nullptr ? option.short_name + std::string(", ") : std::string();
        text += option.name;
        if (option.usage == Usage::OptionalValue) {
            return text + "[=" + option.argument + "]";
        }
        return option.argument != nullptr ? text + " " + option.argument : text;
    };
    size_t width = 0;
    for (const Option& option : options()) {
        width = std::max(width, names(option).size());
    }
    const std::string indent(2 + width + 2, ' ');
    std::string list;
    for (const Option& option : options()) {
        const std::string named = names(option);
        list += "  " + named + std::string(width - named.size() + 2, ' ')
            + wrap_words(words_of(option.help), indent.size(), kTextWidth, indent) + "\n";
    }
    std::string usages;
    for (const Command& command : commands()) {
        const std::string usage = usage_line(command.command);
        usages
            += (usages.empty() ? usage : std::string(kUsageHead.size(), ' ') + usage.substr(kUsageHead.size())) + "\n";
    }
    return usages + R"(

Writes firmware onto ESP8266, ESP32, ESP32-S2, -S3, -C3 and -C6 modules
through their ROM bootloader.
Several --port options flash the same images onto several modules at once.
Without --port it takes the one USB serial adapter plugged in, and says which.
'orvanta-flash ports' lists the serial ports, their adapters and whether each
can be opened now (--json: as a JSON array).
'orvanta-flash info' connects and prints the chip, its revision where the ROM
shows it, its MAC address and the flash size given (the ROM cannot read it).
'orvanta-flash erase' erases the whole flash (--flash-size) or the ADDR:SIZE
regions given (multiples of 4 KiB; SIZE may end in K or M).
'orvanta-flash read' reads the ADDR:SIZE regions of an ESP32 or later chip's
flash into the FILEs after them, or with FILE alone the whole --flash-size,
64 bytes a request (the ESP8266's ROM cannot read flash). Each file appears
under its name only once every byte is checked against the ROM's MD5; until
then it is FILE.part, which a failed or interrupted read removes.
'orvanta-flash monitor' resets the modules into their firmware and shows what
they print (an ESP8266's boot text at 74880 baud first), each line after its
port when there are several, until Ctrl+C or for --monitor-time seconds.

)" + list
        + R"(
FILE is the application image, at 0x10000 (at 0x0 for esp8266). The other
families also write their bootloader and partition table (at 0x8000), read
from the current directory as <FAMILY>_bootloader.bin and
<FAMILY>_partitions_<SIZE>B.bin (esp8266rtos takes the esp8266 files): the
bootloader at 0x0 for esp8266rtos, esp32s3, esp32c3 and esp32c6, at 0x1000
for esp32 and esp32s2. Instead of FILE, ADDR:FILE pairs such as
0x1000:boot.bin 0x10000:app.bin write exactly those images; addresses are
multiples of 4 KiB (0x1000).

Ctrl+C, a closed terminal or a closed output pipe stops every run at the next
block, resets the modules into their firmware and closes the ports.

With --watch the program is a flashing station: each port that appears is
flashed on a thread of its own and then left alone until it goes away; a port
that is not a module is reported once. A live line shows the ports busy, done
and failed and the mean time per module; each module's result follows on a line
of its own (--json: its record). It runs until Ctrl+C, which stops the runs in
progress as above. A report that cannot be written stops it taking modules.

Exit codes: 0 all written; 1 bad usage; 2 a port could not be opened or set to
the rate; 3 no connection to a module; 4 a write or erase failed; 5 an image
file is missing, empty or unreadable; 6 the report could not be written;
7 a read failed; 8 a file read into could not be written; 130 interrupted.
With several ports, the highest.
)";
}

std::vector<std::string> option_names()
{
    std::vector<std::string> names;
    for (const Option& option : options()) {
        names.emplace_back(option.name);
        if (option.short_name != nullptr) {
            names.emplace_back(option.short_name);
        }
    }
    return names;
}

}  // namespace cli
