#include "text_format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace cli {

std::string hex(uint64_t value)
{
    return format("0x%llx", static_cast<unsigned long long>(value));
}

std::string pad(const std::string& text, size_t width)
{
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string pad_left(const std::string& text, size_t width)
{
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string byte_size(double bytes)
{
    if (bytes >= 1024.0 * 1024.0) {
        return format("%.1f MiB", bytes / (1024.0 * 1024.0));
    }
    if (bytes >= 1024.0) {
        return format("%.1f KiB", bytes / 1024.0);
    }
    return format("%.0f B", bytes);
}

std::string minutes_seconds(double seconds)
{
    const long whole = std::lround(std::max(seconds, 0.0));
    return format("%ld:%02ld", whole / 60, whole % 60);
}

std::string json_string(const std::string& text)
{
    std::string quoted = "\"";
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (u < 0x20) {
            quoted += format("\\u%04x", u);
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

}  // namespace cli
