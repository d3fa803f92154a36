// What a module printed right after a reset, read as the reason it did not
// answer: the ROM's boot message tells whether it went into its bootloader.
#pragma once

#include <cstdint>
#include <string>

enum class BootSymptom {
    Nothing,  // no byte at all
    FirmwareBoot,  // the ROM booted from flash: IO0 was not low at the reset
    DownloadMode,  // the ROM is in its serial bootloader
    FastCrystal,  // an ESP8266's download-mode text where its ROM should be unreadable: a 40 MHz crystal
    OtherText,  // readable text, but no ROM's boot message
    Garbage,  // bytes that read as no text
};

// bytes as read at rate, the one the port was set to while listening.
BootSymptom classify_boot_text(const std::string& bytes, uint32_t rate);
