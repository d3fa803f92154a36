#include "test_image.h"

QByteArray imageBytes(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = seed * 2654435761u + 1;
    for (int i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = static_cast<char>(state >> 16);
    }
    if (size >= 4) {
        bytes[0] = static_cast<char>(0xE9);
        bytes[2] = 0x00;
        bytes[3] = 0x00;
    }
    return bytes;
}

ExpectedFlash::ExpectedFlash(const QByteArray& old, bool esp8266Rom)
    : bytes_(old)
    , esp8266Rom_(esp8266Rom)
{
}

void ExpectedFlash::erase(int address, int size)
{
    const int first = address / kSectorSize;
    int sectors = (address + size + kSectorSize - 1) / kSectorSize - first;
    if (esp8266Rom_ && sectors == 1) {
        sectors = 2;
    }
    bytes_.replace(first * kSectorSize, sectors * kSectorSize, QByteArray(sectors * kSectorSize, '\xFF'));
}

void ExpectedFlash::write(int address, const QByteArray& image)
{
    erase(address, image.size());
    bytes_.replace(address, image.size(), image);
}

QString ExpectedFlash::firstDifference(const QByteArray& flash) const
{
    if (flash.size() != bytes_.size()) {
        return QString("flash of %1 bytes, %2 expected").arg(flash.size()).arg(bytes_.size());
    }
    for (int at = 0; at < flash.size(); at += kSectorSize) {
        if (flash.mid(at, kSectorSize) != bytes_.mid(at, kSectorSize)) {
            return QString("0x%1").arg(at, 0, 16);
        }
    }
    return {};
}
