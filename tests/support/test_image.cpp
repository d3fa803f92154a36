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
