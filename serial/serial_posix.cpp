// The serial backend of Linux and macOS: termios on a tty device, poll() for the
// total read and write time-outs.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#ifdef __linux__
// termios2 takes any rate through BOTHER. Its header clashes with <termios.h>,
// so this file speaks to the tty through ioctl() alone on Linux.
#include <asm/termbits.h>
#else
#include <termios.h>
#ifdef __APPLE__
#include <IOKit/serial/ioss.h>
#endif
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "serial_port.h"

namespace serial {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Milliseconds left until deadline, rounded up so a wait never ends early; 0 once past.
int remaining_ms(steady_clock::time_point deadline)
{
    const auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
    return left > milliseconds::zero() ? static_cast<int>(left.count()) : 0;
}

// Why a read or write ended when the line reports a hang-up rather than an
// error number: the device went away (unplugged) or its other end closed.
constexpr const char* kHungUp = "the device hung up";

// Waits until fd is ready for events or the deadline passes; the revents, 0 on time-out.
short wait_for(int fd, short events, steady_clock::time_point deadline)
{
    pollfd entry { fd, events, 0 };
    for (;;) {
        const int ready = ::poll(&entry, 1, remaining_ms(deadline));
        if (ready >= 0) {
            return ready == 0 ? 0 : entry.revents;
        }
        if (errno != EINTR) {
            return POLLERR;
        }
    }
}

#ifdef __linux__
bool apply_raw_8n1(int fd, uint32_t rate)
{
    termios2 settings {};
    if (::ioctl(fd, TCGETS2, &settings) != 0) {
        return false;
    }
    settings.c_iflag &= ~static_cast<tcflag_t>(
        IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL | CBAUD | (CBAUD << IBSHIFT));
    settings.c_cflag |= CS8 | CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
    settings.c_ispeed = rate;
    settings.c_ospeed = rate;
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    return ::ioctl(fd, TCSETS2, &settings) == 0;
}

void wait_until_sent(int fd)
{
    ::ioctl(fd, TCSBRK, 1);  // what tcdrain() does
}

void discard_buffers(int fd)
{
    ::ioctl(fd, TCFLSH, TCIOFLUSH);  // what tcflush(fd, TCIOFLUSH) does
}
#else
bool apply_raw_8n1(int fd, uint32_t rate)
{
    termios settings {};
    if (::tcgetattr(fd, &settings) != 0) {
        return false;
    }
    ::cfmakeraw(&settings);
    settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
    settings.c_cflag |= CS8 | CREAD | CLOCAL;
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    ::cfsetspeed(&settings, rate);
    if (::tcsetattr(fd, TCSANOW, &settings) == 0) {
        return true;
    }
#ifdef IOSSIOSPEED
    // The driver refuses a rate termios does not know: apply the rest at 9600,
    // then the real rate through the IOKit call that takes any value.
    ::cfsetspeed(&settings, B9600);
    if (::tcsetattr(fd, TCSANOW, &settings) != 0) {
        return false;
    }
    speed_t speed = rate;
    return ::ioctl(fd, IOSSIOSPEED, &speed) == 0;
#else
    return false;
#endif
}

void wait_until_sent(int fd)
{
    ::tcdrain(fd);
}

void discard_buffers(int fd)
{
    ::tcflush(fd, TCIOFLUSH);
}
#endif

// Pseudo-terminals have no modem lines and refuse these with EINVAL or ENOTTY;
// a module never sits behind one, so the refusal is ignored.
void change_modem_lines(int fd, unsigned long request, int lines)
{
    ::ioctl(fd, request, &lines);
}

class PosixBackend final : public SerialBackend {
public:
    ~PosixBackend() override { close_device(); }

