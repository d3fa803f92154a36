// Small text helpers of the command line's output.
#pragma once

#include <cstdint>
#include <string>

#include "log.h"

namespace cli {

using devlog::format;
std::string hex(uint64_t value);  // 0x10000
std::string pad(const std::string& text, size_t width);  // left-aligned
std::string pad_left(const std::string& text, size_t width);  // right-aligned
// 1.5 MiB, 512.0 KiB, 900 B
std::string byte_size(double bytes);
// m:ss
std::string minutes_seconds(double seconds);
// A JSON string literal, quotes included.
std::string json_string(const std::string& text);

}  // namespace cli
