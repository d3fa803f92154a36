// Why a command to the ROM failed, as a value: callers print the reason from it
// rather than from the diagnostic lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace loader {

struct CommandFailure {
    enum class Cause {
        None,
        NoAnswer,  // the command's time ran out
        RomError,  // the ROM answered with a failure status
        BadAnswer,  // an answer that is not one (bad framing, length or digits)
        LineFailed,  // the port failed under the exchange
        DigestMismatch,  // the flash's MD5 differs from the image's
        FileUnreadable,  // the image file could not be read
    };
    Cause cause = Cause::None;
    uint8_t opcode = 0;  // of the command concerned
    // NoAnswer: the time the command's budget gave it, and how long it waited
    // (longer where a read may outlast the budget, as for a flash data block).
    std::chrono::milliseconds budget { 0 };
    std::chrono::milliseconds waited { 0 };
    uint8_t rom_error = 0;  // RomError: the ROM's error code
    // LineFailed: the system's words; FileUnreadable: the file; otherwise, when
    // set, the whole reason ("verify failed: the flash holds MD5 ...").
    std::string detail;
};

// "FLASH_WRITE_ERR" for 0x08, and "UNKNOWN ERROR" for a code the ROMs do not use.
const char* rom_error_name(uint8_t code);
// "FLASH_DATA" for Opcode::FlashData (0x03), or the opcode in hexadecimal.
std::string command_name(uint8_t opcode);
// One line for a user: "the module answered FLASH_WRITE_ERR".
std::string describe(const CommandFailure& failure);

}  // namespace loader
