#include "pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

// termios2 shows every rate as a number; its header clashes with <termios.h>.
#include <asm/termbits.h>

#include <array>

PtyPair::PtyPair()
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) {
        return;
    }
    std::array<char, 128> name {};
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name.data(), name.size()) != 0) {
        ::close(master);
        return;
    }
    master_ = master;
    slave_path_ = name.data();
}

PtyPair::~PtyPair()
{
    if (master_ >= 0) {
        ::close(master_);
    }
}

bool PtyPair::writeMaster(const std::vector<uint8_t>& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (put <= 0) {
            return false;
        }
        done += static_cast<size_t>(put);
    }
    return true;
}

std::vector<uint8_t> PtyPair::readMaster(size_t count, std::chrono::milliseconds timeout)
{
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + timeout;
    std::vector<uint8_t> bytes;
    while (bytes.size() < count) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd entry { master_, POLLIN, 0 };
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0 || (entry.revents & POLLIN) == 0) {
            break;
        }
        std::array<uint8_t, 256> chunk;
        const ssize_t got = ::read(master_, chunk.data(), std::min(chunk.size(), count - bytes.size()));
        if (got <= 0) {
            break;
        }
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
    }
    return bytes;
}

PtyPair::SlaveSettings PtyPair::slaveSettings() const
{
    // On a master, the terminal ioctls act on the slave's settings.
    termios2 t {};
    SlaveSettings s;
    if (::ioctl(master_, TCGETS2, &t) != 0) {
        return s;
    }
    s.input_rate = t.c_ispeed;
    s.output_rate = t.c_ospeed;
    s.eight_bits = (t.c_cflag & CSIZE) == CS8;
    s.parity = (t.c_cflag & PARENB) != 0;
    s.two_stop_bits = (t.c_cflag & CSTOPB) != 0;
    s.hardware_flow = (t.c_cflag & CRTSCTS) != 0;
    s.software_flow = (t.c_iflag & (IXON | IXOFF)) != 0;
    s.local = (t.c_cflag & CLOCAL) != 0;
    s.hang_up_on_close = (t.c_cflag & HUPCL) != 0;
    s.canonical_or_echo = (t.c_lflag & (ICANON | ECHO | ISIG)) != 0;
    s.output_processing = (t.c_oflag & OPOST) != 0;
    return s;
}
