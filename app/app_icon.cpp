#include "app_icon.h"

#include <QDir>
#include <QFileInfo>

// The resources live in a static library: nothing would pull them into the
// executable unless they are registered by hand. Outside any namespace, as the
// macro declares the registration function where it stands.
static bool registerIconResources()
{
    Q_INIT_RESOURCE(icons);
    return true;
}

QIcon applicationIcon()
{
    static const bool registered = registerIconResources();
    Q_UNUSED(registered);
    QIcon icon;
    // One PNG per size; QIcon reads each one's size from the file.
    for (const QFileInfo& file : QDir(QStringLiteral(":/icons")).entryInfoList(QDir::Files)) {
        icon.addFile(file.filePath());
    }
    return icon;
}
