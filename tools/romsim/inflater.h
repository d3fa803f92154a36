// The ROM's side of compressed writes: a zlib stream inflated piece by piece as
// its blocks arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace romsim {

class Inflater {
public:
    enum class Result { More, Finished, Broken };
    // Takes each piece of output; false stops the inflation as broken.
    using Sink = std::function<bool(const uint8_t* bytes, size_t count)>;

    Inflater();
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // A new stream begins.
    void restart();
    // Inflates the next input. Input after the stream's end is broken, and so is
    // everything after a broken piece until restart().
    Result feed(const uint8_t* input, size_t count, const Sink& sink);

private:
    struct Stream;
    std::unique_ptr<Stream> stream_;
};

}  // namespace romsim
