// What a chip prints on its UART after a reset, before it reads anything: the
// ROM's boot message and, when it boots from flash, the firmware's first lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rom_protocol.h"

namespace romsim {

// Where the chip goes after the reset, as IO0 was sampled.
enum class BootMode {
    Download,  // IO0 low: the ROM's serial download mode
    Flash,  // IO0 high: the firmware in flash
};

// Text sent at one rate, as the chip's clock makes it.
struct Transmission {
    std::string text;
    uint32_t rate = 0;
};

// The rate the ROM's UART is at from the reset: its boot message goes out at
// it, and until a SYNC lets the ROM measure the host's rate it hears only it.
uint32_t romBootRate(Chip chip);

// throughUsb: the reset came from the chip's USB Serial/JTAG controller.
std::vector<Transmission> bootOutput(Chip chip, BootMode mode, bool throughUsb);

}  // namespace romsim
