// The line settings go through termios2 (exact rates), whose kernel header
// cannot be combined with <termios.h>.
#include "host_line.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <QDeadlineTimer>

HostLine::HostLine(const QString& path, quint32 rate)
{
    fd_ = ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ >= 0 && !setRate(rate)) {
        close();
    }
}

HostLine::~HostLine()
{
    close();
}

bool HostLine::setRate(quint32 rate)
{
    termios2 settings {};
    if (::ioctl(fd_, TCGETS2, &settings) != 0) {
        return false;
    }
    settings.c_iflag = 0;
    settings.c_oflag = 0;
    settings.c_lflag = 0;
    settings.c_cflag = CS8 | CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
    settings.c_ispeed = settings.c_ospeed = rate;
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    return ::ioctl(fd_, TCSETS2, &settings) == 0;
}

void HostLine::close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool HostLine::send(const QByteArray& bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t count = ::write(fd_, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (count <= 0) {
            return false;
        }
        done += count;
    }
    return true;
}

bool HostLine::sendRequest(quint8 opcode, const QByteArray& data, quint32 checksum, int sizeField)
{
    const int size = sizeField < 0 ? data.size() : sizeField;
    QByteArray packet;
    packet.append(char(0x00)).append(char(opcode)).append(char(size & 0xFF)).append(char(size >> 8));
    packet.append(le32(checksum)).append(data);
    return send(slipFrame(packet));
}

QByteArray HostLine::receive(int frames, int timeoutMs)
{
    return readUntil(
        [frames](const QByteArray& raw) { return frames >= 0 && raw.count(char(0xC0)) >= 2 * frames; }, timeoutMs);
}

QByteArray HostLine::readFor(int timeoutMs)
{
    return receive(-1, timeoutMs);
}

QByteArray HostLine::readBytes(int count, int timeoutMs)
{
    return readUntil([count](const QByteArray& raw) { return raw.size() >= count; }, timeoutMs);
}

QByteArray HostLine::readUntil(const std::function<bool(const QByteArray&)>& enough, int timeoutMs)
{
    QByteArray raw;
    const QDeadlineTimer deadline(timeoutMs);
    while (!enough(raw) && !deadline.hasExpired()) {
        pollfd entry { fd_, POLLIN, 0 };
        if (::poll(&entry, 1, static_cast<int>(deadline.remainingTime())) <= 0) {
            break;
        }
        char chunk[4096];
        const ssize_t count = ::read(fd_, chunk, sizeof chunk);
        if (count <= 0) {
            break;
        }
        raw.append(chunk, static_cast<int>(count));
    }
    return raw;
}

QByteArray slipFrame(const QByteArray& packet)
{
    QByteArray frame(1, char(0xC0));
    for (char byte : packet) {
        if (byte == char(0xC0)) {
            frame.append("\xDB\xDC", 2);
        } else if (byte == char(0xDB)) {
            frame.append("\xDB\xDD", 2);
        } else {
            frame.append(byte);
        }
    }
    return frame.append(char(0xC0));
}

QList<QByteArray> slipFrames(const QByteArray& raw)
{
    QList<QByteArray> frames;
    for (const QByteArray& piece : raw.split(char(0xC0))) {
        if (piece.isEmpty()) {
            continue;
        }
        QByteArray frame;
        for (int i = 0; i < piece.size(); ++i) {
            const bool escape = piece[i] == char(0xDB) && i + 1 < piece.size();
            if (escape && piece[i + 1] == char(0xDC)) {
                frame.append(char(0xC0));
                ++i;
            } else if (escape && piece[i + 1] == char(0xDD)) {
                frame.append(char(0xDB));
                ++i;
            } else {
                frame.append(piece[i]);
            }
        }
        frames.append(frame);
    }
    return frames;
}

QByteArray le32(quint32 value)
{
    QByteArray bytes;
    for (int shift = 0; shift < 32; shift += 8) {
        bytes.append(char((value >> shift) & 0xFF));
    }
    return bytes;
}

quint32 readLe32(const QByteArray& bytes, int at)
{
    quint32 value = 0;
    for (int i = 3; i >= 0; --i) {
        value = value << 8 | quint8(bytes.at(at + i));
    }
    return value;
}
