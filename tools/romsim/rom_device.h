// What the chip's ROM bootloader makes of one request: the commands' effects on
// the flash and the answer it gives, free of any line or fault handling.
#pragma once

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
    uint8_t status = 0;  // 0 success, 1 failure
    uint8_t error = 0;
    uint32_t value = 0;
    int frames = 1;  // SYNC is answered eight times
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
    // The ROM only talks after a good SYNC has set up its line; until then it
    // takes nothing but a SYNC. Once a FLASH_END has left the loader, it takes
    // nothing at all.
    bool listensTo(const Request& request) const;
    // Carries out a request the ROM listens to.
    Reply handle(const Request& request);
    // The chip was reset into its bootloader: it waits for a SYNC again.
    void reset();

private:
    Reply sync(const Request& request);
    Reply flashBegin(const Request& request);
    Reply flashData(const Request& request);
    Reply flashEnd(const Request& request);
    Reply changeBaudrate(const Request& request);
    Reply flashDeflBegin(const Request& request);
    Reply flashDeflData(const Request& request);
    Reply spiFlashMd5(const Request& request);
    // A FLASH_BEGIN or FLASH_DEFL_BEGIN: erases the region and expects block 0.
    Reply beginRegion(const Request& request, bool compressed);
    // Erases what a FLASH_BEGIN or FLASH_DEFL_BEGIN of the region erases on this chip.
    std::chrono::microseconds eraseFor(uint32_t offset, uint32_t size);
    // The checks every data block passes first, in the ROM's order.
    std::optional<Reply> refuseBlock(const Request& request, bool compressed) const;

    struct WriteRegion {
        uint32_t offset = 0;
        uint32_t size = 0;
        uint32_t blockSize = 0;
        uint32_t nextSequence = 0;
        bool compressed = false;
        uint32_t inflated = 0;  // bytes of the region written by the stream so far
    };

    Chip chip_;
    FlashMemory& flash_;
    EraseRule eraseRule_;
    ChipRegisters registers_;
    bool secureDownload_ = false;
    std::optional<uint32_t> chipId_;
    bool synchronised_ = false;
    bool loaderLeft_ = false;  // a FLASH_END was carried out since the last reset
    bool spiAttached_ = false;
    bool writing_ = false;  // a FLASH_BEGIN announced a region
    WriteRegion region_;
    Inflater inflater_;
};

// A failure answer with the error code, the request left undone.
Reply failureReply(uint8_t error);

// The command log's text for a request: its name and fields.
std::string describeRequest(const Request& request, Chip chip);

}  // namespace romsim
