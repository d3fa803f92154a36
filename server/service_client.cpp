#include "service_client.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPushButton>
#include <cstdio>
#include <utility>

#include "progressdialog.h"
#include "service_limits.h"
#include "service_replies.h"

namespace {

Q_LOGGING_CATEGORY(lcService, "orvanta.service")

// The client speaks for the main window: its texts belong to the window's context.
const char* const kDefaultProfile = QT_TRANSLATE_NOOP("MainWindow", "По умолчанию");
const char* const kLatestProfile = QT_TRANSLATE_NOOP("MainWindow", "Последняя");
const char* const kProfilesFailed = QT_TRANSLATE_NOOP("MainWindow", "Ошибка загрузки профилей");
const char* const kKeyRejected = QT_TRANSLATE_NOOP("MainWindow", "Не верный API KEY");
const char* const kBuilding = QT_TRANSLATE_NOOP("MainWindow", "Сборка прошивки на сервере...");
const char* const kBuildFailed = QT_TRANSLATE_NOOP("MainWindow", "Ошибка, возможно сборка не поддерживается");
const char* const kCompileFailed = QT_TRANSLATE_NOOP("MainWindow", "Ошибка компиляции");
const char* const kDownloadCanceled = QT_TRANSLATE_NOOP("MainWindow", "Загрузка отменена");
const char* const kDownloadFailed = QT_TRANSLATE_NOOP("MainWindow", "Ошибка загрузки файла");
const char* const kDownloadTooShort = QT_TRANSLATE_NOOP("MainWindow", "Ошибка доступа к файлу");
const char* const kSaveErrorTitle = QT_TRANSLATE_NOOP("MainWindow", "Error");
const char* const kSaveErrorText = QT_TRANSLATE_NOOP("MainWindow", "Unable to save the file %1: %2.");

const QByteArray kAuthHeader = QByteArrayLiteral("X-Auth-Token");
const QString kDefaultFirmwarePath = QStringLiteral("/p/main/download/2/");
const QString kDownloadSuffix = QStringLiteral("_temp.bin");

QString windowText(const char* text)
{
    return QCoreApplication::translate("MainWindow", text);
}

// Why a request failed. The client aborts no request it still waits for, so a
// cancelled one is Qt's time-out.
QString failureReason(const QNetworkReply& reply)
{
    return reply.error() == QNetworkReply::OperationCanceledError ? QStringLiteral("no answer in time")
                                                                  : reply.errorString();
}

}  // namespace

ServiceClient::ServiceClient(const ServiceView& view, const QUrl& serviceBase, std::function<QString()> apiKey,
    std::function<void(FirmwareFamily family)> launchRun, const ServiceTimeouts& timeouts, QObject* parent)
    : QObject(parent)
    , view(view)
    , serviceBase(serviceBase.toString(QUrl::StripTrailingSlash))
    , apiKey(std::move(apiKey))
    , launchRun(std::move(launchRun))
    , timeouts(timeouts)
{
}

ServiceClient::~ServiceClient()
{
    // Replies still in flight go down with netManager; none may call back into a half-destroyed client.
    for (QNetworkReply* reply : netManager.findChildren<QNetworkReply*>()) {
        reply->disconnect(this);
    }
}

QUrl ServiceClient::serviceUrl(const QString& path) const
{
    return QUrl::fromUserInput(serviceBase + path);
}

QNetworkReply* ServiceClient::get(const QUrl& url, bool sendKey, std::chrono::milliseconds timeout)
{
    QNetworkRequest request(url);
    request.setTransferTimeout(static_cast<int>(timeout.count()));
    if (sendKey) {
        request.setRawHeader(kAuthHeader, apiKey().toUtf8());
    }
    return netManager.get(request);
}

void ServiceClient::failCommand(const char* statusText)
{
    view.status->setText(windowText(statusText));
    view.flashButton->setEnabled(true);
}

void ServiceClient::shutDown()
{
    shutDownDone = true;
    abandonProfilesRequest();
    if (QNetworkReply* build = std::exchange(compileReply, nullptr)) {
        build->disconnect(this);
        build->abort();
        build->deleteLater();
    }
    downloadCanceled();
}

void ServiceClient::requestProfiles()
{
    if (shutDownDone) {
        return;
    }
    abandonProfilesRequest();
    view.profiles->clear();
    if (apiKey().isEmpty()) {
        showDefaultProfileOnly();
        return;
    }
    QNetworkReply* reply
        = get(serviceUrl(QStringLiteral("/api/app/profiles/") + view.family->currentText()), true, timeouts.profiles);
    profilesReply = reply;
    // A superseded request may still finish: only the latest one fills the box.
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        if (reply == profilesReply) {
            profilesFinished();
        }
    });
}

void ServiceClient::abandonProfilesRequest()
{
    if (QNetworkReply* superseded = std::exchange(profilesReply, nullptr)) {
        superseded->abort();
        superseded->deleteLater();
    }
}

void ServiceClient::showDefaultProfileOnly()
{
    view.profiles->addItem(windowText(kDefaultProfile));
    view.profiles->setCurrentIndex(0);
}

