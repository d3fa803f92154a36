// Runs the ROM bootloader simulator (orvanta-romsim, found through the
// ORVANTA_ROMSIM environment variable) for one test: its port is linked into a
// temporary directory, and its flash image and command log are written there
// when it ends.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class RomSimProcess {
public:
    enum class Chip { Esp8266, Esp32, Esp32S2, Esp32S3, Esp32C3, Esp32C6 };

    // How long the simulator may take to get ready, and to end once the host has
    // closed its port or it was told to stop.
    static constexpr int kReadyTimeoutMs = 10000;
    static constexpr int kExitTimeoutMs = 10000;

    // extraArguments are further options, e.g. faults: {"--sync-from", "3"}.
    explicit RomSimProcess(Chip chip, const QStringList& extraArguments = {});
    ~RomSimProcess();
    RomSimProcess(const RomSimProcess&) = delete;
    RomSimProcess& operator=(const RomSimProcess&) = delete;

    // Starts the simulator and waits for its "ready" line; false (see
    // errorString()) when it does not get ready.
    bool start();
    // The path a host opens as its serial port.
    QString linkPath() const;

    // Waits for the simulator to end by itself, as it does once the host has
    // closed the port; stops it (it still writes its results) when it does not
    // end in time. true when it ended by itself with exit status 0.
    bool finish(int timeoutMs = kExitTimeoutMs);

    // Kills the simulator: its pseudo-terminal goes away under the host, as an
    // unplugged USB adapter's port does.
    void vanish();

    // Results, once finished: the whole flash and one line per request received.
    QByteArray flashImage() const;
    QStringList commandLog() const;
    // What went wrong in start(), and what the simulator printed to stderr.
    QString errorString() const;
    QString standardError() const;

private:
    QString pathOf(const QString& name) const;

    QTemporaryDir directory_;
    QProcess process_;
    QStringList arguments_;
    QString linkPath_;
    QString error_;
    bool started_ = false;
};
