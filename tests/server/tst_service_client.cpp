// The service client against a stand-in service on 127.0.0.1: profile list,
// server-side build, firmware download with its progress dialog.
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTimer>
#include <QtTest>
#include <csignal>
#include <memory>
#include <optional>
#include <sys/resource.h>
#include <unistd.h>

#include "fake_orvanta_service.h"
#include "progressdialog.h"
#include "service_client.h"

using Answer = FakeOrvantaService::Answer;
Q_DECLARE_METATYPE(Answer)

namespace {

const QString kKey = QStringLiteral("ключ-42");
const QString kIdleStatus = QStringLiteral("Flasher for ESP8266/ESP32 Orvanta");
const QString kDefaultItem = QStringLiteral("По умолчанию");
const QString kLatestItem = QStringLiteral("Последняя");
const QString kBuilding = QStringLiteral("Сборка прошивки на сервере...");
constexpr int kLongWaitMs = 30000;

// The widgets of the main window the client works on, and the runs it launches.
struct ClientFixture {
    explicit ClientFixture(const QUrl& serviceBase, const ServiceTimeouts& timeouts = ServiceTimeouts())
        : family(new QComboBox(&window))
        , profiles(new QComboBox(&window))
        , status(new QLabel(kIdleStatus, &window))
        , flashButton(new QPushButton(&window))
        , firmwareFile(new QLineEdit(QStringLiteral("esp8266.bin"), &window))
        , apiKey(kKey)
        , client(
              ServiceView { &window, family, profiles, status, flashButton, firmwareFile }, serviceBase,
              [this] { return apiKey; },
              [this](FirmwareFamily run) {
                  launchedFiles.append(firmwareFile->text());
                  launchedFamilies.append(static_cast<int>(run));
              },
              timeouts)
    {
        family->addItems({ "esp8266", "esp8266rtos", "esp32", "nrf24le1" });
        flashButton->setEnabled(false);  // as the start command leaves it
    }

    QStringList profileItems() const
    {
        QStringList items;
        for (int i = 0; i < profiles->count(); ++i) {
            items.append(profiles->itemText(i));
        }
        return items;
    }

    // A command has ended either with a launched run or with the button usable again.
    bool ended() const { return flashButton->isEnabled() || !launchedFiles.isEmpty(); }

    QWidget window;
    QComboBox* family;
    QComboBox* profiles;
    QLabel* status;
    QPushButton* flashButton;
    QLineEdit* firmwareFile;
    QString apiKey;
    QStringList launchedFiles;
    QList<int> launchedFamilies;
    ServiceClient client;
};

QByteArray image(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(i * 7 + 3);
    }
    return bytes;
}

QByteArray fileContents(const QString& name)
{
    QFile file(name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

Answer pausedAnswer(const QByteArray& body, int pauseAfter)
{
    Answer answer = Answer::ok(body);
    answer.pauseAfter = pauseAfter;
    return answer;
}

Answer heldAnswer(Answer answer)
{
    answer.held = true;
    return answer;
}

// Ends a check that nothing more happens: a profile list asked for now through
// the client comes back only after whatever the service sent before it, and
// goes out after whatever the client sent before it.
bool profilesComeBack(ClientFixture& fixture, FakeOrvantaService& service)
{
    const QByteArray family = fixture.family->currentText().toUtf8();
    service.setAnswer(
        "/api/app/profiles/" + family, Answer::ok("{\"" + family + "\":[{\"id\":99,\"name\":\"Barrier\"}]}"));
    fixture.client.requestProfiles();
    return QTest::qWaitFor([&fixture] { return fixture.profileItems().contains("99:Barrier"); }, kLongWaitMs);
}

// Sends standard output to a file while it lives.
class StdoutCapture {
public:
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    StdoutCapture()
    {
        file.open();
        std::fflush(stdout);
        saved = ::dup(STDOUT_FILENO);
        ::dup2(file.handle(), STDOUT_FILENO);
    }
    ~StdoutCapture()
    {
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
    }
    QByteArray text()
    {
        std::fflush(stdout);
        return fileContents(file.fileName());
    }

private:
    QTemporaryFile file;
    int saved = -1;
};

// Lowers the size a file of this process may grow to, as a full disk would.
class FileSizeLimit {
public:
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &saved);
        rlimit limit = saved;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previousHandler);
    }

private:
    rlimit saved {};
    void (*previousHandler)(int) = nullptr;
};

}  // namespace

