#include "staged_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {
namespace {

std::string system_error()
{
    return std::strerror(errno);
}

// The folder holding path, for the fsync that makes a rename in it durable.
std::string folder_of(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string StagedFile::create()
{
    descriptor_ = ::open(staged_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    return descriptor_ < 0 ? system_error() : std::string();
}

std::string StagedFile::write(const uint8_t* bytes, size_t count)
{
    while (count > 0) {
        const ssize_t written = ::write(descriptor_, bytes, count);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return written < 0 ? system_error() : "the disk took no more bytes";
        }
        bytes += written;
        count -= static_cast<size_t>(written);
    }
    return {};
}

std::string StagedFile::commit(Existing existing)
{
    if (fsync(descriptor_) != 0) {
        return system_error();
    }
    const int closed = close(descriptor_);
    descriptor_ = -1;
    if (closed != 0 || !put_in_place(existing)) {
        return system_error();
    }
    staged_.clear();
    const int folder = ::open(folder_of(path_).c_str(), O_RDONLY | O_CLOEXEC);
    if (folder >= 0) {
        // Where the file system cannot sync a folder, the rename is as durable as it gets.
        (void)fsync(folder);
        close(folder);
    }
    return {};
}

bool StagedFile::put_in_place(Existing existing) const
{
    if (existing == Existing::Replace) {
        return std::rename(staged_.c_str(), path_.c_str()) == 0;
    }
    // A hard link is never made over a file; the staged name then goes.
    if (link(staged_.c_str(), path_.c_str()) == 0) {
        return unlink(staged_.c_str()) == 0;
    }
    return false;
}

bool StagedFile::exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

bool StagedFile::is_folder(const std::string& path)
{
    struct stat status { };
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

void StagedFile::discard()
{
    if (descriptor_ >= 0) {
        close(descriptor_);
        descriptor_ = -1;
    }
    if (!staged_.empty()) {
        std::remove(staged_.c_str());
        staged_.clear();
    }
}

}  // namespace cli
