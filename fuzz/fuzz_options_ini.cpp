// options.ini as the program may find it: whatever the file holds, the settings
// store reads it without stopping, and what it read is what a write and a second
// read give back.
#include <QFile>
#include <QTemporaryDir>
#include <QtGlobal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "settings_store.h"

namespace {

// A new name for every input: QSettings keeps what it read of a file by name, and
// a file rewritten within the same millisecond can look unchanged to it.
QString freshPath()
{
    static const QTemporaryDir dir;
    static unsigned long count = 0;
    return dir.filePath(QStringLiteral("options-%1.ini").arg(++count));
}

void dropMessage(QtMsgType, const QMessageLogContext&, const QString&) { }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The line about a file set aside would come with every such input.
    qInstallMessageHandler(dropMessage);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString path = freshPath();
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)
        || file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size)) != static_cast<qint64>(size)) {
        std::abort();
    }
    file.close();

    SavedChoices expected = SettingsStore(path).read();
    // The key in the clear leaves the file at some ends of the program, not at others.
    const bool dropPlainKey = size % 2 == 1;
    SettingsStore(path).write(expected, dropPlainKey);
    if (dropPlainKey) {
        expected.plainApiKey.clear();
    }
    if (!(SettingsStore(path).read() == expected)) {
        std::abort();
    }
    QFile::remove(path);
    QFile::remove(path + QStringLiteral(".bad"));
    return 0;
}