class TestServiceClient : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void profilesWithoutKeySendNothing();
    void profilesRequestCarriesKey();
    void profileList_data();
    void profileList();
    void onlyLatestProfileRequestActs_data();
    void onlyLatestProfileRequestActs();

    void buildRequestPath_data();
    void buildRequestPath();
    void buildOutcome_data();
    void buildOutcome();

    void downloadAddress_data();
    void downloadAddress();
    void downloadSize_data();
    void downloadSize();
    void failedDownloadDeletesFile_data();
    void failedDownloadDeletesFile();
    void staleFileDeletedFirst();
    void cancelKeepsPartialFile_data();
    void cancelKeepsPartialFile();
    void cancelAfterEndDoesNothing();
    void unwritableTarget();
    void familyChangeKeepsTheCommand_data();
    void familyChangeKeepsTheCommand();
    void silentServiceTimesOut_data();
    void silentServiceTimesOut();
    void progressDialogFollowsDownload();
    void progressDialogForm();
    void closingWhileBusy();

private:
    std::unique_ptr<QTemporaryDir> workDir;
    QString previousDir;
    std::unique_ptr<FakeOrvantaService> service;
    std::unique_ptr<ClientFixture> fixture;
};

void TestServiceClient::init()
{
    previousDir = QDir::currentPath();
    workDir = std::make_unique<QTemporaryDir>();
    QVERIFY(workDir->isValid());
    QVERIFY(QDir::setCurrent(workDir->path()));
    service = std::make_unique<FakeOrvantaService>();
    service->setApiKey(kKey.toUtf8());
    fixture = std::make_unique<ClientFixture>(service->baseUrl());
}

void TestServiceClient::cleanup()
{
    fixture.reset();
    service.reset();
    QDir::setCurrent(previousDir);
    workDir.reset();
}

void TestServiceClient::profilesWithoutKeySendNothing()
{
    fixture->apiKey.clear();
    fixture->client.requestProfiles();
    QCOMPARE(fixture->profileItems(), QStringList { kDefaultItem });
    QCOMPARE(fixture->profiles->currentIndex(), 0);

    // The request made with a key afterwards is the only one the service sees.
    service->setAnswer("/api/app/profiles/esp8266", Answer::ok("{}"));
    fixture->apiKey = kKey;
    fixture->client.requestProfiles();
    QTRY_COMPARE(fixture->profileItems(), QStringList { kLatestItem });
    QCOMPARE(service->requestedPaths(), QList<QByteArray> { "/api/app/profiles/esp8266" });
}

void TestServiceClient::profilesRequestCarriesKey()
{
    fixture->family->setCurrentText("esp8266rtos");
    fixture->client.requestProfiles();
    QCOMPARE(fixture->profiles->count(), 0);  // nothing to choose while waiting
    QTRY_COMPARE(service->requests().size(), 1);
    const FakeOrvantaService::Request& request = service->requests().first();
    QCOMPARE(request.method, QByteArray("GET"));
    QCOMPARE(request.path, QByteArray("/api/app/profiles/esp8266rtos"));
    QCOMPARE(request.headerValues("X-Auth-Token"), QList<QByteArray> { kKey.toUtf8() });
}

