// The images one invocation writes: the family's plan or the explicit pairs,
// each checked to be a readable regular file before any port is touched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command_line.h"
#include "flash_run.h"

namespace cli {

struct ImageFile {
    ImagePlanStep step;
    uint64_t size = 0;
    // The chip identifier of an ESP image's extended header, where the file
    // starts as one.
    std::optional<uint16_t> header_chip_id;
};

struct ImageSet {
    std::vector<ImageFile> images;
    std::string error;  // one English line when a file is unusable
    int exit_code = kExitWritten;  // or the exit code that error calls for
};

// The images the command line asks for, in the order they are written.
std::vector<ImagePlanStep> planned_images(const CommandLine& line);

// Checks that every image is a regular, readable file that is not empty
// (kExitFileUnreadable otherwise), that each ends within the chip's flash of the
// size named by flash_size ("4M") and that no two images overlap in flash
// (kExitUsage otherwise).
ImageSet check_images(const std::vector<ImagePlanStep>& steps, const loader::Chip& chip, const std::string& flash_size);

// Why the images must not go to chip, or empty: one whose header names
// another chip (a bootloader built for an ESP32-S3 found on an ESP32-C3).
std::string built_for_another_chip(const ImageSet& set, const loader::Chip& chip);

}  // namespace cli
