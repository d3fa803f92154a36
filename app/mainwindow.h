// The flasher's one window: the user's choices, the flash button and the status line.
#pragma once

#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>

#include "api_key_store.h"
#include "flasher.h"
#include "flasher_thread.h"
#include "port_box.h"
#include "service_client.h"

// The serial ports the system has now, each with what is behind it.
QList<PortEntry> systemPorts();
using PortListing = std::function<QList<PortEntry>()>;

namespace Ui {
class MainWindow;
}

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    // serviceBase: where the Orvanta service answers (serviceBaseUrl() in the
    // program, a stand-in in tests); listPorts: what the port box offers, read
    // at the start and each time its list opens (the system's ports in the
    // program, a list of the test's own in tests).
    explicit MainWindow(const QUrl& serviceBase, PortListing listPorts = systemPorts, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Where runs get their port's back-end; tests wrap the system's to see the
    // modem lines, which a pseudo-terminal does not have.
    void setSerialBackendFactory(flasher::BackendFactory factory) { backendFactory = std::move(factory); }

public slots:
    void start();
    void recvst(int percent);
    void recvmsg(QString text);
    // A failed run's cause and hint (Russian) and diagnostic lines (English).
    void recvfail(QString cause, QString hint, QString diagnostics);
    void selfile();
    void endflash();
    void config();
    void quit();
    void about();

protected:
    void closeEvent(QCloseEvent* event) override;

private slots:
    void on_comboBox_6_currentIndexChanged(int index);

private:
    // The window goes: a download is cancelled, a run asked to stop and waited
    // for (the module reset, the port closed), and nothing starts from now on.
    void beginClosing();
    void refreshPorts();
    void fillSpeedList();
    void disableUnsupportedFamily();
    // A run of the family (index of the family box) on the current choices.
    void launchflash(FirmwareFamily family);
    void requestProfiles();
    void downloadFirmware();
    void requestCompile();

    std::unique_ptr<Ui::MainWindow> ui;
    std::unique_ptr<ServiceClient> service;
    QUrl serviceBase;
    PortListing listPorts;
    QString apiKey;
    ApiKeyStore apiKeyStore;
    flasher::BackendFactory backendFactory = serial::make_system_backend;
    // The last run, kept until the next launch or the close so the window can
    // always reach the worker to stop it; released only once its thread has ended.
    std::unique_ptr<FlasherThread> run;
    bool closing = false;
};
