// One flashing run, carried out on a thread of its own: the window moves a new
// flasher to a new QThread and starts it; doWork then runs the whole exchange
// with the module and reports only through the three signals.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

#include "firmware_family.h"
#include "flash_run.h"

class flasher : public QObject {
    Q_OBJECT

public:
    // Makes the port's back-end for the run: the system's, or in tests one that
    // also records what a pseudo-terminal cannot show.
    using BackendFactory = std::function<std::unique_ptr<serial::SerialBackend>()>;

    flasher(const QString& flashSize, const QByteArray& flashMode, const QByteArray& filePath,
        const QByteArray& portName, uint32_t baud, bool erase, FirmwareFamily family,
        BackendFactory backend = serial::make_system_backend);

    // Asks a running doWork to end at the next block or wait; callable from any
    // thread. The run still resets the module and closes the port before sendend().
    void requestStop() { stop.request(); }

signals:
    void sendst(int);
    void sendmsg(QString);
    void sendend();
    // A run that failed (not one stopped), before sendend(): the cause and what
    // to do, in Russian, and the run's English diagnostic lines.
    void sendfail(QString cause, QString hint, QString diagnostics);

public slots:
    void doWork();

private:
    RunOptions run;
    BackendFactory backend;
    loader::StopRequest stop;
};