void TestServiceClient::profileList_data()
{
    QTest::addColumn<QString>("family");
    QTest::addColumn<QString>("key");
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<QString>("status");

    const QString keyRejected = QStringLiteral("Не верный API KEY");
    const QString failed = QStringLiteral("Ошибка загрузки профилей");

    QTest::newRow("profiles of the family in reply order")
        << "esp32" << kKey
        << Answer::ok(
               R"({"esp8266":[{"id":1,"name":"Other"}],"esp32":[{"id":17,"name":"Office"},{"id":3,"name":"Home"}]})")
        << QStringList { kLatestItem, "17:Office", "3:Home" } << kIdleStatus;
    QTest::newRow("members for another family only")
        << "esp32" << kKey << Answer::ok(R"({"esp8266":[{"id":1,"name":"Other"}]})") << QStringList { kLatestItem }
        << kIdleStatus;
    QTest::newRow("ids and names as they come")
        << "esp8266" << kKey
        << Answer::ok(u8R"({"esp8266":[{"name":"Beta"},{"id":12,"name":"Office"},{"id":"7","name":"String id"},)"
                      u8R"({"id":12.5,"name":"Fraction"},{"id":-4,"name":"Negative"},{"id":1e3,"name":"Exponent"},)"
                      u8R"({"id":3000000000,"name":"Beyond int"},{"id":5,"name":"a:b:c"},)"
                      u8R"({"id":6,"name":"say \"hi\""},{"id":8,"name":"Офис №1"},{"id":9},{"id":10,"name":42},)"
                      u8R"("not an object",null,{"id":true,"name":"Bool"}]})")
        << QStringList { kLatestItem, "0:Beta", "12:Office", "0:String id", "0:Fraction", "-4:Negative",
               "1000:Exponent", "3000000000:Beyond int", "5:a:b:c", "6:say \"hi\"", u8"8:Офис №1",
               "9:", "10:", "0:", "0:", "0:Bool" }
        << kIdleStatus;
    QTest::newRow("family member repeated")
        << "esp8266" << kKey
        << Answer::ok(R"({"esp8266":[{"id":1,"name":"First"}],"esp8266":[{"id":2,"name":"Last"}]})")
        << QStringList { kLatestItem, "2:Last" } << kIdleStatus;
    QTest::newRow("family member not an array") << "esp8266" << kKey << Answer::ok(R"({"esp8266":{"id":1,"name":"x"}})")
                                                << QStringList { kLatestItem } << kIdleStatus;
    QTest::newRow("body not JSON") << "esp8266" << kKey << Answer::ok("<html>busy</html>")
                                   << QStringList { kLatestItem } << kIdleStatus;
    QTest::newRow("JSON array at the top") << "esp8266" << kKey << Answer::ok(R"([{"esp8266":[{"id":1,"name":"x"}]}])")
                                           << QStringList { kLatestItem } << kIdleStatus;
    QTest::newRow("empty body") << "esp8266" << kKey << Answer::ok("") << QStringList { kLatestItem } << kIdleStatus;

    QStringList many { kLatestItem };
    QByteArray manyBody = R"({"esp8266":[)";
    for (int id = 1; id <= 20000; ++id) {
        manyBody += (id > 1 ? "," : "") + QByteArray(R"({"id":)") + QByteArray::number(id) + R"(,"name":"P)"
            + QByteArray::number(id) + "\"}";
        many.append(QStringLiteral("%1:P%1").arg(id));
    }
    QTest::newRow("huge list") << "esp8266" << kKey << Answer::ok(manyBody + "]}") << many << kIdleStatus;

    QTest::newRow("key rejected") << "esp8266" << QStringLiteral("wrong key") << Answer::ok("{}")
                                  << QStringList { kDefaultItem } << keyRejected;
    QTest::newRow("rejection inside a longer body")
        << "esp8266" << kKey << Answer::ok(R"({"errors":["Invalid API key"],"esp8266":[{"id":1,"name":"x"}]})")
        << QStringList { kDefaultItem } << keyRejected;
    QTest::newRow("rejection after a zero byte")
        << "esp8266" << kKey << Answer::ok(QByteArray("{}\0[\"Invalid API key\"]", 22)) << QStringList { kLatestItem }
        << kIdleStatus;
    QTest::newRow("rejection in other letter case")
        << "esp8266" << kKey << Answer::ok(R"(["invalid API key"])") << QStringList { kLatestItem } << kIdleStatus;

    QTest::newRow("error status") << "esp8266" << kKey << Answer::withStatus(500, R"({"esp8266":[]})") << QStringList {}
                                  << failed;
    QTest::newRow("connection closed at once")
        << "esp8266" << kKey << Answer::of(Answer::Kind::CloseAtOnce) << QStringList {} << failed;
    Answer cut = Answer::ok(R"({"esp8266":[{"id":1,"name":"Office"}]})");
    cut.cutAfter = 10;
    QTest::newRow("connection cut in the body") << "esp8266" << kKey << cut << QStringList {} << failed;
}

void TestServiceClient::profileList()
{
    QFETCH(QString, family);
    QFETCH(QString, key);
    QFETCH(Answer, answer);
    QFETCH(QStringList, items);
    QFETCH(QString, status);

    fixture->family->setCurrentText(family);
    fixture->apiKey = key;
    service->setAnswer("/api/app/profiles/" + family.toUtf8(), answer);
    fixture->client.requestProfiles();
    QTRY_VERIFY_WITH_TIMEOUT(fixture->profiles->count() > 0 || fixture->status->text() != kIdleStatus, kLongWaitMs);
    QCOMPARE(fixture->profileItems(), items);
    QCOMPARE(fixture->profiles->currentIndex(), items.isEmpty() ? -1 : 0);
    QCOMPARE(fixture->status->text(), status);
}

void TestServiceClient::onlyLatestProfileRequestActs_data()
{
    QTest::addColumn<Answer>("earlierAnswer");

    // The earlier answer, or its end, comes after the later one has filled the box.
    const QByteArray old = R"({"esp8266":[{"id":1,"name":"Old"}]})";
    QTest::newRow("earlier answer in full, late") << heldAnswer(Answer::ok(old));
    QTest::newRow("earlier answer still arriving") << pausedAnswer(old, 5);
    QTest::newRow("earlier request failing late") << heldAnswer(Answer::of(Answer::Kind::CloseAtOnce));
    QTest::newRow("earlier request never answered") << Answer::of(Answer::Kind::Silent);
}