    bool open_device(const std::string& name) override
    {
        close_device();
        if (name.empty()) {
            return fail(ENOENT);
        }
        const std::string path = name.find('/') == std::string::npos ? "/dev/" + name : name;
        // Non-blocking so the open does not wait for carrier; it stays so, since
        // every transfer waits in poll() and a blocking write could outlast its time-out.
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            return fail(errno);
        }
        // TIOCEXCL keeps other programs out, but not root; the lock keeps out
        // everyone who asks for it, this program included. Locked first so a
        // refused open never leaves the holder's tty marked exclusive. A lock
        // held elsewhere reads as the port being busy, which is what it means.
        int refusal = 0;
        if (!::isatty(fd)) {
            refusal = ENOTTY;
        } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            refusal = errno == EWOULDBLOCK ? EBUSY : errno;
        } else if (::ioctl(fd, TIOCEXCL) != 0) {
            refusal = errno;
        }
        if (refusal != 0) {
            ::close(fd);
            return fail(refusal);
        }
        fd_ = fd;
        return true;
    }

    bool apply_line_settings(uint32_t rate) override
    {
        if (fd_ < 0) {
            return fail(EBADF);
        }
        if (!apply_raw_8n1(fd_, rate)) {
            return fail(errno);
        }
        change_modem_lines(fd_, TIOCMBIC, TIOCM_DTR | TIOCM_RTS);
        return true;
    }

    bool apply_timeouts(int ms) override
    {
        timeout_ = milliseconds(ms);
        return fd_ >= 0;
    }

    int read_some(uint8_t* buffer, int n, int limit_ms) override
    {
        if (fd_ < 0) {
            return -1;
        }
        const milliseconds total = limit_ms >= 0 ? std::min(timeout_, milliseconds(limit_ms)) : timeout_;
        const auto deadline = steady_clock::now() + total;
        int count = 0;
        bool failed = false;
        // Bytes already there are taken without a poll first: an answer arrives
        // whole and is read a byte at a time, so this halves its system calls.
        short ready = POLLIN;
        while (count < n) {
            const ssize_t got = (ready & POLLIN) != 0 ? ::read(fd_, buffer + count, static_cast<size_t>(n - count)) : 0;
            if (got > 0) {
                count += static_cast<int>(got);
                continue;
            }
            // A readable tty may still have nothing to give; only a hang-up or
            // a real error ends the read early.
            const bool soft
                = got == 0 ? (ready & (POLLHUP | POLLERR | POLLNVAL)) == 0 : errno == EAGAIN || errno == EINTR;
            if (!soft) {
                failed = true;
                if (got < 0) {
                    fail(errno);
                } else {
                    last_error_ = kHungUp;
                }
                break;
            }
            ready = wait_for(fd_, POLLIN, deadline);
            if (ready == 0) {
                break;
            }
        }
        return count == 0 && failed ? -1 : count;
    }

    int write_some(const uint8_t* buffer, int n) override
    {
        if (fd_ < 0) {
            return 0;
        }
        const auto deadline = steady_clock::now() + timeout_;
        int count = 0;
        bool failed = false;
        while (count < n) {
            const short ready = wait_for(fd_, POLLOUT, deadline);
            if (ready == 0) {
                break;
            }
            // On a hang-up the write itself says why (EIO when the device is gone).
            const ssize_t put = ::write(fd_, buffer + count, static_cast<size_t>(n - count));
            if (put > 0) {
                count += static_cast<int>(put);
            } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
                fail(errno);
                failed = true;
                break;
            } else if ((ready & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                last_error_ = kHungUp;
                failed = true;
                break;
            }
        }
        return count == 0 && failed ? -1 : count;
    }

    void drain_output() override
    {
        if (fd_ >= 0) {
            wait_until_sent(fd_);
        }
    }

    // A line error does not stop a tty: the bad byte is passed on or dropped and
    // I/O goes on, so unlike Windows there is no error state to clear.
    void clear_errors() override { }

    void purge() override
    {
        if (fd_ >= 0) {
            discard_buffers(fd_);
        }
    }

    void set_dtr(bool on) override { set_line(TIOCM_DTR, on); }
    void set_rts(bool on) override { set_line(TIOCM_RTS, on); }

    void close_device() override
    {
        if (fd_ < 0) {
            return;
        }
        // Another process may still hold the tty open; leave it shareable again.
        ::ioctl(fd_, TIOCNXCL);
        ::close(fd_);
        fd_ = -1;
    }

    void sleep_for(milliseconds duration) override { std::this_thread::sleep_for(duration); }

    std::string last_error() const override { return last_error_; }

    // A tty whose USB device went, or a pseudo-terminal whose other side
    // closed, reports a hang-up.
    bool device_gone() override
    {
        if (fd_ < 0) {
            return false;
        }
        pollfd entry { fd_, POLLIN, 0 };
        return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    }

private:
    bool fail(int error)
    {
        last_error_ = std::strerror(error);
        return false;
    }

    void set_line(int line, bool on)
    {
        if (fd_ >= 0) {
            change_modem_lines(fd_, on ? TIOCMBIS : TIOCMBIC, line);
        }
    }

    int fd_ = -1;
    milliseconds timeout_ { 0 };
    std::string last_error_;
};

}  // namespace

std::unique_ptr<SerialBackend> make_system_backend()
{
    return std::make_unique<PosixBackend>();
}

}  // namespace serial
