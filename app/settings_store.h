// The user's choices kept between runs in "options.ini" in the working directory,
// group "global". The API key is kept by ApiKeyStore; the file only ever loses it.
#pragma once

#include <QSettings>
#include <QString>

class ApiKeyStore;

namespace Ui {
class MainWindow;
}

// One read or write of the file: the object opens it and closes it when it goes.
// Nothing reports errors: an unreadable file yields the defaults, an unwritable one
// loses the choices.
class SettingsStore {
public:
    SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // A first start has no file yet.
    static bool exists();
    // The firmware file choice, written at once and alone.
    static void saveFile(const QString& path);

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
    QString readString(const QString& key, const QString& fallback) const;
    int readInt(const QString& key, int fallback) const;

    QSettings settings;
};
