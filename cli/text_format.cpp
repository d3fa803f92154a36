#include "text_format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace cli {
namespace {

constexpr const char* kCutMark = "...";
constexpr size_t kCutMarkColumns = 3;

bool continuation(const std::string& text, size_t at, unsigned char low = 0x80, unsigned char high = 0xBF)
{
    if (at >= text.size()) {
        return false;
    }
    const auto u = static_cast<unsigned char>(text[at]);
    return u >= low && u <= high;
}

// Bytes of the well-formed UTF-8 character at pos, 0 for a byte that starts none.
size_t character_length(const std::string& text, size_t pos)
{
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        return continuation(text, pos + 1) ? 2 : 0;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        // No overlong forms, no UTF-16 surrogates.
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        return continuation(text, pos + 1, low, high) && continuation(text, pos + 2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        // No overlong forms, nothing past U+10FFFF.
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        return continuation(text, pos + 1, low, high) && continuation(text, pos + 2) && continuation(text, pos + 3) ? 4
                                                                                                                    : 0;
    }
    return 0;
}

bool starts_character(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
}

}  // namespace

std::string hex(uint64_t value)
{
    return format("0x%llx", static_cast<unsigned long long>(value));
}

std::string pad(const std::string& text, size_t width)
{
    const size_t used = columns(text);
    return used >= width ? text : text + std::string(width - used, ' ');
}

std::string pad_left(const std::string& text, size_t width)
{
    const size_t used = columns(text);
    return used >= width ? text : std::string(width - used, ' ') + text;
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
    for (size_t pos = 0; pos < text.size();) {
        const char c = text[pos];
        const auto u = static_cast<unsigned char>(c);
        const size_t length = character_length(text, pos);
        if (length == 0 || u < 0x20) {
            quoted += format("\\u%04x", u);
        } else if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else {
            quoted.append(text, pos, length);
        }
        pos += std::max<size_t>(length, 1);
    }
    return quoted + "\"";
}

size_t columns(const std::string& text)
{
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), starts_character));
}

namespace {

// text in at most width columns, "..." where it was cut: its start kept, or its end.
std::string cut(const std::string& text, size_t width, bool keep_end)
{
    if (columns(text) <= width) {
        return text;
    }
    if (width < kCutMarkColumns) {
        return std::string(kCutMark, width);
    }
    // Characters are counted from the kept side; the cut falls before a character's first byte.
    const size_t kept = width - kCutMarkColumns;
    size_t counted = 0;
    if (keep_end) {
        size_t start = text.size();
        while (start > 0 && counted < kept) {
            --start;
            counted += starts_character(text[start]) ? 1 : 0;
        }
        return kCutMark + text.substr(start);
    }
    size_t end = 0;
    for (; end < text.size(); ++end) {
        if (starts_character(text[end]) && counted++ == kept) {
            break;
        }
    }
    return text.substr(0, end) + kCutMark;
}

}  // namespace

std::string cut_end(const std::string& text, size_t width)
{
    return cut(text, width, false);
}

std::string cut_start(const std::string& text, size_t width)
{
    return cut(text, width, true);
}

std::vector<std::string> words_of(const std::string& text)
{
    std::vector<std::string> words;
    size_t begin = 0;
    while ((begin = text.find_first_not_of(' ', begin)) != std::string::npos) {
        const size_t end = std::min(text.find(' ', begin), text.size());
        words.push_back(text.substr(begin, end - begin));
        begin = end;
    }
    return words;
}

std::string wrap_words(const std::vector<std::string>& words, size_t start, size_t width, const std::string& indent)
{
    std::string text;
    size_t column = start;
    bool line_empty = true;
    for (const std::string& word : words) {
        if (!line_empty && column + 1 + columns(word) > width) {
            text += "\n" + indent;
            column = columns(indent);
            line_empty = true;
        }
        if (!line_empty) {
            text += ' ';
            ++column;
        }
        text += word;
        column += columns(word);
        line_empty = false;
    }
    return text;
}

}  // namespace cli
