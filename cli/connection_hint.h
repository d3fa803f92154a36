// What the command line tells a user whose module did not answer: why, as the
// module's output after a reset shows it, and what to do about it.
#pragma once

#include <string>

#include "boot_text.h"

namespace cli {

struct ConnectionHint {
    std::string reason;  // "the module booted its firmware, not its bootloader"
    std::string hint;  // "IO0 was not low at the reset: hold BOOT (IO0) ..."
};

ConnectionHint connection_hint(BootSymptom symptom);

// For a module that was not reset (--before no-reset) and did not answer.
std::string not_reset_hint();

}  // namespace cli
