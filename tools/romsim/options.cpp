#include "options.h"

#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace romsim {
namespace {

enum OptionId {
    kChip = 256,
    kLink,
    kImageOut,
    kLogOut,
    kFlashSize,
    kFlashIn,
    kExactErase,
    kKeepRunning,
    kVerbose,
    kSilent,
    kSyncFrom,
    kFailAt,
    kDropResponse,
    kCorruptResponse,
    kLineNoise,
    kTrickle,
    kBadByte,
    kDelayResponse,
    kStaleResponses,
    kBootText,
    kIo0NotWired,
    kTxNotWired,
    kResetNotWired,
    kWrongCrystal,
    kMac,
    kUsbSerial,
    kSecureDownload,
    kChipId,
    kGarbage,
    kPace,
    kEraseTime,
    kWriteTime,
    kRealPace,
    kHelp,
};

const option kLongOptions[] = {
    { "chip", required_argument, nullptr, kChip },
    { "link", required_argument, nullptr, kLink },
    { "image-out", required_argument, nullptr, kImageOut },
    { "log-out", required_argument, nullptr, kLogOut },
    { "flash-size", required_argument, nullptr, kFlashSize },
    { "flash-in", required_argument, nullptr, kFlashIn },
    { "exact-erase", no_argument, nullptr, kExactErase },
    { "keep-running", no_argument, nullptr, kKeepRunning },
    { "verbose", no_argument, nullptr, kVerbose },
    { "silent", no_argument, nullptr, kSilent },
    { "sync-from", required_argument, nullptr, kSyncFrom },
    { "fail-at", required_argument, nullptr, kFailAt },
    { "drop-response", required_argument, nullptr, kDropResponse },
    { "corrupt-response", required_argument, nullptr, kCorruptResponse },
    { "line-noise", required_argument, nullptr, kLineNoise },
    { "trickle", required_argument, nullptr, kTrickle },
    { "bad-byte", required_argument, nullptr, kBadByte },
    { "delay-response", required_argument, nullptr, kDelayResponse },
    { "stale-responses", required_argument, nullptr, kStaleResponses },
    { "boot-text", no_argument, nullptr, kBootText },
    { "io0-not-wired", no_argument, nullptr, kIo0NotWired },
    { "tx-not-wired", no_argument, nullptr, kTxNotWired },
    { "reset-not-wired", no_argument, nullptr, kResetNotWired },
    { "wrong-crystal", no_argument, nullptr, kWrongCrystal },
    { "mac", required_argument, nullptr, kMac },
    { "usb-serial", no_argument, nullptr, kUsbSerial },
    { "secure-download", no_argument, nullptr, kSecureDownload },
    { "chip-id", required_argument, nullptr, kChipId },
    { "garbage", required_argument, nullptr, kGarbage },
    { "pace", no_argument, nullptr, kPace },
    { "erase-time", required_argument, nullptr, kEraseTime },
    { "write-time", required_argument, nullptr, kWriteTime },
    { "real-pace", no_argument, nullptr, kRealPace },
    { "help", no_argument, nullptr, kHelp },
    { nullptr, 0, nullptr, 0 },
};

std::string optionName(int id)
{
    for (const option& entry : kLongOptions) {
        if (entry.val == id && entry.name != nullptr) {
            return entry.name;
        }
    }
    return {};
}

// Decimal or 0x-prefixed hexadecimal, at most max.
bool parseUnsigned(const std::string& text, uint64_t max, uint64_t& value)
{
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty() || digits.size() > 16) {
        return false;
    }
    for (char c : digits) {
        if (!(hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c)))) {
            return false;
        }
    }
    value = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    return value <= max;
}

bool parseU32(const std::string& text, uint32_t min, uint32_t max, uint32_t& out)
{
    uint64_t value = 0;
    if (!parseUnsigned(text, max, value) || value < min) {
        return false;
    }
    out = static_cast<uint32_t>(value);
    return true;
}

