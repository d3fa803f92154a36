// Whether QSettings can be let loose on a settings file at all: Qt trusts what it
// decodes from an INI file more than a file written by anybody deserves.
#pragma once

#include <QString>

// False for a file holding a value QSettings would decode with QDataStream (it may
// throw, overflow the stack or crash on one), and for a file far larger than the
// program ever writes.
bool settingsFileReadable(const QString& path);
