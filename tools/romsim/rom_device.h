// What the chip's ROM bootloader makes of one request: the commands' effects on
// the flash and the answer it gives, free of any line or fault handling.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "flash_memory.h"
#include "rom_protocol.h"

namespace romsim {

struct Reply {
    uint8_t status = 0;  // 0 success, 1 failure
    uint8_t error = 0;
    uint32_t value = 0;
    int frames = 1;  // SYNC is answered eight times
    // Flash work done before the answer leaves.
    std::chrono::microseconds busy { 0 };
    // CHANGE_BAUDRATE: the rate the ROM talks at once this answer has gone.
    uint32_t newRate = 0;
};

class RomDevice {
public:
    RomDevice(Chip chip, FlashMemory& flash)
        : chip_(chip)
        , flash_(flash)
    {
    }

    Chip chip() const { return chip_; }
    // The ROM only talks after a good SYNC has set up its line; until then it
    // takes nothing but a SYNC.
    bool listensTo(const Request& request) const;
    // Carries out a request the ROM listens to.
    Reply handle(const Request& request);
    // The chip was reset: it waits for a SYNC again.
    void reset();

private:
    Reply sync(const Request& request);
    Reply flashBegin(const Request& request);
    Reply flashData(const Request& request);
    Reply flashEnd(const Request& request);
    Reply changeBaudrate(const Request& request);

    struct WriteRegion {
        uint32_t offset = 0;
        uint32_t size = 0;
        uint32_t blockSize = 0;
        uint32_t nextSequence = 0;
    };

    Chip chip_;
    FlashMemory& flash_;
    bool synchronised_ = false;
    bool writing_ = false;  // a FLASH_BEGIN announced a region
    WriteRegion region_;
};

// A failure answer with the error code, the request left undone.
Reply failureReply(uint8_t error);

// The command log's text for a request: its name and fields.
std::string describeRequest(const Request& request);

}  // namespace romsim
