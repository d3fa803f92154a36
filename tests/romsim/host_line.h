// The host's end of the simulator's line in plain POSIX calls: a raw port at a
// chosen rate, SLIP-framed requests out, SLIP frames back. Written apart from
// loader/ so that the simulator is checked against neither of the two.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <functional>

class HostLine {
public:
    static constexpr quint32 kDefaultRate = 115200;

    explicit HostLine(const QString& path, quint32 rate = kDefaultRate);
    ~HostLine();
    HostLine(const HostLine&) = delete;
    HostLine& operator=(const HostLine&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    bool setRate(quint32 rate);
    void close();

    bool send(const QByteArray& bytes);
    // A request packet in one frame; sizeField < 0 puts the true data length there.
    bool sendRequest(quint8 opcode, const QByteArray& data, quint32 checksum = 0, int sizeField = -1);
    // Everything read until `frames` frames are complete or the time is up.
    QByteArray receive(int frames, int timeoutMs);
    // Everything read until the time is up.
    QByteArray readFor(int timeoutMs);
    // Everything read until at least count bytes arrived or the time is up.
    QByteArray readBytes(int count, int timeoutMs);

private:
    QByteArray readUntil(const std::function<bool(const QByteArray&)>& enough, int timeoutMs);

    int fd_ = -1;
};

QByteArray slipFrame(const QByteArray& packet);
// The unescaped contents between delimiters, empty ones left out.
QList<QByteArray> slipFrames(const QByteArray& raw);
QByteArray le32(quint32 value);
quint32 readLe32(const QByteArray& bytes, int at);