void TestServiceClient::onlyLatestProfileRequestActs()
{
    QFETCH(Answer, earlierAnswer);

    service->setAnswer("/api/app/profiles/esp8266", earlierAnswer);
    service->setAnswer("/api/app/profiles/esp32", Answer::ok(R"({"esp32":[{"id":2,"name":"New"}]})"));
    fixture->client.requestProfiles();
    QTRY_COMPARE(service->requests().size(), 1);
    fixture->family->setCurrentText("esp32");
    fixture->client.requestProfiles();
    QTRY_COMPARE(fixture->profileItems(), (QStringList { kLatestItem, "2:New" }));

    service->resumePaused();
    // A download through the same client ends after whatever was sent before it,
    // and touches neither the profile box nor the status line.
    service->setAnswer("/api/esp32/latest", Answer::ok(image(100)));
    fixture->client.downloadFirmware();
    QTRY_VERIFY_WITH_TIMEOUT(fixture->ended(), kLongWaitMs);
    QCOMPARE(fixture->launchedFiles, QStringList { "esp32_temp.bin" });
    QCOMPARE(fixture->profileItems(), (QStringList { kLatestItem, "2:New" }));
    QCOMPARE(fixture->status->text(), kIdleStatus);
}

void TestServiceClient::buildRequestPath_data()
{
    QTest::addColumn<QString>("family");
    QTest::addColumn<QString>("profile");
    QTest::addColumn<QByteArray>("path");

    QTest::newRow("plain name") << "esp8266"
                                << "17:Office" << QByteArray("/api/esp8266/compile/17");
    QTest::newRow("colons in the name") << "esp8266"
                                        << "17:Off:ice:" << QByteArray("/api/esp8266/compile/17");
    QTest::newRow("non-ASCII name") << "esp32" << u8"8:Офис" << QByteArray("/api/esp32/compile/8");
    QTest::newRow("negative id") << "esp8266rtos"
                                 << "-4:Negative" << QByteArray("/api/esp8266rtos/compile/-4");
    QTest::newRow("id 0") << "esp8266"
                          << "0:Beta" << QByteArray("/api/esp8266/compile/0");
}

void TestServiceClient::buildRequestPath()
{
    QFETCH(QString, family);
    QFETCH(QString, profile);
    QFETCH(QByteArray, path);

    fixture->family->setCurrentText(family);
    fixture->profiles->addItems({ kLatestItem, profile });
    fixture->profiles->setCurrentIndex(1);
    service->setAnswer(path, Answer::of(Answer::Kind::Silent));
    fixture->client.requestCompile();
    QCOMPARE(fixture->status->text(), kBuilding);
    QTRY_COMPARE(service->requestedPaths(), QList<QByteArray> { path });
    QCOMPARE(service->requests().first().headerValues("X-Auth-Token"), QList<QByteArray> { kKey.toUtf8() });
}

void TestServiceClient::buildOutcome_data()
{
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<bool>("downloads");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QByteArray>("printed");
    QTest::addColumn<QString>("diagnostic");  // the debug line of a failed request

    const QString compileFailed = QStringLiteral("Ошибка компиляции");
    const QString unsupported = QStringLiteral("Ошибка, возможно сборка не поддерживается");

    QTest::newRow("build done") << Answer::ok("{\"result\":\"done\"}") << true << kBuilding
                                << QByteArray("{\"result\":\"done\"}\n") << QString();
    QTest::newRow("word NoError") << Answer::ok("status: NoError") << false << compileFailed
                                  << QByteArray("status: NoError\n") << QString();
    QTest::newRow("word ErrorCode") << Answer::ok("ErrorCode=0") << false << compileFailed
                                    << QByteArray("ErrorCode=0\n") << QString();
    QTest::newRow("error in lower case") << Answer::ok("no error") << true << kBuilding << QByteArray("no error\n")
                                         << QString();
    QTest::newRow("empty body") << Answer::ok("") << true << kBuilding << QByteArray("\n") << QString();
    QTest::newRow("Error after a zero byte")
        << Answer::ok(QByteArray("done\0Error", 10)) << true << kBuilding << QByteArray("done\n") << QString();
    QTest::newRow("error status") << Answer::withStatus(500, "Error") << false << unsupported << QByteArray()
                                  << QStringLiteral("^build: Error transferring .* Internal Server Error$");
    QTest::newRow("connection closed at once") << Answer::of(Answer::Kind::CloseAtOnce) << false << unsupported
                                               << QByteArray() << QStringLiteral("^build: Connection closed$");
}

void TestServiceClient::buildOutcome()
{
    QFETCH(Answer, answer);
    QFETCH(bool, downloads);
    QFETCH(QString, status);
    QFETCH(QByteArray, printed);
    QFETCH(QString, diagnostic);

    fixture->profiles->addItems({ kLatestItem, "17:Office" });
    fixture->profiles->setCurrentIndex(1);
    service->setAnswer("/api/esp8266/compile/17", answer);
    const QByteArray firmware = image(4096);
    service->setAnswer("/api/esp8266/latest", Answer::ok(firmware));

    if (!diagnostic.isEmpty()) {
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(diagnostic));
    }
    QByteArray output;
    bool ended = false;
    {
        StdoutCapture capture;
        fixture->client.requestCompile();
        ended = QTest::qWaitFor([this] { return fixture->ended(); }, kLongWaitMs);
        output = capture.text();
    }
    QVERIFY(ended);
    QCOMPARE(output, printed);
    QCOMPARE(fixture->status->text(), status);
    QCOMPARE(service->requestedPaths().contains("/api/esp8266/latest"), downloads);
    if (downloads) {
        QCOMPARE(fixture->launchedFiles, QStringList { "esp8266_temp.bin" });
        QVERIFY(!fixture->flashButton->isEnabled());
        QCOMPARE(fileContents("esp8266_temp.bin"), firmware);
    } else {
        QVERIFY(fixture->launchedFiles.isEmpty());
        QVERIFY(fixture->flashButton->isEnabled());
    }
}