// Milliseconds with up to three decimals (11.7), at most the longest delay.
bool parseMilliseconds(const std::string& text, std::chrono::microseconds& duration)
{
    const size_t point = text.find('.');
    const std::string whole = text.substr(0, point);
    std::string fraction = point == std::string::npos ? "000" : text.substr(point + 1);
    const auto decimal = [](const std::string& digits) {
        return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c)) != 0;
        });
    };
    if (!decimal(whole) || !decimal(fraction) || fraction.size() > 3 || whole.size() > 9) {
        return false;
    }
    fraction.resize(3, '0');
    const auto microseconds
        = std::strtoll(whole.c_str(), nullptr, 10) * 1000 + std::strtoll(fraction.c_str(), nullptr, 10);
    duration = std::chrono::microseconds(microseconds);
    return duration <= constants::kMaxDelay;
}

// A byte count with an optional K or M suffix (KiB, MiB), e.g. 4M, 512K, 0x400000.
bool parseSize(std::string text, size_t& size)
{
    uint64_t unit = 1;
    for (const char* suffix : { "iB", "B" }) {
        const std::string s = suffix;
        if (text.size() > s.size() && text.compare(text.size() - s.size(), s.size(), s) == 0) {
            text.erase(text.size() - s.size());
            break;
        }
    }
    if (!text.empty() && (text.back() == 'K' || text.back() == 'k' || text.back() == 'M' || text.back() == 'm')) {
        unit = std::tolower(static_cast<unsigned char>(text.back())) == 'k' ? 1024 : 1024 * 1024;
        text.pop_back();
    }
    uint64_t value = 0;
    if (!parseUnsigned(text, constants::kMaxFlashSize, value)) {
        return false;
    }
    value *= unit;
    if (value == 0 || value > constants::kMaxFlashSize || value % constants::kSectorSize != 0) {
        return false;
    }
    size = static_cast<size_t>(value);
    return true;
}

// COMMAND[:N], COMMAND a name such as flash_data or an opcode such as 0x03.
bool parseSelector(const std::string& text, CommandSelector& selector)
{
    const size_t colon = text.find(':');
    const std::string name = text.substr(0, colon);
    if (const CommandInfo* command = findCommand(std::string_view(name))) {
        selector.opcode = static_cast<uint8_t>(command->opcode);
    } else {
        uint32_t opcode = 0;
        if (!parseU32(name, 0, 0xFF, opcode)) {
            return false;
        }
        selector.opcode = static_cast<uint8_t>(opcode);
    }
    selector.index.reset();
    if (colon != std::string::npos) {
        uint32_t index = 0;
        if (!parseU32(text.substr(colon + 1), 0, UINT32_MAX, index)) {
            return false;
        }
        selector.index = index;
    }
    return true;
}

bool parseFailure(const std::string& text, FailureRule& rule)
{
    const size_t equals = text.find('=');
    uint32_t code = 0;
    if (equals == std::string::npos || !parseSelector(text.substr(0, equals), rule.at)
        || !parseU32(text.substr(equals + 1), 0, 0xFF, code)) {
        return false;
    }
    rule.error = static_cast<uint8_t>(code);
    return true;
}

bool parseCorruption(const std::string& text, CorruptionRule& rule)
{
    const size_t equals = text.find('=');
    if (!parseSelector(text.substr(0, equals), rule.at)) {
        return false;
    }
    const std::string kind = equals == std::string::npos ? "escape" : text.substr(equals + 1);
    const struct {
        const char* name;
        Corruption kind;
    } kinds[] = { { "escape", Corruption::Escape }, { "direction", Corruption::Direction },
        { "long", Corruption::Long }, { "short", Corruption::Short }, { "nonhex", Corruption::NonHex } };
    for (const auto& entry : kinds) {
        if (kind == entry.name) {
            rule.kind = entry.kind;
            return true;
        }
    }
    return false;
}

bool parseTrickle(const std::string& text, TrickleRule& rule)
{
    const size_t equals = text.find('=');
    return equals != std::string::npos && parseSelector(text.substr(0, equals), rule.at)
        && parseU32(text.substr(equals + 1), 1, constants::kMaxTrickleMs, rule.milliseconds);
}

// COMMAND[:N]=MS
bool parseDelay(const std::string& text, DelayRule& rule)
{
    const size_t equals = text.find('=');
    return equals != std::string::npos && parseSelector(text.substr(0, equals), rule.at)
        && parseMilliseconds(text.substr(equals + 1), rule.delay);
}

