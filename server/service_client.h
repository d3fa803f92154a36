// The client of the Orvanta firmware service: the user's profile list, the
// server-side build of a profile and the firmware download that ends in a run.
#pragma once

#include <QFile>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>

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
    // apiKey is asked at every request; launchRun starts a flashing run on the
    // file named in the firmware file field.
    ServiceClient(const ServiceView& view, const QUrl& serviceBase, std::function<QString()> apiKey,
        std::function<void()> launchRun, QObject* parent = nullptr);
    ~ServiceClient() override;

    void requestProfiles();
    void requestCompile();
    void downloadFirmware();

private:
    QUrl serviceUrl(const QString& path) const;
    QNetworkReply* get(const QUrl& url, bool sendKey);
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
    std::function<void()> launchRun;

    QNetworkAccessManager netManager;
    QNetworkReply* profilesReply = nullptr;
    QNetworkReply* compileReply = nullptr;
    QNetworkReply* downloadReply = nullptr;
    std::unique_ptr<QFile> downloadFile;
    bool downloadAborted = false;
    QUrl downloadUrl;
};
