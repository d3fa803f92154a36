// What the chip's ROM bootloader makes of one request: the commands' effects on
// the flash and the answer it gives, free of any line or fault handling.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chip_registers.h"
#include "flash_memory.h"
#include "inflater.h"
#include "rom_protocol.h"
#include "romsim_constants.h"

namespace romsim {

// What the chip does once a FLASH_END or FLASH_DEFL_END has been answered.
enum class LoaderExit {
    Stay,  // any other answer: the loader goes on
    Reboot,  // flag 0
    RunFirmware,  // flag 1
};

// How the simulated ROM erases on FLASH_BEGIN.
enum class EraseRule {
    AsTheRom,  // the ESP8266 ROM's surplus sectors up to the next 64 KiB boundary
    Exact,  // every chip erases the sectors the announced region touches
};

struct Reply {
    // The opcode the answer carries: the request's, or for a command the ROM
    // does not know, that of the answer before.
    uint8_t opcode = 0;
    uint8_t status = 0;  // 0 success, 1 failure
    // On the ESP32 and later, after a success of some commands, the error code
    // of the last failure: only status tells success.
    uint8_t error = 0;
    uint32_t value = 0;
    int frames = 1;  // SYNC is answered eight times; 0: not at all
    // The ESP32 and later: the two status bytes after the error byte.
    StatusTail tail {};
    // Flash work done before the answer leaves.
    std::chrono::microseconds busy { 0 };
    // CHANGE_BAUDRATE: the rate the ROM talks at once this answer has gone.
    uint32_t newRate = 0;
    // Sent between the value and the status bytes (SPI_FLASH_MD5's digits).
    std::vector<uint8_t> body;
    LoaderExit exit = LoaderExit::Stay;
};

class RomDevice {
public:
    RomDevice(Chip chip, FlashMemory& flash, EraseRule eraseRule, const MacAddress& mac = constants::kDefaultMac)
        : chip_(chip)
        , flash_(flash)
        , eraseRule_(eraseRule)
        , registers_(chip, mac)
    {
    }

    // The chip's eFuses put its ROM in secure download mode.
    void setSecureDownload(bool on) { secureDownload_ = on; }
    // GET_SECURITY_INFO names this chip identifier rather than the chip's own.
    void setChipId(std::optional<uint32_t> id) { chipId_ = id; }

    Chip chip() const { return chip_; }
    // The ROM takes requests from the reset on (at the rate its UART boots
    // with, which the line decides), until a FLASH_END or FLASH_DEFL_END 0 has
    // left the loader or a baud rate of 0 has left its UART unusable.
    bool listening() const { return !loaderLeft_ && !deaf_; }
    // Carries out a request the ROM listens to.
    Reply handle(const Request& request);
    // Answers the request with a failure and the error code instead of carrying it out.
    Reply fail(const Request& request, uint8_t error);
    // An answer to a SYNC with the usual pattern, as left on the line.
    Reply syncAnswer() const;
    // The chip was reset into its bootloader.
    void reset();

private:
    // The ROM loaders of the ESP32 and later: one buffer for every answer's
    // data, and a value and an error byte that outlast the answer that set them.
    bool keepsAnswerState() const { return traitsOf(chip_).rom != RomGeneration::Esp8266; }
    // Stamps the answer with what the ROM keeps between answers.
    Reply answer(const Request& request, const CommandInfo* command, Reply reply);
    // What the ROM answers to a command it does not know.
    Reply refuseUnknown();
    // Writes the answer's body, status and error where the ROM builds them;
    // gives back what the status bytes after them hold.
    StatusTail storeInAnswerBuffer(const Reply& reply);
    // The length checks, then the command.
    Reply carryOut(const CommandInfo& command, const Request& request);
    Reply dispatch(const CommandInfo& command, const Request& request);
    Reply sync(const Request& request) const;
    Reply flashData(const Request& request);
    Reply flashEnd(const Request& request);
    Reply flashDeflEnd(const Request& request);
    Reply changeBaudrate(const Request& request);
    Reply flashDeflData(const Request& request);
    Reply spiFlashMd5(const Request& request);
    Reply readFlashSlow(const Request& request);
    // A FLASH_BEGIN or FLASH_DEFL_BEGIN: erases the region and expects block 0.
    Reply beginRegion(const Request& request, bool compressed);
    // Erases what a FLASH_BEGIN or FLASH_DEFL_BEGIN of the region erases on this chip.
    std::chrono::microseconds eraseFor(uint32_t offset, uint32_t size);
    std::chrono::microseconds programInflateOverrun();
    // The checks every data block passes first, in the ROM's order; the answer
    // if the block goes no further.
    std::optional<Reply> takeBlock(const Request& request, bool compressed);

    struct WriteRegion {
        uint32_t offset = 0;
        uint32_t size = 0;
        uint32_t blockSize = 0;
        uint32_t nextSequence = 0;
        bool compressed = false;
        // Bytes written from the offset on: each block (or inflated piece) goes right after the last.
        uint64_t written = 0;
    };

    // The longest answer data: READ_FLASH_SLOW's bytes and the status bytes.
    static constexpr size_t kAnswerBufferBytes = constants::kReadFlashSlowBytes + 4;

    Chip chip_;
    FlashMemory& flash_;
    EraseRule eraseRule_;
    ChipRegisters registers_;
    bool secureDownload_ = false;
    std::optional<uint32_t> chipId_;
    bool loaderLeft_ = false;  // a FLASH_END was carried out since the last reset
    bool deaf_ = false;  // a CHANGE_BAUDRATE to 0 left the UART at no usable rate
    bool spiAttached_ = false;
    // The flash size the ROM assumes (ESP32 and later): 2 MiB until
    // SPI_SET_PARAMS names the chip's; a region past it is refused.
    uint32_t romFlashSize_ = constants::kRomDefaultFlashSize;
    bool writing_ = false;  // the last FLASH_BEGIN or FLASH_DEFL_BEGIN announced a region
    WriteRegion region_;
    Inflater inflater_;
    // The last answer, which a refusal of an unknown command repeats (before
    // any answer: opcode 0, once).
    uint8_t lastOpcode_ = 0;
    int lastFrames_ = 1;
    uint32_t value_ = 0;
    uint8_t error_ = 0;
    std::array<uint8_t, kAnswerBufferBytes> answerBuffer_ {};
};

// A failure answer with the error code, the request left undone.
Reply failureReply(uint8_t error);

// The command log's text for a request: its name and fields.
std::string describeRequest(const Request& request, Chip chip);

}  // namespace romsim
