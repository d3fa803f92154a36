// The flasher's one window: the user's choices, the flash button and the status line.
#pragma once

#include <QMainWindow>
#include <QString>
#include <QUrl>
#include <memory>

#include "api_key_store.h"
#include "service_client.h"

namespace Ui {
class MainWindow;
}

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    // serviceBase: where the Orvanta service answers (serviceBaseUrl() in the
    // program, a stand-in in tests).
    explicit MainWindow(const QUrl& serviceBase, QWidget* parent = nullptr);
    ~MainWindow() override;

public slots:
    void start();
    void recvst(int percent);
    void recvmsg(QString text);
    void selfile();
    void endflash();
    void config();
    void quit();
    void about();

private slots:
    void on_comboBox_6_currentIndexChanged(int index);

private:
    void fillPortList();
    void fillSpeedList();
    void disableUnsupportedFamily();
    // A run of the family (index of the family box) on the current choices.
    void launchflash(int family);
    void requestProfiles();
    void downloadFirmware();
    void requestCompile();

    std::unique_ptr<Ui::MainWindow> ui;
    std::unique_ptr<ServiceClient> service;
    QUrl serviceBase;
    QString apiKey;
    ApiKeyStore apiKeyStore;
};