void ServiceClient::profilesFinished()
{
    QNetworkReply* reply = std::exchange(profilesReply, nullptr);
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
        qCDebug(lcService, "profile list: %s", qUtf8Printable(failureReason(*reply)));
        view.status->setText(windowText(kProfilesFailed));
        return;
    }
    const ProfileListReply list = parseProfileList(reply->readAll(), view.family->currentText());
    if (list.keyRejected) {
        view.status->setText(windowText(kKeyRejected));
        showDefaultProfileOnly();
        return;
    }
    view.profiles->addItem(windowText(kLatestProfile));
    view.profiles->setCurrentIndex(0);
    view.profiles->addItems(list.profiles);
}

ServiceClient::FirmwareCommand ServiceClient::commandForShownFamily() const
{
    return FirmwareCommand { view.family->currentText(), family_from_index(view.family->currentIndex()) };
}

void ServiceClient::requestCompile()
{
    if (shutDownDone) {
        return;
    }
    command = commandForShownFamily();
    view.status->setText(windowText(kBuilding));
    const QString profileIdText = view.profiles->currentText().section(QLatin1Char(':'), 0, 0);
    compileReply
        = get(serviceUrl(QStringLiteral("/api/") + command.family + QStringLiteral("/compile/") + profileIdText), true,
            timeouts.build);
    connect(compileReply, &QNetworkReply::finished, this, &ServiceClient::compileFinished);
}

void ServiceClient::compileFinished()
{
    QNetworkReply* reply = std::exchange(compileReply, nullptr);
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
        qCDebug(lcService, "build: %s", qUtf8Printable(failureReason(*reply)));
        failCommand(kBuildFailed);
        return;
    }
    const QByteArray body = reply->readAll();
    const QByteArray text = bodyText(body);
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    if (!buildSucceeded(body)) {
        failCommand(kCompileFailed);
        return;
    }
    fetchFirmware();
}

void ServiceClient::downloadFirmware()
{
    if (shutDownDone) {
        return;
    }
    command = commandForShownFamily();
    fetchFirmware();
}

void ServiceClient::fetchFirmware()
{
    const QString path = apiKey().isEmpty() ? kDefaultFirmwarePath
                                            : QStringLiteral("/api/") + command.family + QStringLiteral("/latest");
    const QUrl url = serviceUrl(path);
    const QString fileName = command.family + kDownloadSuffix;
    if (QFile::exists(fileName)) {
        QFile::remove(fileName);
    }
    downloadFile = openDownloadFile(fileName);
    if (!downloadFile) {
        view.flashButton->setEnabled(true);
        return;
    }
    startDownload(url);
}

std::unique_ptr<QFile> ServiceClient::openDownloadFile(const QString& fileName)
{
    auto file = std::make_unique<QFile>(fileName);
    // Unbuffered, so a failing write shows at once and not at close.
    if (file->open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        return file;
    }
    QMessageBox::information(view.window, windowText(kSaveErrorTitle),
        windowText(kSaveErrorText).arg(QDir::toNativeSeparators(fileName), file->errorString()));
    return nullptr;
}

void ServiceClient::startDownload(const QUrl& url)
{
    downloadUrl = url;
    downloadAborted = false;
    downloadWriteError.clear();
    QNetworkReply* reply = get(downloadUrl, !apiKey().isEmpty(), timeouts.download);
    reply->setReadBufferSize(kDownloadReadBuffer);
    downloadReply = reply;
    connect(reply, &QNetworkReply::finished, this, &ServiceClient::downloadFinished);
    connect(reply, &QNetworkReply::readyRead, this, &ServiceClient::downloadReadyRead);

    auto* dialog = new ProgressDialog(view.window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Tied to this download's reply: a dialog left over from an earlier download cancels nothing.
    connect(dialog, &QProgressDialog::canceled, reply, [this] { downloadCanceled(); });
    connect(reply, &QNetworkReply::downloadProgress, dialog, &ProgressDialog::networkReplyProgress);
    connect(reply, &QNetworkReply::finished, dialog, &QWidget::hide);
    dialog->show();
}

void ServiceClient::downloadReadyRead()
{
    if (!downloadFile) {
        return;
    }
    const QByteArray chunk = downloadReply->readAll();
    // A failed write (a full disk) ends the download like a broken connection.
    if (downloadFile->write(chunk) != chunk.size()) {
        downloadWriteError = downloadFile->errorString();
        downloadReply->abort();
    }
}

void ServiceClient::downloadCanceled()
{
    // The download may have finished already, and a run may be under way.
    if (!downloadReply) {
        return;
    }
    downloadAborted = true;
    downloadReply->abort();
    view.status->setText(windowText(kDownloadCanceled));
    view.flashButton->setEnabled(true);
}

void ServiceClient::downloadFinished()
{
    QString fileName;
    if (downloadFile) {
        fileName = downloadFile->fileName();
        downloadFile->close();
        downloadFile.reset();
    }
    QNetworkReply* reply = std::exchange(downloadReply, nullptr);
    reply->deleteLater();
    if (downloadAborted) {
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        qCDebug(lcService, "download: %s",
            qUtf8Printable(downloadWriteError.isEmpty() ? failureReason(*reply) : downloadWriteError));
        QFile::remove(QFileInfo(fileName).absoluteFilePath());
        failCommand(kDownloadFailed);
        return;
    }
    const qint64 size = QFileInfo(fileName).size();
    if (size < kMinimumFirmwareBytes) {
        qCDebug(lcService, "size %d\n", static_cast<int>(size));
        failCommand(kDownloadTooShort);
        return;
    }
    view.firmwareFile->setText(fileName);
    launchRun(command.run);
}
