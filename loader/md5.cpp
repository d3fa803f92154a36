#include "md5.h"

#include <algorithm>
#include <cstring>

namespace loader {
namespace {

// Per-round shift amounts and the sine-derived constants of RFC 1321.
constexpr std::array<uint32_t, 64> kShift { 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 5, 9, 14, 20, 5,
    9, 14, 20, 5, 9, 14, 20, 5, 9, 14, 20, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 6, 10, 15, 21, 6,
    10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21 };
constexpr std::array<uint32_t, 64> kSine { 0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a,
    0xa8304613, 0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e,
    0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942,
    0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244, 0x432aff97, 0xab9423a7,
    0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1, 0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1,
    0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391 };

uint32_t rotate_left(uint32_t value, uint32_t bits)
{
    return (value << bits) | (value >> (32 - bits));
}

}  // namespace

void Md5::transform(const uint8_t* block)
{
    std::array<uint32_t, 16> words {};
    for (size_t i = 0; i < words.size(); ++i) {
        words[i] = static_cast<uint32_t>(block[4 * i]) | static_cast<uint32_t>(block[4 * i + 1]) << 8
            | static_cast<uint32_t>(block[4 * i + 2]) << 16 | static_cast<uint32_t>(block[4 * i + 3]) << 24;
    }
    uint32_t a = state_[0];
    uint32_t b = state_[1];
    uint32_t c = state_[2];
    uint32_t d = state_[3];
    for (uint32_t i = 0; i < 64; ++i) {
        uint32_t mixed = 0;
        uint32_t word = 0;
        if (i < 16) {
            mixed = (b & c) | (~b & d);
            word = i;
        } else if (i < 32) {
            mixed = (d & b) | (~d & c);
            word = (5 * i + 1) % 16;
        } else if (i < 48) {
            mixed = b ^ c ^ d;
            word = (3 * i + 5) % 16;
        } else {
            mixed = c ^ (b | ~d);
            word = (7 * i) % 16;
        }
        const uint32_t next = d;
        d = c;
        c = b;
        b = b + rotate_left(a + mixed + kSine[i] + words[word], kShift[i]);
        a = next;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
}

void Md5::update(const uint8_t* bytes, size_t count)
{
    size_t used = static_cast<size_t>(length_ % buffer_.size());
    length_ += count;
    while (count > 0) {
        const size_t take = std::min(count, buffer_.size() - used);
        std::memcpy(buffer_.data() + used, bytes, take);
        used += take;
        bytes += take;
        count -= take;
        if (used == buffer_.size()) {
            transform(buffer_.data());
            used = 0;
        }
    }
}

std::string Md5::hex_digest()
{
    if (!finished_) {
        const uint64_t bits = length_ * 8;
        const uint8_t first_pad = 0x80;
        update(&first_pad, 1);
        const uint8_t zero = 0;
        while (length_ % buffer_.size() != buffer_.size() - 8) {
            update(&zero, 1);
        }
        std::array<uint8_t, 8> length_bytes {};
        for (size_t i = 0; i < length_bytes.size(); ++i) {
            length_bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
        }
        update(length_bytes.data(), length_bytes.size());
        finished_ = true;
    }
    static constexpr const char* kDigits = "0123456789abcdef";
    std::string text;
    for (uint32_t word : state_) {
        for (int byte = 0; byte < 4; ++byte) {
            const auto value = static_cast<uint8_t>(word >> (8 * byte));
            text += kDigits[value >> 4];
            text += kDigits[value & 0x0F];
        }
    }
    return text;
}

}  // namespace loader
