// The listing of serial ports: the adapters' names from their USB IDs, the
// order of the names, and on Linux the ports of a made-up sysfs and /dev with
// whether the user may open each.
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include "fake_system.h"
#include "port_access.h"
#include "port_list_posix.h"

namespace {

QString describe(const serial::PortInfo& port)
{
    QString text = QString::fromStdString(port.name);
    if (port.usb) {
        text += QStringLiteral(" %1:%2").arg(port.vendor_id, 4, 16, QChar('0')).arg(port.product_id, 4, 16, QChar('0'));
    }
    for (const std::string& field : { port.manufacturer, port.product, port.serial_number }) {
        text += " [" + QString::fromStdString(field) + "]";
    }
    return text + " " + serial::access_name(port.access);
}

serial::User rootUser()
{
    return { 0, "root", { 0 } };
}

std::vector<serial::PortInfo> listed(const FakeSystem& system, const serial::User& user = rootUser())
{
    return serial::list_serial_ports(serial::SystemPaths::under(system.root().toStdString()), user);
}

constexpr gid_t kDialout = 20;

}  // namespace

class TestSerialPortList : public QObject {
    Q_OBJECT

private slots:
    void adapterNames_data();
    void adapterNames();
    void namesInCountingOrder();
    void ttysOfTheSystem_data();
    void ttysOfTheSystem();
    void everyPortOnceInOrder();
    void permission_data();
    void permission();
    void accessOfAListedPort_data();
    void accessOfAListedPort();
};

void TestSerialPortList::adapterNames_data()
{
    QTest::addColumn<int>("vendor");
    QTest::addColumn<int>("product");
    QTest::addColumn<QString>("name");
    QTest::newRow("CP2102") << 0x10C4 << 0xEA60 << "CP210x";
    QTest::newRow("CH340") << 0x1A86 << 0x7523 << "CH340";
    QTest::newRow("CH9102") << 0x1A86 << 0x55D4 << "CH9102";
    QTest::newRow("FT232R") << 0x0403 << 0x6001 << "FT232R";
    QTest::newRow("FT231X") << 0x0403 << 0x6015 << "FT231X";
    QTest::newRow("PL2303") << 0x067B << 0x2303 << "PL2303";
    QTest::newRow("PL2303GC") << 0x067B << 0x23A3 << "PL2303GC";
    QTest::newRow("ESP USB serial/JTAG") << 0x303A << 0x1001 << "ESP USB-JTAG";
    QTest::newRow("ESP32-S2 ROM CDC") << 0x303A << 0x0002 << "ESP USB CDC";
    QTest::newRow("another product of a known maker") << 0x10C4 << 0x8A2A << "";
    QTest::newRow("unknown") << 0x2341 << 0x0043 << "";
}

void TestSerialPortList::adapterNames()
{
    QFETCH(int, vendor);
    QFETCH(int, product);
    QFETCH(QString, name);
    QCOMPARE(
        QString::fromStdString(serial::adapter_name(static_cast<uint16_t>(vendor), static_cast<uint16_t>(product))),
        name);
}

void TestSerialPortList::namesInCountingOrder()
{
    std::vector<std::string> names { "COM10", "/dev/ttyUSB10", "COM9", "/dev/ttyACM0", "/dev/ttyUSB2", "COM1",
        "/dev/ttyUSB02", "/dev/ttyUSB" };
    std::sort(names.begin(), names.end(), serial::port_name_less);
    const std::vector<std::string> expected { "/dev/ttyACM0", "/dev/ttyUSB", "/dev/ttyUSB2", "/dev/ttyUSB02",
        "/dev/ttyUSB10", "COM1", "COM9", "COM10" };
    QCOMPARE(names, expected);
}

