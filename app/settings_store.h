// The user's choices kept between runs in an INI file, group "global" ("options.ini"
// in the working directory). The API key is kept by ApiKeyStore; the file only ever loses it.
#pragma once

#include <QSettings>
#include <QString>
#include <optional>

class ApiKeyStore;

namespace Ui {
class MainWindow;
}

// The program's settings file, in its working directory.
inline const QString kSettingsFileName = QStringLiteral("options.ini");

// What the file holds, with the defaults of a first start.
struct SavedChoices {
    QString port;
    QString file = QStringLiteral("esp8266.bin");
    int speed = 4;  // 115200
    int flashSize = 0;
    int flashMode = 0;
    int family = 0;
    int server = 0;  // check state: 0 or 2
    QString plainApiKey;  // left in the clear by older versions

    bool operator==(const SavedChoices& other) const;
};

// One read or write of the file: the object opens it and closes it when it goes.
// Nothing reports errors to the user: an unreadable file yields the defaults, an
// unwritable one loses the choices with a debug line that says why. A file QSettings
// must not read (see settingsFileReadable()) is first renamed to "<name>.bad" (or
// .bad.1, .bad.2, ... beside an earlier one) with one debug line, so the choices
// start from the defaults and the next write makes a good file; if it cannot be
// renamed, it is neither read nor written.
class SettingsStore {
public:
    explicit SettingsStore(const QString& path);
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // False on a first start, when there was no file; one set aside still counts.
    bool foundFile() const { return found; }

    SavedChoices read() const;
    // Every choice; the plain API key leaves the file when dropPlainKey.
    void write(const SavedChoices& choices, bool dropPlainKey);
    // The firmware file choice, written at once and alone.
    void writeFile(const QString& firmwarePath);

    // Needs the ports present already listed.
    void restorePort(Ui::MainWindow& form) const;
    // File, speed, flash size, flash mode, family and the server switch, in this
    // order; needs the speed list filled. Setting the family runs its handler.
    void restoreChoices(Ui::MainWindow& form) const;
    // From the secret store, else from the plain entry an older version wrote.
    QString restoreApiKey(ApiKeyStore& keys) const;
    // Writes every choice and the key; the plain key leaves the file only once the
    // secret store holds the key.
    void save(const Ui::MainWindow& form, ApiKeyStore& keys, const QString& apiKey);

private:
    // Writes what was set; a file that cannot be written costs a debug line.
    void sync();
    QString readString(const QString& key, const QString& fallback) const;
    int readInt(const QString& key, int fallback) const;

    bool found;
    // Unset when the file could neither be read nor set aside.
    std::optional<QSettings> settings;
};