// AA:BB:CC:DD:EE:FF, hexadecimal digits in either case.
bool parseMac(const std::string& text, MacAddress& mac)
{
    constexpr size_t kLength = 6 * 3 - 1;
    if (text.size() != kLength) {
        return false;
    }
    for (size_t i = 0; i < mac.size(); ++i) {
        const size_t at = 3 * i;
        if ((i > 0 && text[at - 1] != ':') || !std::isxdigit(static_cast<unsigned char>(text[at]))
            || !std::isxdigit(static_cast<unsigned char>(text[at + 1]))) {
            return false;
        }
        mac[i] = static_cast<uint8_t>(std::stoul(text.substr(at, 2), nullptr, 16));
    }
    return true;
}

// Applies one option; false with a message when its value is not valid.
bool applyOption(int id, const std::string& value, Options& options, std::string& error)
{
    Faults& faults = options.faults;
    bool valid = true;
    switch (id) {
    case kChip: {
        const ChipTraits* traits = findChip(value);
        valid = traits != nullptr;
        options.chip = valid ? traits->chip : options.chip;
        break;
    }
    case kLink:
        options.linkPath = value;
        break;
    case kImageOut:
        options.imageOut = value;
        break;
    case kLogOut:
        options.logOut = value;
        break;
    case kFlashIn:
        options.flashIn = value;
        break;
    case kFlashSize:
        valid = parseSize(value, options.flashSize);
        break;
    case kExactErase:
        options.exactErase = true;
        break;
    case kKeepRunning:
        options.keepRunning = true;
        break;
    case kVerbose:
        options.verbose = true;
        break;
    case kSilent:
        faults.silent = true;
        break;
    case kSyncFrom:
        valid = parseU32(value, 1, UINT32_MAX, faults.syncFrom);
        break;
    case kFailAt: {
        FailureRule rule;
        valid = parseFailure(value, rule);
        faults.failures.push_back(rule);
        break;
    }
    case kDropResponse: {
        CommandSelector selector;
        valid = parseSelector(value, selector);
        faults.drops.push_back(selector);
        break;
    }
    case kLineNoise: {
        CommandSelector selector;
        valid = parseSelector(value, selector);
        faults.noise.push_back(selector);
        break;
    }
    case kCorruptResponse: {
        CorruptionRule rule;
        valid = parseCorruption(value, rule);
        faults.corruptions.push_back(rule);
        break;
    }
    case kTrickle: {
        TrickleRule rule;
        valid = parseTrickle(value, rule);
        faults.trickles.push_back(rule);
        break;
    }
    case kBadByte: {
        uint32_t address = 0;
        valid = parseU32(value, 0, UINT32_MAX, address);
        faults.badByte = address;
        break;
    }
    case kDelayResponse: {
        DelayRule rule;
        valid = parseDelay(value, rule);
        faults.delays.push_back(rule);
        break;
    }
    case kStaleResponses:
        valid = parseU32(value, 0, constants::kMaxStaleResponses, faults.staleResponses);
        break;
    case kBootText:
        faults.bootText = true;
        break;
    case kIo0NotWired:
        faults.io0NotWired = true;
        break;
    case kTxNotWired:
        faults.txNotWired = true;
        break;
    case kResetNotWired:
        faults.resetNotWired = true;
        break;
    case kWrongCrystal:
        faults.wrongCrystal = true;
        break;
    case kMac:
        valid = parseMac(value, options.mac);
        break;
    case kUsbSerial:
        options.usbSerial = true;
        break;
    case kSecureDownload:
        options.secureDownload = true;
        break;
    case kChipId: {
        uint32_t id = 0;
        valid = parseU32(value, 0, UINT32_MAX, id);
        options.chipId = id;
        break;
    }
    case kGarbage:
        valid = parseU32(value, 0, constants::kMaxGarbageBytes, faults.garbageBytes);
        break;
    case kPace:
        options.pace = true;
        break;
    case kEraseTime:
        valid = parseMilliseconds(value, options.flashTiming.sectorErase);
        break;
    case kWriteTime:
        valid = parseMilliseconds(value, options.flashTiming.kibProgram);
        break;
    case kRealPace:
        options.flashTiming = { constants::kRealSectorEraseTime, constants::kRealKibProgramTime };
        break;
    default:
        break;
    }
    if (!valid) {
        error = "invalid value '" + value + "' for --" + optionName(id);
    }
    return valid;
}

