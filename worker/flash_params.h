// The flash mode and flash size a user can choose, their codes, and the 4-byte
// image header template that carries them into the image written at address 0.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "chip.h"

// Code 0..3 for "qio", "qout", "dio", "dout" (ASCII case ignored), or -1.
int flash_mode_code(const std::string& name);
// The chip's header code for a flash size name such as "4M" (ASCII case
// ignored), or -1.
int flash_size_code(const loader::Chip& chip, const std::string& name);
// Bytes of flash for a size name the chip knows (ASCII case ignored), or 0.
uint32_t flash_size_bytes(const loader::Chip& chip, const std::string& name);
// Bytes of flash the size code of an image header names on the chip, or 0.
uint32_t flash_size_of_header(const loader::Chip& chip, const std::array<uint8_t, 4>& header);

class FlashParameters {
public:
    // The sizes and their codes are the chip's.
    explicit FlashParameters(const loader::Chip& chip);

    std::array<uint8_t, 4> image_header = loader::kDefaultImageHeader;

    // 1 when set, 0 when the name is unknown (the byte keeps its value).
    int set_flash_mode(const std::string& name);
    int set_flash_size(const std::string& name);

private:
    const loader::Chip& chip_;
};
