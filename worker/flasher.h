// One flashing run, carried out on a thread of its own: the window moves a new
// flasher to a new QThread and starts it; doWork then runs the whole exchange
// with the module and reports only through the three signals.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <cstdint>

#include "firmware_family.h"
#include "flash_run.h"

class flasher : public QObject {
    Q_OBJECT

public:
    flasher(const QString& flashSize, const QByteArray& flashMode, const QByteArray& filePath,
        const QByteArray& portName, uint32_t baud, bool erase, FirmwareFamily family);

    // Asks a running doWork to end at the next block or wait; callable from any
    // thread. The run still resets the module and closes the port before sendend().
    void requestStop() { stop.request(); }

signals:
    void sendst(int);
    void sendmsg(QString);
    void sendend();

public slots:
    void doWork();

private:
    RunOptions run;
    loader::StopRequest stop;
};