// The options a chip does not have.
bool checkCombination(const Options& options, std::string& error)
{
    const ChipTraits& traits = traitsOf(options.chip);
    if (options.faults.wrongCrystal && options.chip != Chip::Esp8266) {
        error = "--wrong-crystal is simulated for the ESP8266 only";
    } else if (options.usbSerial && !traits.usbSerialJtag) {
        error = std::string("--usb-serial: the ") + traits.name + " has no USB Serial/JTAG controller";
    } else if (options.secureDownload && traits.rom != RomGeneration::Later) {
        error = std::string("--secure-download is simulated for the ESP32-S2 and later, not the ") + traits.name;
    } else if (options.chipId && !traits.securityChipId) {
        error = std::string("--chip-id: the ") + traits.name + "'s ROM names no chip identifier";
    }
    return error.empty();
}

}  // namespace

bool CommandSelector::matches(uint8_t requestOpcode, uint32_t occurrence, std::optional<uint32_t> sequence) const
{
    if (requestOpcode != opcode) {
        return false;
    }
    if (!index) {
        return true;
    }
    if (opcode == static_cast<uint8_t>(Opcode::FlashData) || opcode == static_cast<uint8_t>(Opcode::FlashDeflData)) {
        return sequence == index;
    }
    return occurrence == *index;
}

ParseOutcome parseOptions(int argc, char** argv, Options& options, std::string& error)
{
    bool chipGiven = false;
    opterr = 0;
    optind = 1;
    for (;;) {
        const int id = getopt_long(argc, argv, "h", kLongOptions, nullptr);
        if (id == -1) {
            break;
        }
        if (id == 'h' || id == kHelp) {
            return ParseOutcome::Help;
        }
        if (id == '?') {
            if (optopt >= kChip) {
                error = "option --" + optionName(optopt) + " needs a value";
            } else if (optopt != 0) {
                error = std::string("unknown option '-") + static_cast<char>(optopt) + "'";
            } else {
                error = std::string("unknown option '") + argv[optind - 1] + "'";
            }
            return ParseOutcome::Error;
        }
        chipGiven = chipGiven || id == kChip;
        if (!applyOption(id, optarg != nullptr ? optarg : "", options, error)) {
            return ParseOutcome::Error;
        }
    }
    if (optind < argc) {
        error = std::string("unexpected argument '") + argv[optind] + "'";
        return ParseOutcome::Error;
    }
    if (!chipGiven) {
        error = "--chip is required (" + chipNames() + ")";
        return ParseOutcome::Error;
    }
    return checkCombination(options, error) ? ParseOutcome::Run : ParseOutcome::Error;
}

std::string usageText()
{
    return R"(Usage: orvanta-romsim --chip esp8266|esp32|esp32s2|esp32s3|esp32c3|esp32c6 [options]

Serves the ROM serial bootloader of an ESP chip on a pseudo-terminal,
so that a flasher can be run against it without hardware. Prints
"ready <path>" once the port can be opened, and ends when the host closes the
port again (or on SIGTERM/SIGINT), writing the flash image and command log.

As on a real chip, FLASH_END and FLASH_DEFL_END leave the loader (flag 0
reboots, 1 runs the firmware): nothing more is answered until the next reset
into the bootloader, which is the host opening the port again (with
--keep-running). The ESP8266's FLASH_BEGIN erases up to 16 sectors more than
announced, as its ROM does, and the flash is NOR: a write only clears bits,
and the ROM answers 0x08 when a block reads back with another checksum.

  --chip NAME                 the chip whose ROM is simulated (required): esp8266,
                              esp32, esp32s2, esp32s3, esp32c3 or esp32c6
  --link PATH                 make PATH a symlink to the port (a stale link is
                              replaced; removed at exit)
  --image-out FILE            write the flash contents to FILE at the end
  --log-out FILE              write one line per received request to FILE
  --flash-size SIZE           flash size, e.g. 4M, 512K, 0x100000 (default 4M)
  --flash-in FILE             start from FILE's contents at address 0 (old
                              contents; no larger than the flash, the rest
                              erased) instead of an erased flash
  --exact-erase               the ESP8266's FLASH_BEGIN erases only the sectors
                              its region touches, without the ROM's surplus
  --keep-running              after the host closes the port, wait for it to
                              open the port again; end only on a signal
  --verbose                   also print the command log to stderr
  --mac AA:BB:CC:DD:EE:FF     the MAC address in the chip's eFuses, as READ_REG
                              shows them (default 18:FE:34:A1:B2:C3)
  --usb-serial                the host talks to the chip's own USB Serial/JTAG
                              controller (esp32s3, esp32c3, esp32c6): each reset
                              re-enumerates it, so the port vanishes and comes
                              back 200 ms later
  --secure-download           the ROM is in secure download mode (esp32s2 and
                              later): it refuses READ_REG, WRITE_REG, compressed
                              writes and SPI_FLASH_MD5 with error 0x05
  --chip-id N                 GET_SECURITY_INFO names chip N instead (esp32s3,
                              esp32c3, esp32c6): a chip no host knows yet
  -h, --help                  show this text

