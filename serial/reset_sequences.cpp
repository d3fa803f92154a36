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

// The USB Serial/JTAG controller has no transistor pair: it resets the chip
// while RTS is asserted and, when DTR asks for download mode as the reset
// ends, the ROM starts its serial bootloader. Both lines asserted at once is a
// step here, which a bridge's wiring would take as "neither pulled".
void enter_bootloader_usb_serial_jtag(LineControl& lines)
{
    lines.serial_set_rts(false);
    lines.serial_set_dtr(false);  // idle
    lines.sleep_for(serial_timing::kUsbResetStep);
    lines.serial_set_dtr(true);  // download mode asked for
    lines.sleep_for(serial_timing::kUsbResetStep);
    lines.serial_set_rts(true);  // chip reset, download mode still asked for
    lines.serial_set_dtr(false);
    lines.sleep_for(serial_timing::kUsbResetStep);
    lines.serial_set_rts(false);  // reset released: the ROM starts in download mode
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
    case ResetSequence::UsbSerialJtag:
        enter_bootloader_usb_serial_jtag(lines);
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
