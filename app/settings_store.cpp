#include "settings_store.h"

#include <QFileInfo>
#include <optional>

#include "api_key_store.h"
#include "ui_mainwindow.h"

namespace {

const QString kFileName = QStringLiteral("options.ini");

const QString kPortKey = QStringLiteral("global/comport");
const QString kFileKey = QStringLiteral("global/file");
const QString kSpeedKey = QStringLiteral("global/speed");
const QString kFlashSizeKey = QStringLiteral("global/flashsize");
const QString kFlashModeKey = QStringLiteral("global/flashmode");
const QString kFamilyKey = QStringLiteral("global/mode");
const QString kServerKey = QStringLiteral("global/serv");
const QString kPlainApiKey = QStringLiteral("global/apikey");

const QString kDefaultFile = QStringLiteral("esp8266.bin");
constexpr int kDefaultSpeedIndex = 4;  // 115200

}  // namespace

SettingsStore::SettingsStore()
    : settings(kFileName, QSettings::IniFormat)
{
}

bool SettingsStore::exists()
{
    return QFileInfo::exists(kFileName);
}

void SettingsStore::saveFile(const QString& path)
{
    QSettings(kFileName, QSettings::IniFormat).setValue(kFileKey, path);
}

QString SettingsStore::readString(const QString& key, const QString& fallback) const
{
    const QVariant value = settings.value(key, fallback);
    // An unquoted value with commas in it reads back as a list of its parts.
    if (value.type() == QVariant::StringList) {
        return value.toStringList().join(QStringLiteral(", "));
    }
    return value.toString();
}

int SettingsStore::readInt(const QString& key, int fallback) const
{
    return settings.value(key, fallback).toInt();
}

void SettingsStore::restorePort(Ui::MainWindow& form) const
{
    QComboBox* port = form.comboBox_3;
    const QString name = readString(kPortKey, QString());
    int index = port->findText(name, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index < 0) {
        port->addItem(name);
        index = port->count() - 1;
    }
    port->setCurrentIndex(index);
}

void SettingsStore::restoreChoices(Ui::MainWindow& form) const
{
    form.lineEdit->setText(readString(kFileKey, kDefaultFile));
    form.comboBox_4->setCurrentIndex(readInt(kSpeedKey, kDefaultSpeedIndex));
    form.comboBox->setCurrentIndex(readInt(kFlashSizeKey, 0));
    form.comboBox_2->setCurrentIndex(readInt(kFlashModeKey, 0));
    form.comboBox_6->setCurrentIndex(readInt(kFamilyKey, 0));
    form.checkBox_2->setChecked(readInt(kServerKey, 0) != 0);
}

QString SettingsStore::restoreApiKey(ApiKeyStore& keys) const
{
    if (const std::optional<QString> stored = keys.read()) {
        return *stored;
    }
    return readString(kPlainApiKey, QString());
}

void SettingsStore::save(const Ui::MainWindow& form, ApiKeyStore& keys, const QString& apiKey)
{
    settings.setValue(kSpeedKey, form.comboBox_4->currentIndex());
    settings.setValue(kFlashSizeKey, form.comboBox->currentIndex());
    settings.setValue(kFlashModeKey, form.comboBox_2->currentIndex());
    settings.setValue(kPortKey, form.comboBox_3->currentText());
    if (keys.write(apiKey)) {
        settings.remove(kPlainApiKey);
    }
    settings.setValue(kFamilyKey, form.comboBox_6->currentIndex());
    settings.setValue(kServerKey, static_cast<int>(form.checkBox_2->checkState()));
    settings.setValue(kFileKey, form.lineEdit->text());
    settings.sync();
}
