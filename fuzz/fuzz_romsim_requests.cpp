// What the ROM bootloader simulator makes of a host's bytes: SLIP frames, requests
// and the ROM's state between them. The first byte picks the chip and the faults;
// the answers go to a port never opened.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "command_log.h"
#include "flash_memory.h"
#include "options.h"
#include "pseudo_terminal.h"
#include "rom_device.h"
#include "session.h"
#include "stop_signal.h"

namespace {

// The smallest flash of a real module: enough room for every offset check.
constexpr size_t kFlashSize = 1u << 20;

romsim::Options optionsFrom(uint8_t bits)
{
    romsim::Options options;
    options.chip = (bits & 0x01) != 0 ? romsim::Chip::Esp32 : romsim::Chip::Esp8266;
    options.faults.staleResponses = (bits >> 1) & 0x03;
    options.faults.garbageBytes = (bits >> 3) & 0x03;
    if ((bits & 0x20) != 0) {
        const romsim::Corruption kind = (bits & 0x40) != 0 ? romsim::Corruption::Short : romsim::Corruption::Escape;
        options.faults.corruptions.push_back({ { static_cast<uint8_t>(romsim::Opcode::Sync), std::nullopt }, kind });
    }
    options.faults.syncFrom = (bits & 0x80) != 0 ? 3 : 1;
    return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const romsim::StopSignal stop;
    if (size == 0) {
        return 0;
    }
    const romsim::Options options = optionsFrom(data[0]);
    romsim::FlashMemory flash(kFlashSize);
    romsim::CommandLog log;
    romsim::PseudoTerminal port;
    romsim::RomDevice device(options.chip, flash, romsim::EraseRule::AsTheRom);
    romsim::Session session(options, port, device, log, stop);
    session.onBytes(std::vector<uint8_t>(data + 1, data + size));
    return 0;
}
