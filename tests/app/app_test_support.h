// Helpers of the app tests: answering the program's modal dialogs, the settings
// file of the working directory and the API key in the secret store.
#pragma once

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <optional>

#include "api_key_store.h"
#include "fake_orvanta_service.h"
#include "mainwindow.h"

// Answers the next modal dialog from inside its event loop: once one is up, the
// handler gets it and must close it.
class ModalAnswer {
public:
    explicit ModalAnswer(std::function<void(QWidget*)> handler)
        : handler(std::move(handler))
    {
        poll.setInterval(5);
        QObject::connect(&poll, &QTimer::timeout, [this] {
            if (QWidget* modal = QApplication::activeModalWidget()) {
                poll.stop();
                answered = true;
                this->handler(modal);
            }
        });
        poll.start();
    }

    bool wasAnswered() const { return answered; }

private:
    std::function<void(QWidget*)> handler;
    QTimer poll;
    bool answered = false;
};

// Answers the API-key dialog: types the key and presses OK, or presses Cancel when
// there is none. seenKey receives what the dialog offered.
inline std::function<void(QWidget*)> apiKeyAnswer(std::optional<QString> typed, QString* seenKey = nullptr)
{
    return [typed, seenKey](QWidget* modal) {
        auto* key = modal->findChild<QLineEdit*>(QStringLiteral("lineEdit"));
        auto* buttons = modal->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
        if (!key || !buttons) {
            modal->close();
            return;
        }
        if (seenKey) {
            *seenKey = key->text();
        }
        if (typed) {
            key->setText(*typed);
        }
        buttons->button(typed ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)->click();
    };
}

// Runs the window's API-key dialog and answers it.
inline void enterApiKey(MainWindow& window, std::optional<QString> typed)
{
    ModalAnswer answer(apiKeyAnswer(std::move(typed)));
    window.config();
}

// The key the API-key dialog offers, which is the window's key; the dialog is cancelled.
inline QString offeredKey(MainWindow& window)
{
    QString seen;
    ModalAnswer answer(apiKeyAnswer(std::nullopt, &seen));
    window.config();
    return seen;
}

// Runs the application's event loop, as main() does, with the action done first
// inside it; the loop's exit code, or 1 when nothing ended it within 60 s.
inline int execAfter(const std::function<void()>& action)
{
    QTimer::singleShot(0, action);
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    watchdog.start(60000);
    return QCoreApplication::exec();
}

// The menu's "Выход" (Ctrl+Q).
inline QAction* exitAction(const MainWindow& window)
{
    return window.menuBar()->actions().value(0)->menu()->actions().value(1);
}

template <typename T> T* widget(const MainWindow& window, const char* name)
{
    return window.findChild<T*>(QLatin1String(name));
}

// A port listing of these names, as from ports without a USB adapter.
inline QList<PortEntry> portsNamed(const QStringList& names)
{
    QList<PortEntry> ports;
    for (const QString& name : names) {
        ports.append({ name, QString() });
    }
    return ports;
}

inline QStringList comboItems(const QComboBox* box)
{
    QStringList items;
    for (int i = 0; i < box->count(); ++i) {
        items << box->itemText(i);
    }
    return items;
}

inline const QString kSettingsFile = QStringLiteral("options.ini");

inline void writeSettingsFile(const QByteArray& content)
{
    QFile file(kSettingsFile);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(content);
}

inline QByteArray settingsFileBytes()
{
    QFile file(kSettingsFile);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline QVariant savedValue(const QString& key)
{
    return QSettings(kSettingsFile, QSettings::IniFormat).value(key);
}

// The tests read, write and clear the program's entry in the secret store: only
// ever in a keyring of their own, as scripts/with-keyring.sh (run by CTest) or the
// test itself sets up, never in the user's.
inline bool keyringIsPrivate()
{
    return qEnvironmentVariableIsSet("ORVANTA_PRIVATE_KEYRING");
}

inline QString storedKey()
{
    if (!keyringIsPrivate()) {
        return QString();
    }
    return ApiKeyStore().read().value_or(QString());
}

inline bool setStoredKey(const QString& key)
{
    if (!keyringIsPrivate()) {
        qWarning("not in a keyring of the test's own: run it through ctest");
        return false;
    }
    ApiKeyStore keys;
    keys.read();
    return keys.write(key);
}

// What each window test starts from: a scratch working directory, a stand-in for
// the service, and no key in the secret store. Windows opened here talk to the
// stand-in and offer the bench's ports, whatever ports the machine has.
class WindowTestBench {
public:
    bool setUp()
    {
        workDir = std::make_unique<QTemporaryDir>();
        if (!QDir::setCurrent(workDir->path())) {
            return false;
        }
        service = std::make_unique<FakeOrvantaService>();
        return setStoredKey(QString());
    }

    void tearDown()
    {
        QDir::setCurrent(QDir::tempPath());
        service.reset();
        workDir.reset();
    }

    std::unique_ptr<MainWindow> openWindow() const
    {
        return std::make_unique<MainWindow>(service->baseUrl(), [this] { return portsNamed(presentPorts); });
    }

    const QStringList presentPorts { QStringLiteral("ttyUSB0"), QStringLiteral("ttyACM1") };

    std::unique_ptr<QTemporaryDir> workDir;
    std::unique_ptr<FakeOrvantaService> service;
};
