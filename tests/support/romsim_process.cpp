#include "romsim_process.h"

#include <QDeadlineTimer>
#include <QFile>

namespace {

// The simulator's --chip name.
const char* chipName(RomSimProcess::Chip chip)
{
    static const char* const kNames[] = { "esp8266", "esp32", "esp32s2", "esp32s3", "esp32c3", "esp32c6" };
    return kNames[static_cast<int>(chip)];
}

}  // namespace

RomSimProcess::RomSimProcess(Chip chip, const QStringList& extraArguments)
{
    arguments_ << "--chip" << chipName(chip) << "--link" << pathOf("tty") << "--image-out" << pathOf("flash.bin")
               << "--log-out" << pathOf("commands.log") << extraArguments;
}

RomSimProcess::~RomSimProcess()
{
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(kExitTimeoutMs);
    }
}

bool RomSimProcess::start()
{
    const QString program = qEnvironmentVariable("ORVANTA_ROMSIM");
    if (program.isEmpty()) {
        error_ = "ORVANTA_ROMSIM is not set";
        return false;
    }
    if (!directory_.isValid()) {
        error_ = "cannot create a temporary directory: " + directory_.errorString();
        return false;
    }
    // Into a file, not a pipe: nobody may read it while a test runs, and a full
    // pipe would stall the simulator (--verbose writes a line per request).
    process_.setStandardErrorFile(pathOf("stderr.txt"));
    process_.start(program, arguments_);
    if (!process_.waitForStarted(kReadyTimeoutMs)) {
        error_ = "cannot start " + program + ": " + process_.errorString();
        return false;
    }
    started_ = true;
    const QDeadlineTimer deadline(kReadyTimeoutMs);
    while (!process_.canReadLine()) {
        if (deadline.hasExpired() || !process_.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
            error_ = "the simulator did not get ready: " + standardError();
            return false;
        }
    }
    const QString line = QString::fromUtf8(process_.readLine()).trimmed();
    if (!line.startsWith("ready ")) {
        error_ = "unexpected first line from the simulator: " + line;
        return false;
    }
    linkPath_ = line.mid(6);
    return true;
}

QString RomSimProcess::linkPath() const
{
    return linkPath_;
}

void RomSimProcess::vanish()
{
    process_.kill();
    process_.waitForFinished(kExitTimeoutMs);
}

bool RomSimProcess::finish(int timeoutMs)
{
    if (!started_) {
        return false;
    }
    const bool byItself = process_.state() == QProcess::NotRunning || process_.waitForFinished(timeoutMs);
    if (!byItself) {
        process_.terminate();
        if (!process_.waitForFinished(kExitTimeoutMs)) {
            process_.kill();
            process_.waitForFinished(kExitTimeoutMs);
        }
    }
    return byItself && process_.exitStatus() == QProcess::NormalExit && process_.exitCode() == 0;
}

QByteArray RomSimProcess::flashImage() const
{
    QFile file(pathOf("flash.bin"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList RomSimProcess::commandLog() const
{
    QFile file(pathOf("commands.log"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return {};
    }
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

QString RomSimProcess::errorString() const
{
    return error_;
}

QString RomSimProcess::standardError() const
{
    QFile file(pathOf("stderr.txt"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QString RomSimProcess::pathOf(const QString& name) const
{
    return directory_.filePath(name);
}
