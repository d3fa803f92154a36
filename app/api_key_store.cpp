#include "api_key_store.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QTimer>
#include <memory>
#include <qt5keychain/keychain.h>

#include "app_timing.h"

namespace {

Q_LOGGING_CATEGORY(lcKeyStore, "orvanta.keystore")

const QString kService = QStringLiteral("Orvanta Flasher");
const QString kEntry = QStringLiteral("apiKey");

// A job on the program's one entry; the caller owns it until it has answered.
template <typename Job> std::unique_ptr<Job> entryJob()
{
    auto job = std::make_unique<Job>(kService);
    job->setAutoDelete(false);
    job->setKey(kEntry);
    return job;
}

// Runs the job and waits for its answer, at most kSecretStoreTimeout, taking no user
// input meanwhile. A job that has not answered by then deletes itself whenever it
// finishes, or goes with the application, and the store counts as unreachable.
template <typename Job> bool finishInTime(std::unique_ptr<Job>& job)
{
    bool finished = false;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(job.get(), &QKeychain::Job::finished, &loop, [&finished, &loop] {
        finished = true;
        loop.quit();
    });
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    deadline.start(app_timing::kSecretStoreTimeout);
    job->start();
    if (!finished) {
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    if (!finished) {
        qCDebug(lcKeyStore, "secret store: no answer in time");
        Job* abandoned = job.release();
        abandoned->setAutoDelete(true);
        abandoned->setParent(QCoreApplication::instance());
    }
    return finished;
}

bool succeeded(const QKeychain::Job& job, bool missingIsSuccess)
{
    if (job.error() == QKeychain::NoError || (missingIsSuccess && job.error() == QKeychain::EntryNotFound)) {
        return true;
    }
    qCDebug(lcKeyStore, "secret store: %s", qUtf8Printable(job.errorString()));
    return false;
}

}  // namespace

std::optional<QString> ApiKeyStore::read()
{
    auto job = entryJob<QKeychain::ReadPasswordJob>();
    if (!finishInTime(job) || !succeeded(*job, true)) {
        return std::nullopt;
    }
    held = job->error() == QKeychain::NoError ? job->textData() : QString();
    if (held->isEmpty()) {
        return std::nullopt;
    }
    return held;
}

bool ApiKeyStore::write(const QString& key)
{
    if (held == key) {
        return true;
    }
    if (!held && key.isEmpty()) {
        return false;
    }
    bool accepted = false;
    if (key.isEmpty()) {
        auto job = entryJob<QKeychain::DeletePasswordJob>();
        accepted = finishInTime(job) && succeeded(*job, true);
    } else {
        auto job = entryJob<QKeychain::WritePasswordJob>();
        job->setTextData(key);
        accepted = finishInTime(job) && succeeded(*job, false);
    }
    if (accepted) {
        held = key;
    }
    return accepted;
}