void TestServiceClient::downloadAddress_data()
{
    QTest::addColumn<QString>("family");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("path");

    for (const char* family : { "esp8266", "esp8266rtos", "esp32" }) {
        QTest::addRow("%s without key", family) << family << QString() << QByteArray("/p/main/download/2/");
    }
    QTest::newRow("esp32 with key") << "esp32" << kKey << QByteArray("/api/esp32/latest");
}

void TestServiceClient::downloadAddress()
{
    QFETCH(QString, family);
    QFETCH(QString, key);
    QFETCH(QByteArray, path);

    fixture->family->setCurrentText(family);
    fixture->apiKey = key;
    const QByteArray firmware = image(1000);
    service->setAnswer(path, Answer::ok(firmware));
    fixture->client.downloadFirmware();
    QTRY_VERIFY(fixture->ended());

    QCOMPARE(service->requestedPaths(), QList<QByteArray> { path });
    const QList<QByteArray> sentKeys = service->requests().first().headerValues("X-Auth-Token");
    QCOMPARE(sentKeys, key.isEmpty() ? QList<QByteArray> {} : QList<QByteArray> { key.toUtf8() });
    const QString fileName = family + "_temp.bin";
    QCOMPARE(fileContents(fileName), firmware);
    QCOMPARE(fixture->firmwareFile->text(), fileName);
    QCOMPARE(fixture->launchedFiles, QStringList { fileName });
    QCOMPARE(fixture->launchedFamilies, QList<int> { fixture->family->currentIndex() });
    QVERIFY(!fixture->flashButton->isEnabled());
    QCOMPARE(fixture->status->text(), kIdleStatus);
}

void TestServiceClient::downloadSize_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<bool>("launches");

    QTest::newRow("100 bytes") << kKey << Answer::ok(image(100)) << true;
    QTest::newRow("99 bytes") << kKey << Answer::ok(image(99)) << false;
    QTest::newRow("empty body") << kKey << Answer::ok("") << false;
    QTest::newRow("key rejected") << QStringLiteral("wrong key") << Answer::ok(image(1000)) << false;
    Answer huge = Answer::ok(image(8 * 1024 * 1024 + 5));
    huge.chunked = true;
    QTest::newRow("huge image in chunks") << kKey << huge << true;
}

void TestServiceClient::downloadSize()
{
    QFETCH(QString, key);
    QFETCH(Answer, answer);
    QFETCH(bool, launches);

    fixture->apiKey = key;
    service->setAnswer("/api/esp8266/latest", answer);
    const QByteArray expected = key == kKey ? answer.body : FakeOrvantaService::keyRejection;
    if (!launches) {
        QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("size %1\n").arg(expected.size())));
    }
    fixture->client.downloadFirmware();
    QTRY_VERIFY_WITH_TIMEOUT(fixture->ended(), kLongWaitMs);

    QVERIFY(fileContents("esp8266_temp.bin") == expected);  // a short file stays on disk too
    if (launches) {
        QCOMPARE(fixture->launchedFiles, QStringList { "esp8266_temp.bin" });
        QVERIFY(!fixture->flashButton->isEnabled());
        QCOMPARE(fixture->status->text(), kIdleStatus);
    } else {
        QVERIFY(fixture->launchedFiles.isEmpty());
        QVERIFY(fixture->flashButton->isEnabled());
        QCOMPARE(fixture->status->text(), QStringLiteral("Ошибка доступа к файлу"));
        QCOMPARE(fixture->firmwareFile->text(), QStringLiteral("esp8266.bin"));
    }
}

void TestServiceClient::failedDownloadDeletesFile_data()
{
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<int>("fileSizeLimit");  // 0: the disk has room

    QTest::newRow("error status with a body") << Answer::withStatus(500, image(300)) << 0;
    QTest::newRow("not found") << Answer::withStatus(404, image(300)) << 0;
    QTest::newRow("disk full while writing") << Answer::ok(image(256 * 1024)) << 16 * 1024;
    Answer cut = Answer::ok(image(1000));
    cut.cutAfter = 400;
    QTest::newRow("connection cut in the body") << cut << 0;
    Answer cutChunked = Answer::ok(image(100000));
    cutChunked.chunked = true;
    cutChunked.cutAfter = 50000;
    QTest::newRow("connection cut in a chunked body") << cutChunked << 0;
    QTest::newRow("connection closed at once") << Answer::of(Answer::Kind::CloseAtOnce) << 0;
}

