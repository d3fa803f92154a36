// The diagnostic log of the device side: English lines handed to one sink.
// The application points the sink at Qt's debug output; tests capture it.
#pragma once

#include <functional>
#include <string>

namespace devlog {

using Sink = std::function<void(const std::string& line)>;

// Replaces the sink for all threads; an empty sink sends lines to stderr.
void set_sink(Sink sink);

// While it lives, the lines of the thread that made it go to its sink instead of
// the one for all threads (an empty sink drops them): several runs at once can
// tell whose line is whose. With Also, they go to its sink too, before they go
// where they would have gone: a run keeps its own lines.
class ThreadSink {
public:
    enum Mode { Instead, Also };

    explicit ThreadSink(Sink sink, Mode mode = Instead);
    ~ThreadSink();
    ThreadSink(const ThreadSink&) = delete;
    ThreadSink& operator=(const ThreadSink&) = delete;

private:
    Sink sink_;
    const Sink*& slot_;
    const Sink* previous_;
};

// Writes one line, without a trailing newline, to the current sink.
void line(const std::string& text);

// printf-style line: lines are either format texts with their placeholders
// filled in or a name followed by a space and a number.
void linef(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The text linef would write, for callers that need it as a string.
std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace devlog