void TestSerialPortList::ttysOfTheSystem_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("listed");  // @DEV@ stands for the fake /dev; empty: not listed

    QTest::newRow("CP2102 behind usb-serial") << "ttyUSB0"
                                              << "@DEV@/ttyUSB0 10c4:ea60 [Silicon Labs] [CP2102 USB to UART Bridge "
                                                 "Controller] [0001] free";
    QTest::newRow("ESP32-S3 serial/JTAG on the interface")
        << "ttyACM0"
        << "@DEV@/ttyACM0 303a:1001 [Espressif] [USB JTAG/serial debug unit] [F4:12:FA:00:11:22] free";
    QTest::newRow("USB device without strings") << "ttyUSB1"
                                                << "@DEV@/ttyUSB1 1a86:7523 [] [] [] free";
    QTest::newRow("on-board UART") << "ttyS0"
                                   << "@DEV@/ttyS0 [] [] [] free";
    QTest::newRow("UART slot without a chip") << "ttyS1"
                                              << "";
    QTest::newRow("virtual terminal") << "tty1"
                                      << "";
    QTest::newRow("tty without a device node") << "ttyUSB9"
                                               << "";
}

void TestSerialPortList::ttysOfTheSystem()
{
    QFETCH(QString, kind);
    QFETCH(QString, listed);

    FakeSystem system;
    QVERIFY(system.isValid());
    bool made = false;
    if (kind == "ttyUSB0") {
        made = system.addUsbTty(
            kind, { "10c4", "ea60", "Silicon Labs", "CP2102 USB to UART Bridge Controller", "0001" });
    } else if (kind == "ttyACM0") {
        made = system.addUsbTty(
            kind, { "303a", "1001", "Espressif", "USB JTAG/serial debug unit", "F4:12:FA:00:11:22" });
    } else if (kind == "ttyUSB1") {
        made = system.addUsbTty(kind, { "1a86", "7523", {}, {}, {} });
    } else if (kind == "ttyS0") {
        made = system.addUart(kind, 4);
    } else if (kind == "ttyS1") {
        made = system.addUart(kind, 0);
    } else if (kind == "tty1") {
        made = system.addVirtualTty(kind);
    } else if (kind == "ttyUSB9") {
        made = system.addUsbTty(kind, { "0403", "6001", {}, {}, {} }) && QFile::remove(system.devPath(kind));
    }
    QVERIFY(made);

    QStringList found;
    for (const serial::PortInfo& port : ::listed(system)) {
        found << describe(port);
    }
    listed.replace("@DEV@", system.root() + "/dev");
    QCOMPARE(found, listed.isEmpty() ? QStringList() : QStringList { listed });
}

void TestSerialPortList::everyPortOnceInOrder()
{
    FakeSystem system;
    QVERIFY(system.isValid());
    for (const char* tty : { "ttyUSB10", "ttyUSB2", "ttyACM0" }) {
        QVERIFY(system.addUsbTty(tty, { "10c4", "ea60", {}, {}, {} }));
    }
    QVERIFY(system.addUart("ttyS0", 4));
    QStringList names;
    for (const serial::PortInfo& port : listed(system)) {
        names << QString::fromStdString(port.name).remove(system.root() + "/dev/");
    }
    QCOMPARE(names, QStringList({ "ttyACM0", "ttyS0", "ttyUSB2", "ttyUSB10" }));
}

void TestSerialPortList::permission_data()
{
    QTest::addColumn<int>("uid");
    QTest::addColumn<QList<int>>("groups");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QStringList>("members");  // of the device's group, dialout
    QTest::addColumn<QString>("problem");  // empty: may open it

    const QString advice = "owned by root:dialout, mode 0660; you are not in group dialout: sudo usermod -aG "
                           "dialout $USER, then log out and in again";
    QTest::newRow("member of the group") << 1000 << QList<int> { 1000, 20 } << 0660 << QStringList { "ana" } << "";
    QTest::newRow("not in the group") << 1000 << QList<int> { 1000 } << 0660 << QStringList {} << advice;
    QTest::newRow("added to the group, not yet in this session")
        << 1000 << QList<int> { 1000 } << 0660 << QStringList { "ana" }
        << "owned by root:dialout, mode 0660; you were added to group dialout after this session began: log out "
           "and in again";
    QTest::newRow("open to everyone") << 1000 << QList<int> { 1000 } << 0666 << QStringList {} << "";
    QTest::newRow("root") << 0 << QList<int> { 0 } << 0600 << QStringList {} << "";
    QTest::newRow("the group may only read")
        << 1000 << QList<int> { 1000 } << 0640 << QStringList {}
        << "owned by root:dialout, mode 0640; its mode gives you no read and write access";
    // The kernel takes the owner's bits for the owner, even when the group's would do.
    QTest::newRow("owner without write, member of a group that has it")
        << 1000 << QList<int> { 1000, 20 } << 0460 << QStringList {}
        << "owned by ana:dialout, mode 0460; its mode gives you no read and write access";
}

