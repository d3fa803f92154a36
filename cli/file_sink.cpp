#include "file_sink.h"

namespace cli {

bool FileSink::take(const uint8_t* bytes, size_t count)
{
    md5_.update(bytes, count);
    error_ = file_.write(bytes, count);
    return error_.empty();
}

}  // namespace cli
