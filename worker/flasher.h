// One flashing run, carried out on a thread of its own: the window moves a new
// flasher to a new QThread and starts it; doWork then runs the whole exchange
// with the module and reports only through the three signals.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <cstdint>
#include <string>

#include "flash_params.h"
#include "flashing_sequence.h"

class flasher : public QObject {
    Q_OBJECT

public:
    flasher(const QString& flashSize, const QByteArray& flashMode, const QByteArray& filePath,
        const QByteArray& portName, uint32_t baud, bool erase, uint8_t family);

signals:
    void sendst(int);
    void sendmsg(QString);
    void sendend();

public slots:
    void doWork();

private:
    std::string port_name;
    FlashParameters flash_parameters;
    RunParameters run;
};
