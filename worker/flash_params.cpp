#include "flash_params.h"

#include "log.h"

namespace {

constexpr const char* kFlashModes[] = { "qio", "qout", "dio", "dout" };
// The index is the size code's high nibble; 5 to 7 have no name.
constexpr const char* kFlashSizes[] = { "512K", "256K", "1M", "2M", "4M", nullptr, nullptr, nullptr, "8M", "16M" };
constexpr uint8_t kModeByte = 2;
constexpr uint8_t kSizeByte = 3;
constexpr uint8_t kFrequencyMask = 0x0F;

char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_ascii_case(const std::string& a, const char* b)
{
    const std::string other(b);
    if (a.size() != other.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(other[i])) {
            return false;
        }
    }
    return true;
}

template <size_t N> int table_index(const char* const (&table)[N], const std::string& name)
{
    for (size_t i = 0; i < N; ++i) {
        if (table[i] != nullptr && equal_ignoring_ascii_case(name, table[i])) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

}  // namespace

int flash_mode_code(const std::string& name)
{
    return table_index(kFlashModes, name);
}

int flash_size_code(const std::string& name)
{
    const int index = table_index(kFlashSizes, name);
    return index < 0 ? -1 : index * 16;
}

uint32_t flash_size_bytes(const std::string& name)
{
    constexpr uint32_t kKibibyte = 1024;
    constexpr uint32_t kSizesInKibibytes[] = { 512, 256, 1024, 2048, 4096, 0, 0, 0, 8192, 16384 };
    const int index = table_index(kFlashSizes, name);
    return index < 0 ? 0 : kSizesInKibibytes[index] * kKibibyte;
}

int FlashParameters::set_flash_mode(const std::string& name)
{
    const int code = flash_mode_code(name);
    if (code < 0) {
        devlog::linef("invalid flash mode value: %s", name.c_str());
        return 0;
    }
    // The template only ever holds a code from the table.
    devlog::linef("setting flash mode from %s to %s", kFlashModes[image_header[kModeByte]], kFlashModes[code]);
    image_header[kModeByte] = static_cast<uint8_t>(code);
    return 1;
}

int FlashParameters::set_flash_size(const std::string& name)
{
    const int code = flash_size_code(name);
    if (code < 0) {
        devlog::linef("invalid flash size value: %s", name.c_str());
        return 0;
    }
    const size_t current = image_header[kSizeByte] >> 4;
    devlog::linef("setting flash size from %s to %s", kFlashSizes[current], kFlashSizes[code >> 4]);
    image_header[kSizeByte] = static_cast<uint8_t>(code | (image_header[kSizeByte] & kFrequencyMask));
    return 1;
}
