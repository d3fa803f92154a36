/*
 * Translates flash mode and flash size names into the codes of a 4-byte image header, and size
 * codes back into names and byte counts. Modes come from a fixed table, sizes from the chip's own
 * list, which is searched by name or by header code. FlashParameters keeps the header being built;
 * its two setters touch separate bytes, so they can be called in either order.
 */
#include "flash_params.h"

#include "log.h"

namespace {

// The position is the code written to the header, so "dio" is 2; reordering the names would change
// what gets flashed.
constexpr const char* kFlashModes[] = { "qio", "qout", "dio", "dout" };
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

namespace {

const loader::FlashSize* find_size(const loader::Chip& chip, const std::string& name)
{
    for (size_t i = 0; i < chip.flash_size_count; ++i) {
        if (equal_ignoring_ascii_case(name, chip.flash_sizes[i].name)) {
            return &chip.flash_sizes[i];
        }
    }
    return nullptr;
}

// Callers pass the size byte with its low four bits cleared, so a table code is found only if its
// own low four bits are zero.
const loader::FlashSize* find_code(const loader::Chip& chip, uint8_t code)
{
    for (size_t i = 0; i < chip.flash_size_count; ++i) {
        if (chip.flash_sizes[i].header_code == code) {
            return &chip.flash_sizes[i];
        }
    }
    return nullptr;
}

const char* size_name(const loader::Chip& chip, uint8_t code)
{
    const loader::FlashSize* size = find_code(chip, code);
    return size == nullptr ? "?" : size->name;
}

}  // namespace

int flash_size_code(const loader::Chip& chip, const std::string& name)
{
    const loader::FlashSize* size = find_size(chip, name);
    return size == nullptr ? -1 : size->header_code;
}

uint32_t flash_size_bytes(const loader::Chip& chip, const std::string& name)
{
    const loader::FlashSize* size = find_size(chip, name);
    return size == nullptr ? 0 : size->bytes;
}

uint32_t flash_size_of_header(const loader::Chip& chip, const std::array<uint8_t, 4>& header)
{
    const loader::FlashSize* size = find_code(chip, static_cast<uint8_t>(header[kSizeByte] & ~kFrequencyMask));
    return size == nullptr ? 0 : size->bytes;
}

// Keeps a reference to the chip, which must outlive this object.
FlashParameters::FlashParameters(const loader::Chip& chip)
    : chip_(chip)
{
}

// The log line uses the current mode byte as a table index, so code that writes image_header
// directly must keep that byte within 0..3.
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
    const int code = flash_size_code(chip_, name);
    if (code < 0) {
        devlog::linef("invalid flash size value: %s", name.c_str());
        return 0;
    }
    const auto current = static_cast<uint8_t>(image_header[kSizeByte] & ~kFrequencyMask);
    devlog::linef(
        "setting flash size from %s to %s", size_name(chip_, current), size_name(chip_, static_cast<uint8_t>(code)));
    // Size and frequency share this byte: the high four bits are replaced and the low four kept.
    // With 0x2F in place, a code of 0x40 gives 0x4F.
    image_header[kSizeByte] = static_cast<uint8_t>(code | (image_header[kSizeByte] & kFrequencyMask));
    return 1;
}