Faults (COMMAND is sync, flash_begin, flash_data, flash_end, spi_attach,
change_baudrate, read_reg, write_reg, spi_set_params, flash_defl_begin,
flash_defl_data, flash_defl_end, spi_flash_md5, read_flash_slow,
get_security_info, or an opcode such as 0x03; N
is a flash_data or flash_defl_data block's sequence number, or for other
commands the count of such requests from 1; without N every such request is
hit):
  --silent                    never answer
  --sync-from N               ignore the first N-1 syncs
  --fail-at COMMAND[:N]=CODE  answer failure with error CODE, doing nothing
  --drop-response COMMAND[:N] carry the command out but send no answer
  --line-noise COMMAND[:N]    a bit of the N-th such request's last byte (data
                              blocks counted as requests too) flips on the line:
                              a data block then fails its checksum
  --corrupt-response COMMAND[:N][=KIND]
                              spoil the first answer frame; KIND is escape
                              (default), direction, long, short or nonhex
                              ('g' in place of an MD5 answer's first digit)
  --trickle COMMAND[:N]=MS    instead of answering, send a 0xC0 byte every
                              millisecond for MS ms, then nothing: an answer
                              cut short while the host still reads
  --delay-response COMMAND[:N]=MS
                              answer MS milliseconds late (after any flash
                              time); the host closing the port ends the wait
  --stale-responses N         send N extra SYNC answers before every other answer
  --boot-text                 print the ROM's boot message when the host opens
                              the port (ESP8266: at 74880 baud, so garbage at
                              other rates) and junk before the first answer
  --garbage N                 send N random bytes (never 0xC0) before each frame
  --io0-not-wired             the auto-reset leaves IO0 high: after each reset
                              the chip prints the boot text of a boot from
                              flash and a firmware's lines, and answers nothing
  --tx-not-wired              the host's transmit line does not reach the chip:
                              it prints its download-mode boot text and never
                              receives a byte
  --reset-not-wired           the board has no auto-reset: the host opening the
                              port resets nothing, so no boot text, and the
                              chip stays as it was (in its loader, at its rate)
  --wrong-crystal             an ESP8266 on a 40 MHz crystal: everything it sends
                              (boot text, answers) at 40/26 of the meant rate
  --bad-byte ADDRESS          a bad flash cell: a byte programmed at ADDRESS
                              reads back with its lowest bit flipped (FLASH_DATA
                              then fails with 0x08; a compressed write does not)
The fault options that take COMMAND may be given more than once.

Timing:
  --pace                      take as long as the serial line would at the
                              current rate (10 bits a byte)
  --erase-time MS             time to erase each 4 KiB sector (default 0)
  --write-time MS             time to write each KiB (default 0)
  --real-pace                 a real module's flash: --erase-time 11.7 (about
                              3 s per MiB) and --write-time 2.8; the line is
                              paced only with --pace
MS may have up to three decimals (11.7); a later option overrides an earlier.

Exit status: 0 after a normal end, 1 when the simulator could not run or save
its results, 2 for bad options.
)";
}

}  // namespace romsim
