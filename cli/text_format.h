// Small text helpers of the command line's output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
// A JSON string literal, quotes included. A byte that is not part of valid
// UTF-8 (a file name in another encoding) becomes \u00XX, the byte read as
// Latin-1, so the literal is always valid JSON.
std::string json_string(const std::string& text);

// The columns UTF-8 text takes on a terminal, one per character.
size_t columns(const std::string& text);
// text in at most width columns: cut at its end, or at its start (a port
// name, whose end tells it apart), with "..." where it was cut.
std::string cut_end(const std::string& text, size_t width);
std::string cut_start(const std::string& text, size_t width);

// text's words, split at spaces.
std::vector<std::string> words_of(const std::string& text);
// words joined by spaces into lines of at most width columns, the first of
// which starts at column start and the others with indent; a word longer than
// a line gets one of its own.
std::string wrap_words(const std::vector<std::string>& words, size_t start, size_t width, const std::string& indent);

}  // namespace cli