void TestServiceClient::failedDownloadDeletesFile()
{
    QFETCH(Answer, answer);
    QFETCH(int, fileSizeLimit);

    service->setAnswer("/api/esp8266/latest", answer);
    {
        std::optional<FileSizeLimit> fullDisk;
        if (fileSizeLimit > 0) {
            fullDisk.emplace(fileSizeLimit);
        }
        fixture->client.downloadFirmware();
        QTRY_VERIFY(fixture->ended());
    }
    QVERIFY(!QFile::exists("esp8266_temp.bin"));
    QCOMPARE(fixture->status->text(), QStringLiteral("Ошибка загрузки файла"));
    QVERIFY(fixture->flashButton->isEnabled());
    QVERIFY(fixture->launchedFiles.isEmpty());
}

void TestServiceClient::staleFileDeletedFirst()
{
    // The stale file is a link: deleting it leaves its target alone, writing over it would not.
    QFile target("elsewhere.bin");
    QVERIFY(target.open(QIODevice::WriteOnly));
    target.write("keep me");
    target.close();
    QVERIFY(QFile::link("elsewhere.bin", "esp8266_temp.bin"));

    const QByteArray firmware = image(500);
    service->setAnswer("/api/esp8266/latest", Answer::ok(firmware));
    fixture->client.downloadFirmware();
    QTRY_VERIFY(fixture->ended());
    QCOMPARE(fileContents("elsewhere.bin"), QByteArray("keep me"));
    QVERIFY(!QFileInfo("esp8266_temp.bin").isSymLink());
    QCOMPARE(fileContents("esp8266_temp.bin"), firmware);
}

void TestServiceClient::cancelKeepsPartialFile_data()
{
    QTest::addColumn<bool>("closeDialog");

    QTest::newRow("cancel button") << false;
    QTest::newRow("dialog closed") << true;
}

void TestServiceClient::cancelKeepsPartialFile()
{
    QFETCH(bool, closeDialog);

    service->setAnswer("/api/esp8266/latest", pausedAnswer(image(1000), 300));
    fixture->client.downloadFirmware();
    QTRY_COMPARE(QFileInfo("esp8266_temp.bin").size(), qint64(300));
    const auto dialogs = fixture->window.findChildren<ProgressDialog*>();
    QCOMPARE(dialogs.size(), 1);
    if (closeDialog) {
        dialogs.first()->close();
    } else {
        QPushButton* cancel = dialogs.first()->findChild<QPushButton*>();
        QVERIFY(cancel);
        cancel->click();
    }
    QCOMPARE(fixture->status->text(), QStringLiteral("Загрузка отменена"));
    QVERIFY(fixture->flashButton->isEnabled());

    service->resumePaused();
    QVERIFY(profilesComeBack(*fixture, *service));
    QCOMPARE(fileContents("esp8266_temp.bin"), image(300));
    QVERIFY(fixture->launchedFiles.isEmpty());
    QCOMPARE(fixture->status->text(), QStringLiteral("Загрузка отменена"));
}

void TestServiceClient::cancelAfterEndDoesNothing()
{
    service->setAnswer("/api/esp8266/latest", Answer::ok(image(200)));
    fixture->client.downloadFirmware();
    QTRY_VERIFY(fixture->ended());
    const auto dialogs = fixture->window.findChildren<ProgressDialog*>();
    QCOMPARE(dialogs.size(), 1);
    QVERIFY(!dialogs.first()->isVisible());

    // The run is under way: a late cancel must neither free the button nor report anything.
    emit dialogs.first()->canceled();
    QVERIFY(!fixture->flashButton->isEnabled());
    QCOMPARE(fixture->status->text(), kIdleStatus);
    QCOMPARE(fixture->launchedFiles, QStringList { "esp8266_temp.bin" });
}

void TestServiceClient::unwritableTarget()
{
    // Root writes through file modes, but not through a directory in the file's place.
    QVERIFY(QDir().mkdir("esp8266_temp.bin"));
    QFile probe("esp8266_temp.bin");
    QVERIFY(!probe.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    const QString reason = probe.errorString();
    service->setAnswer("/api/esp8266/latest", Answer::ok(image(200)));

    QString title;
    QString text;
    QTimer answerBox;
    connect(&answerBox, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            title = box->windowTitle();
            text = box->text();
            box->button(QMessageBox::Ok)->click();
        }
    });
    answerBox.start(10);
    fixture->client.downloadFirmware();
    answerBox.stop();

    QCOMPARE(title, QStringLiteral("Error"));
    QCOMPARE(text, QStringLiteral("Unable to save the file esp8266_temp.bin: %1.").arg(reason));
    QVERIFY(!reason.isEmpty());
    QVERIFY(fixture->flashButton->isEnabled());
    QCOMPARE(fixture->status->text(), kIdleStatus);
    QVERIFY(fixture->window.findChildren<ProgressDialog*>().isEmpty());
    QVERIFY(profilesComeBack(*fixture, *service));
    QCOMPARE(service->requestedPaths(), QList<QByteArray> { "/api/app/profiles/esp8266" });
}

