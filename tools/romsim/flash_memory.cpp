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

std::chrono::microseconds FlashMemory::eraseSectors(uint32_t first, uint32_t count)
{
    const uint64_t sectors = bytes_.size() / kSectorSize;
    const uint64_t begin = std::min<uint64_t>(first, sectors);
    const uint64_t end = std::min<uint64_t>(uint64_t { first } + count, sectors);
    std::fill(bytes_.begin() + static_cast<std::ptrdiff_t>(begin * kSectorSize),
        bytes_.begin() + static_cast<std::ptrdiff_t>(end * kSectorSize), 0xFF);
    return timing_.sectorErase * static_cast<int64_t>(end - begin);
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
