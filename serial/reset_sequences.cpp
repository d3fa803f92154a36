// DTR/RTS sequences that reset a module into its ROM bootloader or its firmware.
// On the usual auto-reset wiring the two lines are cross-coupled: RTS asserted
// alone pulls EN (reset) low, DTR asserted alone pulls IO0 (boot mode) low, and
// with both or neither asserted neither pin is pulled. EN rises slowly through
// its capacitor, so the chip samples IO0 shortly after EN is released.
#include "serial_port.h"
#include "serial_timing.h"

namespace serial {
namespace {

void enter_bootloader_esp32(LineControl& lines)
{
    lines.serial_set_dtr(false);  // IO0 released
    lines.serial_set_rts(true);  // EN low: chip held in reset
    lines.sleep_for(serial_timing::kEsp32ResetHold);
    lines.serial_set_dtr(true);  // both asserted: EN released and rising, IO0 still free
    lines.serial_set_rts(false);  // IO0 low while EN rises: the ROM samples download mode
    lines.sleep_for(serial_timing::kBootPinHold);
    lines.serial_set_dtr(false);  // IO0 released, the bootloader is running
}

void enter_bootloader_esp8266(LineControl& lines)
{
    lines.serial_set_rts(true);  // EN low: chip held in reset
    lines.serial_set_dtr(false);  // IO0 released, EN stays low
    lines.sleep_for(serial_timing::kEsp8266ResetHold);
    lines.serial_set_rts(false);  // EN released and rising
    lines.serial_set_dtr(true);  // IO0 low while EN rises: the ROM samples download mode
    lines.sleep_for(serial_timing::kBootPinHold);
    lines.serial_set_dtr(false);  // IO0 released, the bootloader is running
}

}  // namespace

void serial_enter_bootloader(LineControl& lines, ResetSequence sequence)
{
    switch (sequence) {
    case ResetSequence::Esp8266:
        enter_bootloader_esp8266(lines);
        break;
    case ResetSequence::Esp32:
        enter_bootloader_esp32(lines);
        break;
    }
}

void serial_reset_run(LineControl& lines)
{
    lines.serial_set_dtr(false);  // IO0 released: the chip will boot its firmware
    lines.serial_set_rts(true);  // EN low: chip held in reset
    lines.sleep_for(serial_timing::kRunResetHold);
    lines.serial_set_rts(false);  // EN released: the firmware starts
}

}  // namespace serial
