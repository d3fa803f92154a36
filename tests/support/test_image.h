// Image files for whole-run tests.
#pragma once

#include <QByteArray>
#include <QString>

// Distinct, reproducible bytes starting with the image magic 0xE9, whose header
// flash fields (bytes 2 and 3) are 0x00, so that a patch of them shows.
QByteArray imageBytes(int size, quint32 seed);

// What a module's flash should hold after a run, starting from its old contents:
// a ROM erases whole 4 KiB sectors, and the ESP8266's ROM at least two for any
// flash begin, so a one-sector image there takes the next sector with it.
class ExpectedFlash {
public:
    static constexpr int kSectorSize = 4096;

    ExpectedFlash(const QByteArray& old, bool esp8266Rom);

    void erase(int address, int size);
    // Erases the image's sectors, then writes it.
    void write(int address, const QByteArray& image);
    // "0x9000" for the first sector where flash differs from what is expected, or empty.
    QString firstDifference(const QByteArray& flash) const;

private:
    QByteArray bytes_;
    bool esp8266Rom_;
};
