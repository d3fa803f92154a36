// Bytes read from a module's flash into a staged file, with their MD5; the
// first error in writing them is kept.
#pragma once

#include <string>

#include "loader.h"
#include "md5.h"
#include "staged_file.h"

namespace cli {

class FileSink final : public loader::FlashReadSink {
public:
    explicit FileSink(StagedFile& file)
        : file_(file)
    {
    }

    bool take(const uint8_t* bytes, size_t count) override;

    const std::string& error() const { return error_; }
    // Of every byte taken; call once, after the last.
    std::string md5() { return md5_.hex_digest(); }

private:
    StagedFile& file_;
    loader::Md5 md5_;
    std::string error_;
};

}  // namespace cli
