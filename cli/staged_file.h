// A file written beside its final name and put under that name only once it is
// complete and on the disk: a run cut short leaves no file that looks whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace cli {

// What commit does with a file already under the final name.
enum class Existing { Replace, Keep };

class StagedFile {
public:
    StagedFile() = default;
    // A file never committed is removed.
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // Creates the staged file beside path (path + kStagedSuffix), replacing a
    // stale one: the error in the system's words, or empty.
    std::string open(const std::string& path);
    // The error in the system's words, or empty.
    std::string write(const uint8_t* bytes, size_t count);
    // Flushes the file to the disk, closes it and renames it to its final name;
    // with Existing::Keep a file there stays and the commit fails. The error in
    // the system's words, or empty.
    std::string commit(Existing existing = Existing::Replace);

    const std::string& staged_path() const { return staged_; }
    // Whether anything is there under path.
    static bool exists(const std::string& path);
    static bool is_folder(const std::string& path);

    static constexpr const char* kStagedSuffix = ".part";

private:
    // Creates staged_ for writing: the error in the system's words, or empty.
    std::string create();
    // Renames the flushed and closed file to its final name; false with the
    // system's error set.
    bool put_in_place(Existing existing) const;
    void discard();

    std::string path_;
    std::string staged_;
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int descriptor_ = -1;
#endif
};

}  // namespace cli
