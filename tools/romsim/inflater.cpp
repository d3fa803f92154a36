#include "inflater.h"

#include <array>
#include <zlib.h>

namespace romsim {

struct Inflater::Stream {
    z_stream z {};
    bool ready = false;
    Result state = Result::More;
};

Inflater::Inflater()
    : stream_(std::make_unique<Stream>())
{
    stream_->ready = inflateInit(&stream_->z) == Z_OK;
}

Inflater::~Inflater()
{
    if (stream_->ready) {
        inflateEnd(&stream_->z);
    }
}

void Inflater::restart()
{
    stream_->state = stream_->ready && inflateReset(&stream_->z) == Z_OK ? Result::More : Result::Broken;
}

Inflater::Result Inflater::feed(const uint8_t* input, size_t count, const Sink& sink)
{
    Stream& s = *stream_;
    if (s.state != Result::More) {
        s.state = count == 0 ? s.state : Result::Broken;
        return s.state;
    }
    std::array<uint8_t, 4096> output;
    s.z.next_in = const_cast<Bytef*>(input);  // zlib's interface is not const
    s.z.avail_in = static_cast<uInt>(count);
    do {
        s.z.next_out = output.data();
        s.z.avail_out = static_cast<uInt>(output.size());
        const int status = inflate(&s.z, Z_NO_FLUSH);
        const size_t produced = output.size() - s.z.avail_out;
        if ((status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
            || (produced > 0 && !sink(output.data(), produced))) {
            s.state = Result::Broken;
            return s.state;
        }
        if (status == Z_STREAM_END) {
            s.state = s.z.avail_in == 0 ? Result::Finished : Result::Broken;
            return s.state;
        }
        if (status == Z_BUF_ERROR && produced == 0) {
            break;  // all input taken, more is needed
        }
    } while (s.z.avail_in > 0 || s.z.avail_out == 0);
    return s.state;
}

}  // namespace romsim
