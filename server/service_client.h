// The client of the Orvanta firmware service: the user's profile list, the
// server-side build of a profile and the firmware download that ends in a run.
#pragma once

#include <QFile>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>

#include "firmware_family.h"
#include "service_limits.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QNetworkReply;
class QPushButton;
class QWidget;

// The widgets of the main window the client reads and writes.
struct ServiceView {
    QWidget* window;  // parent of the message box and the progress dialog
    QComboBox* family;  // its current text names the family in every request
    QComboBox* profiles;  // refilled with the profile list
    QLabel* status;  // the status line
    QPushButton* flashButton;  // enabled again wherever a command ends without a run
    QLineEdit* firmwareFile;  // receives the name of a downloaded file
};

class ServiceClient : public QObject {
    Q_OBJECT

public:
    // apiKey is asked at every request; launchRun starts a flashing run of the
    // given family (index of the family box) on the file named in the firmware file field.
    ServiceClient(const ServiceView& view, const QUrl& serviceBase, std::function<QString()> apiKey,
        std::function<void(FirmwareFamily family)> launchRun, const ServiceTimeouts& timeouts = ServiceTimeouts(),
        QObject* parent = nullptr);
    ~ServiceClient() override;

    void requestProfiles();
    void requestCompile();
    void downloadFirmware();
    // The window is closing: the profile list and a build are abandoned, a
    // download is cancelled as its dialog's Cancel does, and nothing is sent any more.
    void shutDown();

private:
    // The family a build or download was started for: the family box may change
    // meanwhile, but what is fetched and flashed may not.
    struct FirmwareCommand {
        QString family;  // names the family in the requests and the target file
        FirmwareFamily run = FirmwareFamily::Esp8266;  // the family of the run that follows
    };

    FirmwareCommand commandForShownFamily() const;
    void fetchFirmware();
    QUrl serviceUrl(const QString& path) const;
    QNetworkReply* get(const QUrl& url, bool sendKey, std::chrono::milliseconds timeout);
    void profilesFinished();
    void abandonProfilesRequest();
    void showDefaultProfileOnly();
    void compileFinished();
    std::unique_ptr<QFile> openDownloadFile(const QString& fileName);
    void startDownload(const QUrl& url);
    void downloadReadyRead();
    void downloadCanceled();
    void downloadFinished();
    void failCommand(const char* statusText);

    ServiceView view;
    QString serviceBase;
    std::function<QString()> apiKey;
    std::function<void(FirmwareFamily family)> launchRun;
    ServiceTimeouts timeouts;

    QNetworkAccessManager netManager;
    QNetworkReply* profilesReply = nullptr;
    QNetworkReply* compileReply = nullptr;
    QNetworkReply* downloadReply = nullptr;
    FirmwareCommand command;
    std::unique_ptr<QFile> downloadFile;
    bool downloadAborted = false;
    bool shutDownDone = false;
    QString downloadWriteError;  // why the target file took no more bytes
    QUrl downloadUrl;
};
