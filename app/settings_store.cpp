#include "settings_store.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSaveFile>

#include "api_key_store.h"
#include "settings_file_check.h"
#include "ui_mainwindow.h"

namespace {

Q_LOGGING_CATEGORY(lcSettings, "orvanta.settings")

const QString kPortKey = QStringLiteral("global/comport");
const QString kFileKey = QStringLiteral("global/file");
const QString kSpeedKey = QStringLiteral("global/speed");
const QString kFlashSizeKey = QStringLiteral("global/flashsize");
const QString kFlashModeKey = QStringLiteral("global/flashmode");
const QString kFamilyKey = QStringLiteral("global/mode");
const QString kServerKey = QStringLiteral("global/serv");
const QString kPlainApiKey = QStringLiteral("global/apikey");

// Next to the file, never over an earlier one.
QString setAsideName(const QString& path)
{
    QString name = path + QStringLiteral(".bad");
    for (int n = 1; QFileInfo::exists(name) || QFileInfo(name).isSymLink(); ++n) {
        name = path + QStringLiteral(".bad.") + QString::number(n);
    }
    return name;
}

// False when an unreadable file is still in the way.
bool setAsideIfUnreadable(const QString& path)
{
    if (!QFileInfo::exists(path) || settingsFileReadable(path)) {
        return true;
    }
    const QString badName = setAsideName(path);
    QFile file(path);
    if (file.rename(badName)) {
        qCDebug(lcSettings, "%s could not be read and is kept as %s; the defaults stand in for it",
            qUtf8Printable(path), qUtf8Printable(badName));
        return true;
    }
    qCDebug(lcSettings, "%s could not be read nor set aside (%s); the defaults stand in for it", qUtf8Printable(path),
        qUtf8Printable(file.errorString()));
    return false;
}

// Why QSettings could not write the file: it writes through a QSaveFile, which says
// why where QSettings only reports an access error. Nothing is written here.
QString writeFailure(const QString& path)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return file.errorString();
    }
    file.cancelWriting();
    return QStringLiteral("access error");
}

}  // namespace

bool SavedChoices::operator==(const SavedChoices& other) const
{
    return port == other.port && file == other.file && speed == other.speed && flashSize == other.flashSize
        && flashMode == other.flashMode && family == other.family && server == other.server
        && plainApiKey == other.plainApiKey;
}

SettingsStore::SettingsStore(const QString& path)
    : found(QFileInfo::exists(path))
{
    if (setAsideIfUnreadable(path)) {
        settings.emplace(path, QSettings::IniFormat);
    }
}

QString SettingsStore::readString(const QString& key, const QString& fallback) const
{
    if (!settings) {
        return fallback;
    }
    const QVariant value = settings->value(key, fallback);
    // An unquoted value with commas in it reads back as a list of its parts.
    if (value.type() == QVariant::StringList) {
        return value.toStringList().join(QStringLiteral(", "));
    }
    return value.toString();
}

int SettingsStore::readInt(const QString& key, int fallback) const
{
    return settings ? settings->value(key, fallback).toInt() : fallback;
}

SavedChoices SettingsStore::read() const
{
    const SavedChoices defaults;
    SavedChoices choices;
    choices.port = readString(kPortKey, defaults.port);
    choices.file = readString(kFileKey, defaults.file);
    choices.speed = readInt(kSpeedKey, defaults.speed);
    choices.flashSize = readInt(kFlashSizeKey, defaults.flashSize);
    choices.flashMode = readInt(kFlashModeKey, defaults.flashMode);
    choices.family = readInt(kFamilyKey, defaults.family);
    choices.server = readInt(kServerKey, defaults.server);
    choices.plainApiKey = readString(kPlainApiKey, defaults.plainApiKey);
    return choices;
}

void SettingsStore::write(const SavedChoices& choices, bool dropPlainKey)
{
    if (!settings) {
        return;
    }
    settings->setValue(kSpeedKey, choices.speed);
    settings->setValue(kFlashSizeKey, choices.flashSize);
    settings->setValue(kFlashModeKey, choices.flashMode);
    settings->setValue(kPortKey, choices.port);
    if (dropPlainKey) {
        settings->remove(kPlainApiKey);
    }
    settings->setValue(kFamilyKey, choices.family);
    settings->setValue(kServerKey, choices.server);
    settings->setValue(kFileKey, choices.file);
    sync();
}

void SettingsStore::writeFile(const QString& firmwarePath)
{
    if (settings) {
        settings->setValue(kFileKey, firmwarePath);
        sync();
    }
}

void SettingsStore::sync()
{
    settings->sync();
    if (settings->status() == QSettings::AccessError) {
        qCDebug(lcSettings, "%s could not be written (%s); the choices are lost", qUtf8Printable(settings->fileName()),
            qUtf8Printable(writeFailure(settings->fileName())));
    }
}

void SettingsStore::restorePort(Ui::MainWindow& form) const
{
    QComboBox* port = form.comboBox_3;
    const QString name = read().port;
    int index = port->findText(name, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index < 0) {
        port->addItem(name);
        index = port->count() - 1;
    }
    port->setCurrentIndex(index);
}

void SettingsStore::restoreChoices(Ui::MainWindow& form) const
{
    const SavedChoices choices = read();
    form.lineEdit->setText(choices.file);
    form.comboBox_4->setCurrentIndex(choices.speed);
    form.comboBox->setCurrentIndex(choices.flashSize);
    form.comboBox_2->setCurrentIndex(choices.flashMode);
    form.comboBox_6->setCurrentIndex(choices.family);
    form.checkBox_2->setChecked(choices.server != 0);
}

QString SettingsStore::restoreApiKey(ApiKeyStore& keys) const
{
    if (const std::optional<QString> stored = keys.read()) {
        return *stored;
    }
    return read().plainApiKey;
}

void SettingsStore::save(const Ui::MainWindow& form, ApiKeyStore& keys, const QString& apiKey)
{
    SavedChoices choices;
    choices.speed = form.comboBox_4->currentIndex();
    choices.flashSize = form.comboBox->currentIndex();
    choices.flashMode = form.comboBox_2->currentIndex();
    choices.port = form.comboBox_3->currentText();
    choices.family = form.comboBox_6->currentIndex();
    choices.server = static_cast<int>(form.checkBox_2->checkState());
    choices.file = form.lineEdit->text();
    write(choices, keys.write(apiKey));
}
