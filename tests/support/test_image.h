// Image files for whole-run tests.
#pragma once

#include <QByteArray>

// Distinct, reproducible bytes starting with the image magic 0xE9, whose header
// flash fields (bytes 2 and 3) are 0x00, so that a patch of them shows.
QByteArray imageBytes(int size, quint32 seed);
