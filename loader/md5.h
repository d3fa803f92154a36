// MD5 (RFC 1321) of the bytes a run sends, to hold against the digest the ESP32
// ROM computes over the flash it wrote.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace loader {

class Md5 {
public:
    void update(const uint8_t* bytes, size_t count);
    // 32 lowercase hexadecimal digits; the digest is finished by the first call.
    std::string hex_digest();

private:
    void transform(const uint8_t* block);

    std::array<uint32_t, 4> state_ { 0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476 };
    std::array<uint8_t, 64> buffer_ {};
    uint64_t length_ = 0;  // bytes taken so far
    bool finished_ = false;
};

}  // namespace loader
