// A file that lines are appended to whole: each append is one write at the end
// of the file under a lock of the whole file, flushed to the disk before it
// returns, so a crash leaves a line whole or absent and two processes appending
// to one file (also on a network share) never interleave their lines.
#pragma once

#include <string>

namespace cli {

class AppendFile {
public:
    AppendFile() = default;
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Opens path for appending, creating it if need be: the error in the
    // system's words, or empty.
    std::string open(const std::string& path);
    // Appends text, with first_line before it while the file is empty: the
    // error in the system's words, or empty. A write cut short is taken back.
    std::string append(const std::string& first_line, const std::string& text);

private:
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int descriptor_ = -1;
#endif
};

}  // namespace cli
