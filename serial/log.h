// The diagnostic log of the device side: English lines handed to one sink.
// The application points the sink at Qt's debug output; tests capture it.
#pragma once

#include <functional>
#include <string>

namespace devlog {

using Sink = std::function<void(const std::string& line)>;

// Replaces the sink for all threads; an empty sink sends lines to stderr.
void set_sink(Sink sink);

// Writes one line, without a trailing newline, to the current sink.
void line(const std::string& text);

// printf-style line: lines are either format texts with their placeholders
// filled in or a name followed by a space and a number.
void linef(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace devlog
