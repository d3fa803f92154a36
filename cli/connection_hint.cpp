#include "connection_hint.h"

namespace cli {

ConnectionHint connection_hint(BootSymptom symptom)
{
    switch (symptom) {
    case BootSymptom::Nothing:
        return { "no answer from the module",
            "nothing came back after a reset either: check the module's power, that this port is the module's, "
            "and the wiring (the adapter's TX to the module's RX, its RX to the module's TX); "
            "a board without auto-reset needs BOOT (IO0) held while pressing RESET (EN)" };
    case BootSymptom::FirmwareBoot:
        return { "the module booted its firmware, not its bootloader",
            "IO0 was not low at the reset: hold BOOT (IO0) while pressing RESET (EN), "
            "or the board lacks its auto-reset wiring" };
    case BootSymptom::DownloadMode:
        return { "the module is in its bootloader but never answered",
            "it does not hear the host: check the adapter's TX line to the module's RX, and the rate (--baud)" };
    case BootSymptom::FastCrystal:
        return { "the module is an ESP8266 whose boot text came at 115200 baud, not 74880: a 40 MHz crystal",
            "its answers arrive at 40/26 of the host's rate: use a module with the usual 26 MHz crystal" };
    case BootSymptom::OtherText:
        return { "the port sent text, but no module's boot message",
            "the module was not reset, or this is not its port: hold BOOT (IO0) while pressing RESET (EN), "
            "or pick the module's port (orvanta-flash ports)" };
    case BootSymptom::Garbage:
        break;
    }
    return { "only unreadable bytes came from the module",
        "a rate mismatch or noise: check the cable and its ground; "
        "an ESP8266 with a 40 MHz crystal talks at 40/26 of the rate" };
}

std::string not_reset_hint()
{
    return "with --before no-reset the module must be in its bootloader already: "
           "hold BOOT (IO0) while pressing RESET (EN), or leave out --before no-reset";
}

}  // namespace cli
