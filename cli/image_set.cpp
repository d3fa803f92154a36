#include "image_set.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "flash_params.h"
#include "text_format.h"

namespace cli {
namespace {

// Names are UTF-8, as the loader reads them, on Windows too.
std::FILE* open_to_read(const std::filesystem::path& path)
{
#ifdef _WIN32
    return ::_wfopen(path.c_str(), L"rb");
#else
    return std::fopen(path.c_str(), "rb");
#endif
}

// An ESP image's extended header holds the chip identifier as 16 bits here.
constexpr size_t kHeaderChipId = 12;

std::optional<uint16_t> header_chip_id(std::FILE* file)
{
    std::array<uint8_t, kHeaderChipId + 2> head {};
    if (std::fread(head.data(), 1, head.size(), file) != head.size() || head[0] != loader::kImageMagic) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(head[kHeaderChipId] | head[kHeaderChipId + 1] << 8);
}

// The reason a file cannot be written from, or empty when it can.
std::string unusable_because(const std::string& name, ImageFile& image)
{
    uint64_t& size = image.size;
    const std::filesystem::path path = std::filesystem::u8path(name);
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (error) {
        return error.message();
    }
    if (std::filesystem::is_directory(status)) {
        return "is a directory";
    }
    if (!std::filesystem::is_regular_file(status)) {
        return "is not a regular file";
    }
    std::FILE* file = open_to_read(path);
    if (file == nullptr) {
        return std::strerror(errno);
    }
    image.header_chip_id = header_chip_id(file);
    std::fclose(file);
    size = std::filesystem::file_size(path, error);
    if (error) {
        return error.message();
    }
    // Nothing to write: the run would report it written.
    return size == 0 ? "is empty" : std::string();
}

// Why the images cannot all be written into a flash of flash_size, or empty.
std::string misplaced_because(
    const std::vector<ImageFile>& images, const loader::Chip& chip, const std::string& flash_size)
{
    const uint64_t flash_end = flash_size_bytes(chip, flash_size);
    for (const ImageFile& image : images) {
        const uint64_t end = image.step.address + image.size;
        if (end > flash_end) {
            return "image " + image.step.file + " at " + hex(image.step.address) + " ends at " + hex(end)
                + ", past the end of the " + flash_size + " flash (" + hex(flash_end) + ")";
        }
    }
    for (size_t i = 0; i < images.size(); ++i) {
        for (size_t j = i + 1; j < images.size(); ++j) {
            const ImageFile& a = images[i];
            const ImageFile& b = images[j];
            if (a.step.address < b.step.address + b.size && b.step.address < a.step.address + a.size) {
                return "images " + a.step.file + " at " + hex(a.step.address) + " and " + b.step.file + " at "
                    + hex(b.step.address) + " overlap";
            }
        }
    }
    return {};
}

}  // namespace

std::vector<ImagePlanStep> planned_images(const CommandLine& line)
{
    if (line.images.empty()) {
        return image_plan(line.family, line.firmware, line.flash_size);
    }
    std::vector<ImagePlanStep> steps;
    for (const ImageArgument& image : line.images) {
        steps.push_back({ "", image.file, image.address });
    }
    return steps;
}

ImageSet check_images(const std::vector<ImagePlanStep>& steps, const loader::Chip& chip, const std::string& flash_size)
{
    ImageSet set;
    for (const ImagePlanStep& step : steps) {
        ImageFile image { step, 0, std::nullopt };
        const std::string reason = unusable_because(step.file, image);
        if (!reason.empty()) {
            return { {}, "image " + step.file + ": " + reason, kExitFileUnreadable };
        }
        set.images.push_back(image);
    }
    const std::string misplaced = misplaced_because(set.images, chip, flash_size);
    if (!misplaced.empty()) {
        return { {}, misplaced, kExitUsage };
    }
    return set;
}

std::string built_for_another_chip(const ImageSet& set, const loader::Chip& chip)
{
    for (const ImageFile& image : set.images) {
        if (!image.header_chip_id || *image.header_chip_id == chip.chip_id) {
            continue;
        }
        for (const loader::Chip* other : loader::known_chips()) {
            // Identifier 0 is the ESP32's, and any header's that leaves it unset.
            if (other->chip_id != 0 && other->chip_id == *image.header_chip_id) {
                return "image " + image.step.file + " at " + hex(image.step.address) + " is built for an "
                    + other->name;
            }
        }
    }
    return {};
}

}  // namespace cli
