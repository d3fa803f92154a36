/*
 * Describes the commands in one constant table and converts between raw frames and the structures
 * the simulator works with. Both lookups search that table, and what varies by chip follows the
 * ROM generation given by traitsOf. Frames come in with SLIP already decoded and packets go out
 * not yet encoded, so the framing is the caller's job.
 */
#include "rom_protocol.h"

#include <algorithm>
#include <cctype>

namespace romsim {
namespace {

using Rom = RomGeneration;
using namespace command_trait;

// Which commands check their length, keep the error byte or set the value, as
// the ESP32 and ESP32-C3 ROMs answer them (README: "Checked against the ROM").
// Secure download mode takes only the plain flash commands, the SPI and line
// set-up and GET_SECURITY_INFO.
constexpr CommandInfo kCommands[] = {
    { Opcode::FlashBegin, "FLASH_BEGIN", "flash_begin", 16, Rom::Esp8266,
        kUsesFlash | kInSecureDownload | kEncryptionWord | kExactLength | kKeepsError },
    { Opcode::FlashData, "FLASH_DATA", "flash_data", 16, Rom::Esp8266, kUsesFlash | kInSecureDownload | kKeepsError },
    { Opcode::FlashEnd, "FLASH_END", "flash_end", 4, Rom::Esp8266, kUsesFlash | kInSecureDownload },
    { Opcode::Sync, "SYNC", "sync", 36, Rom::Esp8266, kInSecureDownload | kSetsValue },
    { Opcode::WriteReg, "WRITE_REG", "write_reg", 16, Rom::Esp8266, 0 },
    { Opcode::ReadReg, "READ_REG", "read_reg", 4, Rom::Esp8266, kSetsValue },
    { Opcode::SpiSetParams, "SPI_SET_PARAMS", "spi_set_params", 24, Rom::Esp8266, kInSecureDownload | kKeepsError },
    { Opcode::SpiAttach, "SPI_ATTACH", "spi_attach", 8, Rom::Esp32, kInSecureDownload },
    { Opcode::ReadFlashSlow, "READ_FLASH_SLOW", "read_flash_slow", 8, Rom::Esp32, kUsesFlash },
    { Opcode::ChangeBaudrate, "CHANGE_BAUDRATE", "change_baudrate", 8, Rom::Esp32, kInSecureDownload },
    { Opcode::FlashDeflBegin, "FLASH_DEFL_BEGIN", "flash_defl_begin", 16, Rom::Esp32,
        kUsesFlash | kEncryptionWord | kExactLength | kKeepsError },
    { Opcode::FlashDeflData, "FLASH_DEFL_DATA", "flash_defl_data", 16, Rom::Esp32, kUsesFlash | kKeepsError },
    { Opcode::FlashDeflEnd, "FLASH_DEFL_END", "flash_defl_end", 4, Rom::Esp32, kUsesFlash | kKeepsError },
    { Opcode::SpiFlashMd5, "SPI_FLASH_MD5", "spi_flash_md5", 16, Rom::Esp32, kUsesFlash },
    { Opcode::GetSecurityInfo, "GET_SECURITY_INFO", "get_security_info", 0, Rom::Later,
        kInSecureDownload | kKeepsError },
};

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    // The sizes are compared first because std::equal is given no end for b and would read past a
    // shorter one.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        // A negative char other than EOF is undefined for tolower, hence the casts.
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

}  // namespace

// Gives null for an opcode not in the table. The since field is not consulted, so SPI_ATTACH is
// found even when the chip is an ESP8266. The pointer refers to static data and stays valid.
const CommandInfo* findCommand(uint8_t opcode)
{
    for (const CommandInfo& command : kCommands) {
        if (static_cast<uint8_t>(command.opcode) == opcode) {
            return &command;
        }
    }
    return nullptr;
}

const CommandInfo* findCommand(std::string_view optionName)
{
    for (const CommandInfo& command : kCommands) {
        if (equalsIgnoringCase(command.optionName, optionName)) {
            return &command;
        }
    }
    return nullptr;
}

const std::array<uint8_t, 36>& syncPattern()
{
    static const std::array<uint8_t, 36> pattern = [] {
        std::array<uint8_t, 36> bytes {};
        // The fill covers the whole array, so it has to precede the four leading bytes.
        bytes.fill(0x55);
        bytes[0] = 0x07;
        bytes[1] = 0x07;
        bytes[2] = 0x12;
        bytes[3] = 0x20;
        return bytes;
    }();
    return pattern;
}

size_t requestFieldBytes(const CommandInfo& command, Chip chip)
{
    constexpr size_t kEncryptionWord = 4;
    // The qualified name is the trait flag; the local constant of the same name is a byte count.
    // FLASH_BEGIN thus needs 16 bytes on the ESP32 and 20 on later ROMs.
    const bool withEncryption
        = command.has(command_trait::kEncryptionWord) && traitsOf(chip).rom == RomGeneration::Later;
    return command.fieldBytes + (withEncryption ? kEncryptionWord : 0);
}

size_t statusBytes(Chip chip)
{
    return traitsOf(chip).rom == RomGeneration::Esp8266 ? 2 : 4;
}

uint32_t flashDataChecksum(const uint8_t* bytes, size_t count)
{
    // An empty block yields the seed 0xEF itself; bytes 01 02 yield 0xEC. XOR ignores order, so
    // swapped bytes go unnoticed.
    uint8_t sum = 0xEF;
    for (size_t i = 0; i < count; ++i) {
        sum ^= bytes[i];
    }
    return sum;
}

uint32_t readLe32(const uint8_t* bytes)
{
    // Each byte is widened before shifting, as a promoted int would overflow for a top byte of
    // 0x80 or more. Bytes 78 56 34 12 give 0x12345678 on any host.
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8
        | static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void appendLe32(std::vector<uint8_t>& out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<uint8_t>(value >> shift));
    }
}

std::optional<Request> parseRequest(const std::vector<uint8_t>& frame, MalformedFrame& why)
{
    // Guards the fixed-index reads below; exactly eight bytes pass and leave the data empty.
    if (frame.size() < kHeaderBytes) {
        why.reason = "short";
        return std::nullopt;
    }
    if (frame[0] != kRequestDirection) {
        why.reason = "direction";
        return std::nullopt;
    }
    Request request;
    request.opcode = frame[1];
    // Kept as sent, not compared here with the number of bytes that follow the header.
    request.sizeField = static_cast<uint16_t>(frame[2] | frame[3] << 8);
    request.checksum = readLe32(frame.data() + 4);
    request.data.assign(frame.begin() + kHeaderBytes, frame.end());
    return request;
}

std::vector<uint8_t> responsePacket(Chip chip, uint8_t opcode, uint32_t value, uint8_t status, uint8_t error,
    const std::vector<uint8_t>& body, const StatusTail& tail)
{
    const size_t trailer = statusBytes(chip);
    // Counts the body and status bytes but not the header: a 32-byte body on the ESP32 gives 36,
    // sent as 24 00.
    const size_t size = body.size() + trailer;
    std::vector<uint8_t> packet { kResponseDirection, opcode, static_cast<uint8_t>(size),
        static_cast<uint8_t>(size >> 8) };
    appendLe32(packet, value);
    packet.insert(packet.end(), body.begin(), body.end());
    packet.push_back(status);
    packet.push_back(error);
    // Must agree with the trailer counted in the size: the ESP8266 drops the tail, whatever was
    // passed.
    if (trailer > 2) {
        packet.insert(packet.end(), tail.begin(), tail.end());
    }
    return packet;
}

}  // namespace romsim
