// The simulator's command line: the chip, where things go, and the faults and
// timings asked for.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chip_registers.h"
#include "flash_memory.h"
#include "rom_protocol.h"
#include "romsim_constants.h"

namespace romsim {

// One command, or the n-th of its kind: for FLASH_DATA n is the block's sequence
// number (0 is an image's first block), for other commands the count of such
// requests received, from 1. Without n, every such request.
struct CommandSelector {
    uint8_t opcode = 0;
    std::optional<uint32_t> index;

    bool matches(uint8_t requestOpcode, uint32_t occurrence, std::optional<uint32_t> sequence) const;
};

enum class Corruption {
    Escape,  // an invalid escape (DB 41) where the size field starts
    Direction,  // direction byte 0x00 instead of 0x01
    Long,  // one byte more than the chip's response length
    Short,  // one byte less
    NonHex,  // 'g' in place of the first byte after the value (an MD5 digit)
};

struct FailureRule {
    CommandSelector at;
    uint8_t error = 0;
};

struct CorruptionRule {
    CommandSelector at;
    Corruption kind = Corruption::Escape;
};

// In place of the answer, a line busy for a while that then falls silent.
struct TrickleRule {
    CommandSelector at;
    uint32_t milliseconds = 0;
};

struct DelayRule {
    CommandSelector at;
    std::chrono::microseconds delay { 0 };
};

struct Faults {
    bool silent = false;
    uint32_t syncFrom = 1;
    std::vector<FailureRule> failures;
    std::vector<CommandSelector> drops;
    std::vector<CommandSelector> noise;
    std::vector<CorruptionRule> corruptions;
    std::vector<TrickleRule> trickles;
    std::vector<DelayRule> delays;
    uint32_t staleResponses = 0;
    bool bootText = false;
    // Connection faults: the board's auto-reset leaves IO0 high, so the chip
    // boots its firmware; the host's transmit line does not reach the chip; an
    // ESP8266 on a 40 MHz crystal, whose every rate is 40/26 of the meant one.
    bool io0NotWired = false;
    bool txNotWired = false;
    // No auto-reset at all: a host opening the port resets nothing.
    bool resetNotWired = false;
    bool wrongCrystal = false;
    uint32_t garbageBytes = 0;
    std::optional<uint32_t> badByte;
};

struct Options {
    Chip chip = Chip::Esp8266;
    std::string linkPath;
    std::string imageOut;
    std::string logOut;
    std::string flashIn;
    size_t flashSize = constants::kDefaultFlashSize;
    bool keepRunning = false;
    // The ESP8266 ROM erases exactly the announced sectors, without its surplus.
    bool exactErase = false;
    bool verbose = false;
    MacAddress mac = constants::kDefaultMac;
    // The host talks to the chip's own USB Serial/JTAG controller: a reset
    // re-enumerates it, so the port vanishes and comes back.
    bool usbSerial = false;
    // The chip's eFuses put its ROM loader in secure download mode.
    bool secureDownload = false;
    // GET_SECURITY_INFO names this chip identifier rather than the chip's own.
    std::optional<uint32_t> chipId;
    bool pace = false;
    FlashTiming flashTiming;
    Faults faults;
};

enum class ParseOutcome { Run, Help, Error };

ParseOutcome parseOptions(int argc, char** argv, Options& options, std::string& error);
std::string usageText();

}  // namespace romsim