void TestSerialPortList::permission()
{
    QFETCH(int, uid);
    QFETCH(QList<int>, groups);
    QFETCH(int, mode);
    QFETCH(QStringList, members);
    QFETCH(QString, problem);

    serial::User user { static_cast<uid_t>(uid), uid == 0 ? "root" : "ana", {} };
    for (int group : groups) {
        user.groups.push_back(static_cast<gid_t>(group));
    }
    serial::DeviceFile device;
    device.owner = problem.contains("ana:") ? 1000 : 0;
    device.owner_name = device.owner == 0 ? "root" : "ana";
    device.group = kDialout;
    device.group_name = "dialout";
    device.mode = static_cast<mode_t>(S_IFCHR | mode);
    for (const QString& member : members) {
        device.group_members.push_back(member.toStdString());
    }
    const std::optional<std::string> found = serial::permission_problem(device, user);
    QCOMPARE(found ? QString::fromStdString(*found) : QString(), problem);
}

void TestSerialPortList::accessOfAListedPort_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("access");
    QTest::addColumn<QString>("detail");  // @ROOT@ stands for the fake system's root

    QTest::newRow("nobody holds it") << ""
                                     << "free"
                                     << "";
    QTest::newRow("another process has it open") << "open"
                                                 << "busy"
                                                 << "open in PID 4242 (minicom)";
    QTest::newRow("locked by a live process") << "lock:      4242\n"
                                              << "busy"
                                              << "locked by PID 4242 (minicom) (@ROOT@/var/lock/LCK..ttyUSB0)";
    QTest::newRow("stale lock of a process gone") << "lock:      5151\n"
                                                  << "free"
                                                  << "";
    QTest::newRow("lock file without a number") << "lock:garbage"
                                                << "free"
                                                << "";
    QTest::newRow("not in the device's group")
        << "dialout"
        << "denied"
        << "owned by root:dialout, mode 0660; you are not in group dialout: sudo usermod -aG dialout $USER, then "
           "log out and in again";
}

void TestSerialPortList::accessOfAListedPort()
{
    QFETCH(QString, setup);
    QFETCH(QString, access);
    QFETCH(QString, detail);

    FakeSystem system;
    QVERIFY(system.isValid());
    QVERIFY(system.addUsbTty("ttyUSB0", { "10c4", "ea60", {}, {}, {} }));
    const QString node = system.devPath("ttyUSB0");
    QVERIFY(system.addProcess(4242, "minicom", setup == "open" ? QStringList { node } : QStringList {}));
    serial::User user = rootUser();
    if (setup.startsWith("lock:")) {
        QVERIFY(system.addLock("ttyUSB0", setup.mid(5).toUtf8()));
    } else if (setup == "dialout") {
        if (::geteuid() != 0) {
            QSKIP("giving the node to group dialout needs root");
        }
        QCOMPARE(::chown(node.toLocal8Bit().constData(), 0, kDialout), 0);
        QCOMPARE(::chmod(node.toLocal8Bit().constData(), 0660), 0);
        user = { 1000, "nobody-in-particular", { 1000 } };
    }

    const std::vector<serial::PortInfo> ports = listed(system, user);
    QCOMPARE(ports.size(), size_t { 1 });
    QCOMPARE(QString(serial::access_name(ports[0].access)), access);
    QCOMPARE(QString::fromStdString(ports[0].access_detail), detail.replace("@ROOT@", system.root()));
}

QTEST_GUILESS_MAIN(TestSerialPortList)
#include "tst_serial_port_list.moc"
