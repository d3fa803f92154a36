// The ROM serial bootloader protocol as the simulated chips speak it: commands,
// error codes, request parsing and response packets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chip_traits.h"

namespace romsim {

enum class Opcode : uint8_t {
    FlashBegin = 0x02,
    FlashData = 0x03,
    FlashEnd = 0x04,
    Sync = 0x08,
    WriteReg = 0x09,
    ReadReg = 0x0A,
    SpiSetParams = 0x0B,
    SpiAttach = 0x0D,
    ReadFlashSlow = 0x0E,
    ChangeBaudrate = 0x0F,
    FlashDeflBegin = 0x10,
    FlashDeflData = 0x11,
    FlashDeflEnd = 0x12,
    SpiFlashMd5 = 0x13,
    GetSecurityInfo = 0x14,
};

// Error byte of a failure response.
namespace rom_error {
constexpr uint8_t kInvalidMessage = 0x05;  // also the answer to an unknown command
constexpr uint8_t kFailedToAct = 0x06;
constexpr uint8_t kInvalidCrc = 0x07;
constexpr uint8_t kFlashWriteError = 0x08;  // the block read back does not match its checksum
constexpr uint8_t kFlashReadError = 0x09;  // a read past the flash size the ROM was told
constexpr uint8_t kReadLengthError = 0x0A;  // a read of more than the ROM's buffer holds
constexpr uint8_t kDeflateError = 0x0B;
}  // namespace rom_error

// How the ROM loader treats a command, as flags of CommandInfo::traits.
namespace command_trait {
// The ESP32 ROM and later refuse it until the SPI flash is attached.
constexpr unsigned kUsesFlash = 1u << 0;
// Still taken in secure download mode.
constexpr unsigned kInSecureDownload = 1u << 1;
// A fifth word on the ROMs after the ESP32's (FLASH_BEGIN, FLASH_DEFL_BEGIN).
constexpr unsigned kEncryptionWord = 1u << 2;
// Data of any other length is an invalid message; the other commands take
// what words there are and read the missing ones as 0.
constexpr unsigned kExactLength = 1u << 3;
// Its answer's value (the register, a SYNC's first word) stays in the value
// field of the answers that follow (ESP32 and later).
constexpr unsigned kSetsValue = 1u << 4;
// A success leaves the error byte as the last failure set it (ESP32 and later).
constexpr unsigned kKeepsError = 1u << 5;
}  // namespace command_trait

struct CommandInfo {
    Opcode opcode;
    const char* logName;  // as written to the command log
    const char* optionName;  // as given to the fault options
    size_t fieldBytes;  // data bytes of the request (FLASH_DATA, FLASH_DEFL_DATA: before the block)
    RomGeneration since;  // the first ROM loader that knows the command
    unsigned traits;  // command_trait flags

    bool has(unsigned trait) const { return (traits & trait) != 0; }
};

const CommandInfo* findCommand(uint8_t opcode);
// Case-insensitive lookup of a fault option's command name.
const CommandInfo* findCommand(std::string_view optionName);
// Data bytes of the request on this chip (FLASH_DATA, FLASH_DEFL_DATA: before the block).
size_t requestFieldBytes(const CommandInfo& command, Chip chip);

constexpr size_t kHeaderBytes = 8;
constexpr uint8_t kRequestDirection = 0x00;
constexpr uint8_t kResponseDirection = 0x01;
constexpr int kSyncResponses = 8;
constexpr uint32_t kChipDetectRegister = 0x40001000;

// Data of a SYNC request: 07 07 12 20 and 32 bytes of 0x55.
const std::array<uint8_t, 36>& syncPattern();
// Status bytes behind the value: 2 on the ESP8266 ROM, 4 on the ESP32 ROM and later.
size_t statusBytes(Chip chip);
uint32_t flashDataChecksum(const uint8_t* bytes, size_t count);

uint32_t readLe32(const uint8_t* bytes);
void appendLe32(std::vector<uint8_t>& out, uint32_t value);

struct Request {
    uint8_t opcode = 0;
    uint16_t sizeField = 0;
    uint32_t checksum = 0;
    std::vector<uint8_t> data;

    // The n-th 32-bit field of the data (the caller checks the length).
    uint32_t word(size_t n) const { return readLe32(data.data() + 4 * n); }
    bool is(Opcode op) const { return opcode == static_cast<uint8_t>(op); }
    // FLASH_DATA and FLASH_DEFL_DATA: four words, then a block.
    bool carriesBlock() const { return is(Opcode::FlashData) || is(Opcode::FlashDeflData); }
};

// A frame the ROM cannot take as a request: why, for the log.
struct MalformedFrame {
    std::string reason;
};

// Splits a decoded frame into a request; a frame too short for the header or
// not marked as a request is malformed.
std::optional<Request> parseRequest(const std::vector<uint8_t>& frame, MalformedFrame& why);

// Status bytes after status and error on the ESP32 ROM and later.
using StatusTail = std::array<uint8_t, 2>;

// Response packet (before SLIP framing): direction, opcode, size, value, the
// body some commands answer with (SPI_FLASH_MD5's digits), status bytes.
std::vector<uint8_t> responsePacket(Chip chip, uint8_t opcode, uint32_t value, uint8_t status, uint8_t error,
    const std::vector<uint8_t>& body = {}, const StatusTail& tail = {});

}  // namespace romsim
