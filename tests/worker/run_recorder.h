// Starts a flasher on a thread of its own, as the window does, and records its
// signals in order: "st 40", "msg Очистка...", "end".
#pragma once

#include <QObject>
#include <QStringList>
#include <QtTest>
#include <memory>

#include "flasher_thread.h"

class RunRecorder : public QObject {
public:
    explicit RunRecorder(std::unique_ptr<flasher> worker)
        : run_(std::move(worker))
    {
        connect(run_.worker(), &flasher::sendst, this, [this](int p) { events << QStringLiteral("st %1").arg(p); });
        connect(run_.worker(), &flasher::sendmsg, this, [this](const QString& m) { events << "msg " + m; });
        connect(run_.worker(), &flasher::sendend, this, [this] { events << QStringLiteral("end"); });
        run_.start();
    }

    // Waits for the run's end; false when it did not come in time.
    bool waitForEnd(int timeoutMs = 60000)
    {
        const bool ended = QTest::qWaitFor([this] { return run_.isFinished(); }, timeoutMs);
        QCoreApplication::processEvents();
        return ended;
    }

    QStringList messages() const { return events.filter(QRegularExpression(QStringLiteral("^msg "))); }
    QStringList progress() const { return events.filter(QRegularExpression(QStringLiteral("^st "))); }

    QStringList events;

private:
    FlasherThread run_;
};
