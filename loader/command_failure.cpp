/*
 * Turns a CommandFailure, and the raw ROM bytes in it, into text for a user. describe chooses the
 * wording by cause and calls command_name and rom_error_name where an opcode or error code has to
 * be named. Both search constant tables and have a fallback text, so they accept any byte value.
 */
#include "command_failure.h"

#include <array>

#include "loader.h"

namespace loader {
namespace {

// ROM error codes from kFirstErrorCode on, in order.
constexpr unsigned kFirstErrorCode = 5;
// The position is the code minus kFirstErrorCode, so an entry inserted or moved here renames the
// codes after it.
constexpr std::array<const char*, 7> kErrorNames { "INVALID_COMMAND", "COMMAND_FAILED", "INVALID_CRC",
    "FLASH_WRITE_ERR", "FLASH_READ_ERR", "READ_LENGTH_ERR", "DEFLATE_ERROR" };
constexpr const char* kUnknownErrorName = "UNKNOWN ERROR";

struct NamedCommand {
    Opcode opcode;
    const char* name;
};

constexpr std::array<NamedCommand, 12> kCommandNames { {
    { Opcode::FlashBegin, "FLASH_BEGIN" },
    { Opcode::FlashData, "FLASH_DATA" },
    { Opcode::Sync, "SYNC" },
    { Opcode::ReadReg, "READ_REG" },
    { Opcode::SpiSetParams, "SPI_SET_PARAMS" },
    { Opcode::SpiAttach, "SPI_ATTACH" },
    { Opcode::ReadFlashSlow, "READ_FLASH_SLOW" },
    { Opcode::ChangeBaudRate, "CHANGE_BAUDRATE" },
    { Opcode::FlashDeflBegin, "FLASH_DEFL_BEGIN" },
    { Opcode::FlashDeflData, "FLASH_DEFL_DATA" },
    { Opcode::SpiFlashMd5, "SPI_FLASH_MD5" },
    { Opcode::GetSecurityInfo, "GET_SECURITY_INFO" },
} };

}  // namespace

const char* rom_error_name(uint8_t code)
{
    // Codes 5 to 11 are named: 8 gives index 3, FLASH_WRITE_ERR, while 12 gives index 7, past the
    // end, and gets the unknown name.
    const bool named = code >= kFirstErrorCode && code - kFirstErrorCode < kErrorNames.size();
    return named ? kErrorNames[code - kFirstErrorCode] : kUnknownErrorName;
}

std::string command_name(uint8_t opcode)
{
    for (const NamedCommand& command : kCommandNames) {
        if (static_cast<uint8_t>(command.opcode) == opcode) {
            return command.name;
        }
    }
    static const char kDigits[] = "0123456789ABCDEF";
    // High nibble first, always two digits: 0xA7 gives "command 0xA7".
    return std::string("command 0x") + kDigits[opcode >> 4] + kDigits[opcode & 0x0F];
}

std::string describe(const CommandFailure& failure)
{
    // For these two causes detail is only a fragment, so the switch words them; for the others it
    // replaces the generic sentence.
    if (!failure.detail.empty() && failure.cause != CommandFailure::Cause::LineFailed
        && failure.cause != CommandFailure::Cause::FileUnreadable) {
        return failure.detail;
    }
    switch (failure.cause) {
    // Without a detail these two have no wording and yield an empty string.
    case CommandFailure::Cause::None:
    case CommandFailure::Cause::DigestMismatch:
        break;
    case CommandFailure::Cause::NoAnswer:
        return "no answer to " + command_name(failure.opcode) + " in " + std::to_string(failure.waited.count())
            + " ms (its budget: " + std::to_string(failure.budget.count()) + " ms)";
    case CommandFailure::Cause::RomError:
        return std::string("the module answered ") + rom_error_name(failure.rom_error);
    case CommandFailure::Cause::BadAnswer:
        return "a garbled answer to " + command_name(failure.opcode);
    case CommandFailure::Cause::LineFailed:
        return "the port failed: " + failure.detail;
    case CommandFailure::Cause::FileUnreadable:
        return "cannot read the image file";
    }
    return {};
}

}  // namespace loader
