// termios2 (any rate, read back as a number) comes from the kernel's header,
// which cannot be combined with <termios.h>; raw mode is set through it too.
#include "pseudo_terminal.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "romsim_constants.h"

namespace romsim {
namespace {

std::string systemError(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

bool makeRaw(int fd)
{
    termios2 settings {};
    if (::ioctl(fd, TCGETS2, &settings) != 0) {
        return false;
    }
    settings.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    settings.c_cflag |= CS8;
    return ::ioctl(fd, TCSETS2, &settings) == 0;
}

}  // namespace

PseudoTerminal::~PseudoTerminal()
{
    vanish();
}

void PseudoTerminal::removeOwnLink()
{
    if (linkPath_.empty()) {
        return;
    }
    // Only our own link goes; someone may have put another one there meanwhile.
    char target[PATH_MAX];
    const ssize_t length = ::readlink(linkPath_.c_str(), target, sizeof target);
    if (length > 0 && devicePath_.compare(0, std::string::npos, target, static_cast<size_t>(length)) == 0) {
        ::unlink(linkPath_.c_str());
    }
}

void PseudoTerminal::vanish()
{
    removeOwnLink();
    if (master_ >= 0) {
        ::close(master_);
        master_ = -1;
    }
    hostPresent_ = false;
}

bool PseudoTerminal::reappear(std::string& error)
{
    const std::string path = linkPath_;
    linkPath_.clear();
    return create(error) && (path.empty() || link(path, error));
}

bool PseudoTerminal::create(std::string& error)
{
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) {
        error = systemError("cannot create a pseudo-terminal");
        return false;
    }
    char name[PATH_MAX];
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 || ::ptsname_r(master_, name, sizeof name) != 0) {
        error = systemError("cannot set up the pseudo-terminal");
        return false;
    }
    devicePath_ = name;
    // The settings of the pair live on the device side; set from here they hold
    // from the host's first open on.
    if (!makeRaw(master_)) {
        error = systemError("cannot put the pseudo-terminal in raw mode");
        return false;
    }
    // Some kernels report a hang-up before the device was ever opened and some
    // do not. One open and close of our own makes it "closed" on all of them,
    // so the host's open shows as the hang-up going away.
    const int device = ::open(devicePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (device < 0) {
        error = systemError("cannot open " + devicePath_);
        return false;
    }
    ::close(device);
    if (::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK) != 0) {
        error = systemError("cannot make the pseudo-terminal non-blocking");
        return false;
    }
    return true;
}

bool PseudoTerminal::link(const std::string& path, std::string& error)
{
    struct stat status { };
    if (::lstat(path.c_str(), &status) == 0) {
        if (!S_ISLNK(status.st_mode)) {
            error = path + " exists and is not a symlink";
            return false;
        }
        if (::unlink(path.c_str()) != 0) {
            error = systemError("cannot remove the old link " + path);
            return false;
        }
    }
    if (::symlink(devicePath_.c_str(), path.c_str()) != 0) {
        error = systemError("cannot create the link " + path);
        return false;
    }
    linkPath_ = path;
    return true;
}

PortEvent PseudoTerminal::wait(const StopSignal& stop)
{
    for (;;) {
        pollfd entries[2] = { { master_, POLLIN, 0 }, { stop.fd(), POLLIN, 0 } };
        const int timeout = hostPresent_ ? -1 : static_cast<int>(constants::kHostPollInterval.count());
        const int ready = ::poll(entries, 2, timeout);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return PortEvent::Stopped;
        }
        if (entries[1].revents != 0) {
            return PortEvent::Stopped;
        }
        const bool hangUp = (entries[0].revents & (POLLHUP | POLLERR)) != 0;
        if ((entries[0].revents & POLLIN) != 0 || (ready == 0 && !hostPresent_)) {
            // Bytes, or a quiet port that no longer hangs up: someone has it open.
            if (!hostPresent_) {
                hostPresent_ = true;
                return PortEvent::HostOpened;
            }
            return PortEvent::Data;
        }
        if (hangUp && hostPresent_) {
            hostPresent_ = false;
            return PortEvent::HostClosed;
        }
        if (hangUp && !stop.sleepFor(constants::kHostPollInterval)) {
            return PortEvent::Stopped;
        }
    }
}

bool PseudoTerminal::dataBefore(std::chrono::steady_clock::time_point until, const StopSignal& stop)
{
    for (;;) {
        // To the nanosecond: at the higher rates an answer is on the line for less than a millisecond.
        const auto left
            = std::chrono::duration_cast<std::chrono::nanoseconds>(until - std::chrono::steady_clock::now());
        if (left <= std::chrono::nanoseconds::zero()) {
            return false;
        }
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        const timespec timeout { static_cast<time_t>(seconds.count()), static_cast<long>((left - seconds).count()) };
        pollfd entries[2] = { { master_, POLLIN, 0 }, { stop.fd(), POLLIN, 0 } };
        const int ready = ::ppoll(entries, 2, &timeout, nullptr);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return ready > 0 && entries[1].revents == 0 && (entries[0].revents & POLLIN) != 0;
    }
}

void PseudoTerminal::read(std::vector<uint8_t>& bytes)
{
    uint8_t chunk[4096];
    for (;;) {
        const ssize_t count = ::read(master_, chunk, sizeof chunk);
        if (count > 0) {
            bytes.insert(bytes.end(), chunk, chunk + count);
        } else if (count == 0 || errno != EINTR) {
            // Drained (EAGAIN) or the host has gone (EIO): wait() tells which.
            return;
        }
    }
}

bool PseudoTerminal::write(const std::vector<uint8_t>& bytes, const StopSignal& stop)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t count = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (count > 0) {
            done += static_cast<size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return false;
        }
        // The host is not reading: wait for room, for it to go, or for a signal.
        pollfd entries[2] = { { master_, POLLOUT, 0 }, { stop.fd(), POLLIN, 0 } };
        if (::poll(entries, 2, -1) < 0 && errno != EINTR) {
            return false;
        }
        if (entries[1].revents != 0 || (entries[0].revents & (POLLHUP | POLLERR)) != 0) {
            return false;
        }
    }
    return true;
}

bool PseudoTerminal::sleepWhileOpen(std::chrono::steady_clock::time_point until, const StopSignal& stop)
{
    for (;;) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            return !stop.requested();
        }
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        const timespec timeout { static_cast<time_t>(seconds.count()),
            static_cast<long>(std::chrono::nanoseconds(left - seconds).count()) };
        // No events asked of the port: only its hang-up wakes the wait.
        pollfd entries[2] = { { master_, 0, 0 }, { stop.fd(), POLLIN, 0 } };
        const int ready = ::ppoll(entries, 2, &timeout, nullptr);
        if (ready > 0 || (ready < 0 && errno != EINTR)) {
            return false;
        }
    }
}

uint32_t PseudoTerminal::hostRate() const
{
    termios2 settings {};
    return ::ioctl(master_, TCGETS2, &settings) == 0 ? settings.c_ospeed : 0;
}

}  // namespace romsim
