#include "append_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {
namespace {

// F_SETLKW on the whole file; waits for another process's lock. fcntl locks,
// unlike flock, are passed on to the server of an NFS or SMB share.
bool lock_whole(int descriptor, short type)
{
    struct flock lock { };
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    while (fcntl(descriptor, F_SETLKW, &lock) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

std::string system_error()
{
    return std::strerror(errno);
}

}  // namespace

AppendFile::~AppendFile()
{
    if (descriptor_ >= 0) {
        close(descriptor_);
    }
}

std::string AppendFile::open(const std::string& path)
{
    descriptor_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    return descriptor_ < 0 ? system_error() : std::string();
}

std::string AppendFile::append(const std::string& first_line, const std::string& text)
{
    if (!lock_whole(descriptor_, F_WRLCK)) {
        return "cannot lock: " + system_error();
    }
    std::string error;
    struct stat status { };
    if (fstat(descriptor_, &status) != 0) {
        error = system_error();
    } else {
        const std::string whole = status.st_size == 0 ? first_line + text : text;
        ssize_t written = 0;
        do {
            written = write(descriptor_, whole.data(), whole.size());
        } while (written < 0 && errno == EINTR);
        if (written != static_cast<ssize_t>(whole.size())) {
            error = written < 0 ? system_error() : "the disk took " + std::to_string(written) + " bytes of a line";
            // Nobody else writes while the lock is held: the file ends where it did.
            (void)ftruncate(descriptor_, status.st_size);
        } else if (fsync(descriptor_) != 0 && errno != EINVAL) {
            error = system_error();
        }
    }
    lock_whole(descriptor_, F_UNLCK);
    return error;
}

}  // namespace cli
