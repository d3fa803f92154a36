/*
 * Formats log lines and routes each one: to the calling thread's tap first, then to that thread's
 * own sink or, without one, to the shared sink or stderr. A ThreadSink stays installed for its
 * lifetime; the mutex guards the shared sink alone.
 */
#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

namespace devlog {
namespace {

std::mutex& sink_mutex()
{
    static std::mutex m;
    return m;
}

Sink& current_sink()
{
    static Sink s;
    return s;
}

thread_local const Sink* thread_sink = nullptr;
thread_local const Sink* thread_tap = nullptr;

}  // namespace

ThreadSink::ThreadSink(Sink sink, Mode mode)
    : sink_(std::move(sink))
    , slot_(mode == Instead ? thread_sink : thread_tap)
    , previous_(slot_)
{
    slot_ = &sink_;
}

ThreadSink::~ThreadSink()
{
    // Nested ones must end in reverse order, on the thread that made them.
    slot_ = previous_;
}

void set_sink(Sink sink)
{
    std::lock_guard<std::mutex> lock(sink_mutex());
    current_sink() = std::move(sink);
}

void line(const std::string& text)
{
    if (thread_tap != nullptr && *thread_tap) {
        (*thread_tap)(text);
    }
    if (thread_sink != nullptr) {
        // An empty thread sink silences the line; the shared sink is still skipped.
        if (*thread_sink) {
            (*thread_sink)(text);
        }
        return;
    }
    // The sink runs under this lock, so it must not call set_sink() itself.
    std::lock_guard<std::mutex> lock(sink_mutex());
    if (current_sink()) {
        current_sink()(text);
    } else {
        std::fprintf(stderr, "%s\n", text.c_str());
    }
}

namespace {

std::string vformat(const char* format, va_list args)
{
    va_list measure;
    // Measuring uses up a va_list, so it gets a copy.
    va_copy(measure, args);
    const int needed = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    // The count excludes the terminator: "abc" measures 3 and needs 4 bytes. A failed measurement
    // yields empty text.
    std::vector<char> buffer(needed > 0 ? static_cast<size_t>(needed) + 1 : 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    return std::string(buffer.data());
}

}  // namespace

void linef(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = vformat(format, args);
    va_end(args);
    line(text);
}

std::string format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    return text;
}

}  // namespace devlog