void TestServiceClient::familyChangeKeepsTheCommand_data()
{
    QTest::addColumn<bool>("build");
    QTest::addColumn<bool>("cancel");

    QTest::newRow("during the download") << false << false;
    QTest::newRow("during the build") << true << false;
    QTest::newRow("during the download, then a cancel") << false << true;
}

void TestServiceClient::familyChangeKeepsTheCommand()
{
    QFETCH(bool, build);
    QFETCH(bool, cancel);

    const QByteArray firmware = image(300);
    service->setAnswer("/api/esp8266/compile/17", pausedAnswer("built", 0));
    service->setAnswer("/api/esp8266/latest", pausedAnswer(firmware, 150));
    service->setAnswer("/api/esp32/latest", Answer::ok(image(400)));
    if (build) {
        fixture->profiles->addItems({ kLatestItem, "17:Office" });
        fixture->profiles->setCurrentIndex(1);
        fixture->client.requestCompile();
        QTRY_COMPARE(service->pausedCount(), 1);
        fixture->family->setCurrentText("esp32");
        service->resumePaused();
    } else {
        fixture->client.downloadFirmware();
        QTRY_COMPARE(QFileInfo("esp8266_temp.bin").size(), qint64(150));
        fixture->family->setCurrentText("esp32");
    }
    QTRY_COMPARE(QFileInfo("esp8266_temp.bin").size(), qint64(150));
    if (cancel) {
        const auto dialogs = fixture->window.findChildren<ProgressDialog*>();
        QCOMPARE(dialogs.size(), 1);
        dialogs.first()->findChild<QPushButton*>()->click();
    }
    service->resumePaused();
    QTRY_VERIFY(fixture->ended());
    QVERIFY(profilesComeBack(*fixture, *service));

    QVERIFY(!service->requestedPaths().contains("/api/esp32/latest"));
    QVERIFY(!QFile::exists("esp32_temp.bin"));
    if (cancel) {
        QVERIFY(fixture->launchedFiles.isEmpty());
        QCOMPARE(fixture->status->text(), QStringLiteral("Загрузка отменена"));
        QCOMPARE(fixture->firmwareFile->text(), QStringLiteral("esp8266.bin"));
        return;
    }
    QCOMPARE(fileContents("esp8266_temp.bin"), firmware);
    QCOMPARE(fixture->firmwareFile->text(), QStringLiteral("esp8266_temp.bin"));
    QCOMPARE(fixture->launchedFiles, QStringList { "esp8266_temp.bin" });
    QCOMPARE(fixture->launchedFamilies, QList<int> { 0 });
}

void TestServiceClient::silentServiceTimesOut_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("diagnostic");
    QTest::addColumn<int>("timeoutMs");

    const Answer silent = Answer::of(Answer::Kind::Silent);
    QTest::newRow("profile list never answered")
        << QByteArray("/api/app/profiles/esp8266") << silent << QStringLiteral("Ошибка загрузки профилей")
        << QStringLiteral("profile list: no answer in time") << 400;
    QTest::newRow("build never answered") << QByteArray("/api/esp8266/compile/17") << silent
                                          << QStringLiteral("Ошибка, возможно сборка не поддерживается")
                                          << QStringLiteral("build: no answer in time") << 400;
    QTest::newRow("download never answered")
        << QByteArray("/api/esp8266/latest") << silent << QStringLiteral("Ошибка загрузки файла")
        << QStringLiteral("download: no answer in time") << 400;
    QTest::newRow("download stalls in the body")
        << QByteArray("/api/esp8266/latest") << pausedAnswer(image(1000), 300)
        << QStringLiteral("Ошибка загрузки файла") << QStringLiteral("download: no answer in time") << 400;
    // Each piece comes well within the time-out, the whole body well after it:
    // the stand-in serves on the client's thread, so a stall of either takes
    // both, and the gap between pieces is kept far below the time-out.
    Answer steady = Answer::ok(image(1000));
    steady.sliceBytes = 25;
    steady.sliceInterval = std::chrono::milliseconds(50);
    QTest::newRow("slow download that keeps coming")
        << QByteArray("/api/esp8266/latest") << steady << QString() << QString() << 1500;
}

