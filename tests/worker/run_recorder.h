// Starts a flasher on a thread of its own, as the window does, and records its
// signals in order: "st 40", "msg Очистка...", "end".
#pragma once

#include <QObject>
#include <QStringList>
#include <QThread>
#include <QtTest>
#include <memory>

#include "flasher.h"

class RunRecorder : public QObject {
public:
    explicit RunRecorder(std::unique_ptr<flasher> worker)
        : worker_(std::move(worker))
    {
        worker_->moveToThread(&thread_);
        connect(worker_.get(), &flasher::sendst, this, [this](int p) { events << QStringLiteral("st %1").arg(p); });
        connect(worker_.get(), &flasher::sendmsg, this, [this](const QString& m) { events << "msg " + m; });
        connect(worker_.get(), &flasher::sendend, this, [this] { events << QStringLiteral("end"); });
        connect(&thread_, &QThread::started, worker_.get(), &flasher::doWork);
        connect(worker_.get(), &flasher::sendend, &thread_, &QThread::quit);
        thread_.start();
    }

    ~RunRecorder() override
    {
        thread_.quit();
        thread_.wait();
    }

    // Waits for the run's end; false when it did not come in time.
    bool waitForEnd(int timeoutMs = 60000)
    {
        const bool ended = QTest::qWaitFor([this] { return thread_.isFinished(); }, timeoutMs);
        QCoreApplication::processEvents();
        return ended;
    }

    QStringList messages() const { return events.filter(QRegularExpression(QStringLiteral("^msg "))); }
    QStringList progress() const { return events.filter(QRegularExpression(QStringLiteral("^st "))); }

    QStringList events;

private:
    QThread thread_;
    std::unique_ptr<flasher> worker_;
};
