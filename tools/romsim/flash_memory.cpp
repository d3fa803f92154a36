#include "flash_memory.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "romsim_constants.h"

namespace romsim {

using namespace constants;

FlashMemory::FlashMemory(size_t size, FlashTiming timing)
    : bytes_(size, 0xFF)
    , timing_(timing)
{
}

bool FlashMemory::load(const std::string& path, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    std::vector<uint8_t> contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = "cannot read " + path;
        return false;
    }
    if (contents.size() > bytes_.size()) {
        error = path + " holds " + std::to_string(contents.size()) + " bytes, more than the flash size "
            + std::to_string(bytes_.size());
        return false;
    }
    std::copy(contents.begin(), contents.end(), bytes_.begin());
    return true;
}

bool FlashMemory::save(const std::string& path, std::string& error) const
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()));
    out.close();
    if (!out) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

std::chrono::microseconds FlashMemory::erase(uint32_t offset, uint32_t length)
{
    if (length == 0) {
        return std::chrono::microseconds { 0 };
    }
    const uint64_t first = offset / kSectorSize;
    const uint64_t end = (uint64_t { offset } + length + kSectorSize - 1) / kSectorSize;
    std::fill(bytes_.begin() + static_cast<std::ptrdiff_t>(first * kSectorSize),
        bytes_.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(end * kSectorSize, bytes_.size())), 0xFF);
    return timing_.sectorErase * static_cast<int64_t>(end - first);
}

std::chrono::microseconds FlashMemory::program(uint32_t offset, const uint8_t* bytes, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        bytes_[offset + i] &= bytes[i];
    }
    if (badByte_ && *badByte_ >= offset && *badByte_ - offset < length) {
        bytes_[*badByte_] ^= 0x01;
    }
    return timing_.kibProgram * static_cast<int64_t>(length) / 1024;
}

}  // namespace romsim
