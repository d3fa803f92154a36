// The run after the port is open, on a recording port: whatever the road, the
// module is reset into its firmware once and the port closed once, last.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>

#include "flashing_sequence.h"
#include "loader_rig.h"

namespace {

// serial_reset_run as the line stand-in records it.
const std::vector<std::string> kResetIntoFirmware { "dtr 0", "rts 1", "sleep 5", "rts 0" };

int occurrences(const std::vector<std::string>& events, const std::vector<std::string>& pattern)
{
    int found = 0;
    for (auto at = events.begin(); (at = std::search(at, events.end(), pattern.begin(), pattern.end())) != events.end();
         ++at) {
        ++found;
    }
    return found;
}

}  // namespace

class TestFlashingSequence : public QObject {
    Q_OBJECT

private slots:
    void everyRoadResetsAndClosesOnce_data();
    void everyRoadResetsAndClosesOnce();
};

void TestFlashingSequence::everyRoadResetsAndClosesOnce_data()
{
    QTest::addColumn<int>("refusedOpcode");  // 0: none; the module refuses the first such command
    QTest::addColumn<bool>("silent");
    QTest::addColumn<bool>("erase");
    QTest::addColumn<bool>("writeFiles");
    QTest::addColumn<bool>("written");
    QTest::newRow("success with erase") << 0 << false << true << true << true;
    QTest::newRow("silent module") << 0 << true << false << true << false;
    QTest::newRow("erase refused") << 0x02 << false << true << true << false;
    QTest::newRow("flash begin refused") << 0x02 << false << false << true << false;
    QTest::newRow("data block refused") << 0x03 << false << false << true << false;
    QTest::newRow("image files missing") << 0 << false << false << false << false;
}

void TestFlashingSequence::everyRoadResetsAndClosesOnce()
{
    QFETCH(int, refusedOpcode);
    QFETCH(bool, silent);
    QFETCH(bool, erase);
    QFETCH(bool, writeFiles);
    QFETCH(bool, written);

    QTemporaryDir workDir;
    QVERIFY(QDir::setCurrent(workDir.path()));
    if (writeFiles) {
        for (const char* name : { "esp8266_bootloader.bin", "esp8266_partitions_1MB.bin", "app.bin" }) {
            QFile file(name);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(3000, '\x11'));
        }
    }

    LoaderRig rig;
    bool refused = false;
    ScriptedModule module(*rig.state, [&](const Bytes& request) -> Bytes {
        if (silent) {
            return {};
        }
        const bool refuse = !refused && request.at(1) == refusedOpcode;
        refused = refused || refuse;
        return slipFrame(response(request.at(1), false, refuse ? 1 : 0, refuse ? 0x06 : 0));
    });
    RunParameters run;
    run.family = 1;
    run.erase_first = erase;
    run.baud_rate = 115200;
    run.firmware_path = "app.bin";
    run.flash_size_text = "1M";

    const bool result = run_flashing_sequence(rig.port, rig.loader, rig.progress, run);
    QCOMPARE(result, written);

    const std::vector<std::string>& events = rig.state->events;
    QCOMPARE(occurrences(events, kResetIntoFirmware), 1);
    QCOMPARE(std::count(events.begin(), events.end(), "close"), 1);
    // Nothing reaches the port after the reset but the close's own drain and flush.
    const auto reset = std::search(events.begin(), events.end(), kResetIntoFirmware.begin(), kResetIntoFirmware.end());
    QVERIFY(std::none_of(reset, events.end(), [](const std::string& e) { return e.rfind("write", 0) == 0; }));
    QCOMPARE(events.back(), std::string("close"));
    QCOMPARE(rig.progress.messages.empty() || rig.progress.messages.back() == "Ошибка прошивки", !written);
}

QTEST_GUILESS_MAIN(TestFlashingSequence)
#include "tst_flashing_sequence.moc"
