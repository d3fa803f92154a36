// The flasher's one window: the user's choices, the flash button and the status line.
#pragma once

#include <QMainWindow>
#include <QString>
#include <memory>

namespace Ui {
class MainWindow;
}

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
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
    void launchflash();
    void requestProfiles();
    void downloadFirmware();
    void requestCompile();

    std::unique_ptr<Ui::MainWindow> ui;
    QString apiKey;
};
