// The manifest of a backup: when and from which module it was read, each
// region's file and MD5, and the command that puts it back. One field a line,
// "name value", so that a person reads it as easily as the program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

struct BackedUpRegion {
    uint32_t address = 0;
    uint32_t size = 0;
    std::string md5;  // 32 lowercase hexadecimal digits
    std::string file;  // beside the manifest
};

struct Manifest {
    std::string time;  // UTC, 2026-12-18T04:50:00Z
    std::string chip;  // "ESP32"
    std::string family;  // "esp32"
    std::string mac;  // "24:6f:28:9a:bc:de"
    std::string flash_size;  // "4M"
    std::vector<BackedUpRegion> regions;
    std::string restore;  // the command line that writes the regions back
};

std::string manifest_text(const Manifest& manifest);
// The manifest that text holds: the error (one English line), or empty.
std::string parse_manifest(const std::string& text, Manifest& manifest);

}  // namespace cli
