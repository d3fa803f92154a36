// What a UART receiving at one rate makes of bytes sent at another: the ESP8266
// ROM prints its boot message at 74880 baud, which a host at 115200 sees as
// garbage.
#pragma once

#include <cstdint>
#include <vector>

namespace romsim {

// Bytes received at readRate from bytes sent at sentRate (8N1, idle high).
std::vector<uint8_t> resampleUart(const std::vector<uint8_t>& sent, uint32_t sentRate, uint32_t readRate);

}  // namespace romsim