void TestServiceClient::silentServiceTimesOut()
{
    QFETCH(QByteArray, path);
    QFETCH(Answer, answer);
    QFETCH(QString, status);
    QFETCH(QString, diagnostic);
    QFETCH(int, timeoutMs);

    const std::chrono::milliseconds timeout(timeoutMs);
    fixture = std::make_unique<ClientFixture>(service->baseUrl(), ServiceTimeouts { timeout, timeout, timeout });
    service->setAnswer(path, answer);
    if (!diagnostic.isEmpty()) {
        QTest::ignoreMessage(QtDebugMsg, qPrintable(diagnostic));
    }
    if (path.contains("/profiles/")) {
        fixture->client.requestProfiles();
    } else if (path.contains("/compile/")) {
        fixture->profiles->addItems({ kLatestItem, "17:Office" });
        fixture->profiles->setCurrentIndex(1);
        fixture->client.requestCompile();
    } else {
        fixture->client.downloadFirmware();
    }
    QTRY_VERIFY_WITH_TIMEOUT(fixture->ended() || fixture->status->text() == status, kLongWaitMs);

    if (status.isEmpty()) {
        QCOMPARE(fixture->launchedFiles, QStringList { "esp8266_temp.bin" });
        QCOMPARE(fileContents("esp8266_temp.bin"), answer.body);
        return;
    }
    QCOMPARE(fixture->status->text(), status);
    QVERIFY(fixture->launchedFiles.isEmpty());
    QVERIFY(!QFile::exists("esp8266_temp.bin"));
    if (!path.contains("/profiles/")) {
        QVERIFY(fixture->flashButton->isEnabled());
    }
}

void TestServiceClient::progressDialogFollowsDownload()
{
    // Qt reports progress at most every 100 ms, so the body comes slower than that.
    Answer slow = Answer::ok(image(1000));
    slow.sliceBytes = 100;
    slow.sliceInterval = std::chrono::milliseconds(150);
    service->setAnswer("/api/esp8266/latest", slow);
    fixture->client.downloadFirmware();
    const auto dialogs = fixture->window.findChildren<ProgressDialog*>();
    QCOMPARE(dialogs.size(), 1);
    ProgressDialog* dialog = dialogs.first();
    QVERIFY(dialog->isVisible());
    QVERIFY(!dialog->isModal());
    QVERIFY(dialog->testAttribute(Qt::WA_DeleteOnClose));
    QTRY_VERIFY(dialog->value() > 0);
    QCOMPARE(dialog->maximum(), 1000);
    QVERIFY(dialog->value() < 1000);

    QTRY_VERIFY(fixture->ended());
    QVERIFY(!dialog->isVisible());
    QCOMPARE(fixture->window.findChildren<ProgressDialog*>().size(), 1);
}

void TestServiceClient::progressDialogForm()
{
    ProgressDialog dialog(&fixture->window);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Download Progress"));
    QVERIFY(!(dialog.windowFlags() & Qt::WindowContextHelpButtonHint));
    QCOMPARE(dialog.minimum(), 0);
    QCOMPARE(dialog.value(), 0);
    QCOMPARE(dialog.minimumDuration(), 0);

    dialog.networkReplyProgress(250, 1000);
    QCOMPARE(dialog.maximum(), 1000);
    QCOMPARE(dialog.value(), 250);
}

void TestServiceClient::closingWhileBusy()
{
    service->setAnswer("/api/app/profiles/esp8266", Answer::of(Answer::Kind::Silent));
    service->setAnswer("/api/esp8266/compile/17", Answer::of(Answer::Kind::Silent));
    service->setAnswer("/api/esp8266/latest", pausedAnswer(image(1000), 300));
    fixture->client.requestProfiles();
    fixture->profiles->addItems({ kLatestItem, "17:Office" });
    fixture->profiles->setCurrentIndex(1);
    fixture->client.requestCompile();
    fixture->client.downloadFirmware();
    QTRY_COMPARE(service->requests().size(), 3);
    QTRY_COMPARE(QFileInfo("esp8266_temp.bin").size(), qint64(300));

    // The window shuts the client down first: the download ends as a cancel does,
    // and nothing is sent any more.
    fixture->client.shutDown();
    QCOMPARE(fixture->status->text(), QStringLiteral("Загрузка отменена"));
    QVERIFY(fixture->flashButton->isEnabled());
    fixture->client.requestProfiles();
    fixture->client.requestCompile();
    fixture->client.downloadFirmware();
    // Another client of the service asks after them: by its answer, whatever the
    // closed one sent has long arrived.
    ClientFixture other(service->baseUrl());
    QVERIFY(profilesComeBack(other, *service));
    QCOMPARE(service->requests().size(), 4);
    QVERIFY(fixture->launchedFiles.isEmpty());

    fixture.reset();
    service->resumePaused();
    QVERIFY(profilesComeBack(other, *service));
    QCOMPARE(fileContents("esp8266_temp.bin"), image(300));
}

QTEST_MAIN(TestServiceClient)
#include "tst_service_client.moc"
