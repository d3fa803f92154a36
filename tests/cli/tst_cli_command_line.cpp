// The command line of orvanta-flash: options, defaults and ADDR:FILE pairs, the
// one-line messages for bad usage, and the checks of the image files.
#include <QtTest>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "command_line.h"
#include "commands.h"
#include "fake_backend.h"
#include "image_set.h"
#include "port_choice.h"
#include "port_opening.h"
#include "port_table.h"
#include "progress_line.h"
#include "text_format.h"
#include "unit_record.h"

namespace {

// The parser takes std::string, so each item goes over as UTF-8. The order is kept because ports,
// images and watch patterns are later compared in the order they were given.
std::vector<std::string> toArgs(const QStringList& list)
{
    std::vector<std::string> args;
    for (const QString& item : list) {
        args.push_back(item.toStdString());
    }
    return args;
}

// Joins the patterns with commas for describe(). A bare --watch comes out as an empty string
// whether the parser stored no pattern or one empty pattern, so a row ends in "watch=" in both
// cases.
QString watchPatterns(const cli::CommandLine& line)
{
    QStringList patterns;
    for (const std::string& pattern : line.watch_patterns) {
        patterns << QString::fromStdString(pattern);
    }
    return patterns.join(',');
}

// Everything a parse decided, in one comparable line.
QString describe(const cli::CommandLine& line)
{
    // Ports are joined in command-line order, so a parser that sorted or merged them would change
    // the text a row is compared with.
    QStringList ports;
    for (const std::string& port : line.ports) {
        ports << QString::fromStdString(port);
    }
    QStringList images;
    for (const cli::ImageArgument& image : line.images) {
        // Addresses are printed in hexadecimal without padding, whatever base they were typed in:
        // 32768:parts.bin becomes 0x8000:parts.bin. The file part is printed whole, colons
        // included.
        images << QStringLiteral("0x%1:%2").arg(image.address, 0, 16).arg(QString::fromStdString(image.file));
    }
    // The first ten fields are printed in every case. The rest are appended only when they differ
    // from the default, so a row for a plain run need not mention them. The arguments must stay in
    // placeholder order, since arg() fills the lowest number left. The family name is looked up
    // only when the family is not auto. compress is an optional, so "not said" (no text) stays
    // distinct from an explicit 0 or 1.
    return QStringLiteral("ports=%1 baud=%2 family=%3 size=%4 mode=%5 erase=%6 file=%7 images=%8 json=%9 v=%10")
               .arg(ports.join(','))
               .arg(line.baud)
               .arg(line.auto_family ? "auto" : family_name(line.family))
               .arg(QString::fromStdString(line.flash_size), QString::fromStdString(line.flash_mode))
               .arg(line.erase)
               .arg(QString::fromStdString(line.firmware), images.join(' '))
               .arg(line.json)
               .arg(line.verbose)
        + (line.verify ? " verify" : "") + (line.compress ? QStringLiteral(" compress=%1").arg(*line.compress) : "")
        + (line.before == cli::Before::NoReset ? " before=no-reset" : "") + (line.reset_after ? "" : " after=no-reset")
        + (line.skip_unchanged ? " skip" : "")
        + (line.report.empty() ? QString() : " report=" + QString::fromStdString(line.report))
        + (line.watch ? " watch=" + watchPatterns(line) : QString());
}

// "name" for a port not on USB, "name vid:pid [product]" for one on USB.
std::vector<serial::PortInfo> portsOf(const QStringList& descriptions)
{
    // Builds port lists for the table, JSON and port-choice tests without any hardware. Serial
    // number, manufacturer and access keep their defaults here; a test that needs them sets them
    // on the result afterwards.
    std::vector<serial::PortInfo> ports;
    for (const QString& description : descriptions) {
        serial::PortInfo port;
        port.name = description.section(' ', 0, 0).toStdString();
        // The second word decides whether the port counts as USB. Without it usb and the IDs keep
        // their defaults, which is how "/dev/ttyS0" stands for a UART built into the PC.
        const QString ids = description.section(' ', 1, 1);
        if (!ids.isEmpty()) {
            port.usb = true;
            // The IDs are read as hexadecimal: "2341:0043" gives vendor 0x2341 and product 0x0043.
            // Text that is not hexadecimal would turn into 0 unnoticed, because no success flag is
            // passed to toUInt.
            port.vendor_id = static_cast<uint16_t>(ids.section(':', 0, 0).toUInt(nullptr, 16));
            port.product_id = static_cast<uint16_t>(ids.section(':', 1, 1).toUInt(nullptr, 16));
            // Takes everything from the third word to the end, so a product name may hold spaces:
            // "COM7 2341:0043 Arduino Uno" gives "Arduino Uno". With no third word the product
            // stays empty.
            port.product = description.section(' ', 2).toStdString();
        }
        ports.push_back(port);
    }
    return ports;
}

}  // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// slot named without that ending, so a pair has to be renamed together. The tests share no
// members. Most call the cli functions directly and compare the exact text a user would see, so a
// change of wording in a message must be made here too.
class TestCliCommandLine : public QObject {
    Q_OBJECT

private slots:
    void goodArguments_data();
    void goodArguments();
    void badArguments_data();
    void badArguments();
    void helpAndVersionNeedNothingElse();
    void manualPageNamesTheSameOptions();
    void manualPageNamesTheSameCommands();
    void commandsRefuseOptionsTheyDoNotTake_data();
    void commandsRefuseOptionsTheyDoNotTake();
    void commandsTakeTheirOptions_data();
    void commandsTakeTheirOptions();
    void readTargets_data();
    void readTargets();
    void planOfEachFamilyAndExplicitPairs_data();
    void planOfEachFamilyAndExplicitPairs();
    void unusableImages_data();
    void unusableImages();
    void portThatRefusesTheRate();
    void progressLineFitsTheTerminal_data();
    void progressLineFitsTheTerminal();
    void jsonStringsStayValid_data();
    void jsonStringsStayValid();
    void recordLinesKeepEveryField();
    void portsTable();
    void portsJson();
    void choosingThePort_data();
    void choosingThePort();
};

// Each row pairs an argument list with the describe() text expected for it. A new field in
// describe() that is printed unconditionally means changing every row.
void TestCliCommandLine::goodArguments_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("parsed");
    // Only a port and a file are given, so this row pins the defaults: 115200 baud, esp8266, 1M,
    // qio, no erase, no JSON and verbosity 0. The rows below repeat these values wherever they
    // leave an option out.
    QTest::newRow("defaults of the window") << QStringList { "--port", "COM5", "app.bin" }
                                            << "ports=COM5 baud=115200 family=esp8266 size=1M mode=qio erase=0 "
                                               "file=app.bin images= json=0 v=0";
    QTest::newRow("every option") << QStringList { "--port", "COM5", "--baud", "921600", "--family", "esp32",
        "--flash-size", "4M", "--flash-mode", "dio", "--erase", "--json", "-v", "app.bin" }
                                  << "ports=COM5 baud=921600 family=esp32 size=4M mode=dio erase=1 file=app.bin "
                                     "images= json=1 v=1";
    // The value may be joined to its option by an equals sign, and an option may follow the file:
    // --verbose comes after app.bin and still counts.
    QTest::newRow("option=value forms") << QStringList { "--port=/dev/ttyUSB0", "--baud=460800", "--family=esp8266rtos",
        "--flash-size=16M", "--flash-mode=dout", "app.bin", "--verbose" }
                                        << "ports=/dev/ttyUSB0 baud=460800 family=esp8266rtos size=16M mode=dout "
                                           "erase=0 file=app.bin images= json=0 v=1";
    // The ports are deliberately not in sorted order, so a parser that sorts them fails here.
    QTest::newRow("several ports, in order")
        << QStringList { "--port", "COM5", "--port", "COM7", "--port", "COM6", "app.bin" }
        << "ports=COM5,COM7,COM6 baud=115200 family=esp8266 size=1M mode=qio erase=0 file=app.bin "
           "images= json=0 v=0";
    // Addresses may be decimal or hexadecimal with either case of the prefix: 32768 is 0x8000 and
    // 0X10000 is 0x10000. With pairs the single-file field stays empty, and the pairs keep their
    // order.
    QTest::newRow("ADDR:FILE pairs, hex and decimal")
        << QStringList { "--port", "COM5", "0x1000:boot.bin", "32768:parts.bin", "0X10000:app.bin" }
        << "ports=COM5 baud=115200 family=esp8266 size=1M mode=qio erase=0 file= images=0x1000:boot.bin "
           "0x8000:parts.bin 0x10000:app.bin json=0 v=0";
    // --verify passes with family auto, though it is refused for an ESP8266 family: while parsing,
    // the chip is not yet known. --no-compress gives an explicit compress=0, unlike saying
    // nothing.
    QTest::newRow("the family from the module, verified, uncompressed")
        << QStringList { "--port", "COM5", "--family", "auto", "--verify", "--no-compress", "app.bin" }
        << "ports=COM5 baud=115200 family=auto size=1M mode=qio erase=0 file=app.bin images= json=0 v=0 verify "
           "compress=0";
    QTest::newRow("esp32 compressed by request")
        << QStringList { "--port", "COM5", "--family", "esp32", "--compress", "app.bin" }
        << "ports=COM5 baud=115200 family=esp32 size=1M mode=qio erase=0 file=app.bin images= json=0 v=0 "
           "compress=1";
    QTest::newRow("left in the bootloader, found there")
        << QStringList { "--port", "COM5", "--before", "no-reset", "--after=no-reset", "app.bin" }
        << "ports=COM5 baud=115200 family=esp8266 size=1M mode=qio erase=0 file=app.bin images= json=0 v=0 "
           "before=no-reset after=no-reset";
    // Naming the default resets must give the same result as leaving them out, so the expected
    // text has neither a before nor an after part.
    QTest::newRow("the default resets named")
        << QStringList { "--port", "COM5", "--before", "default-reset", "--after", "hard-reset", "app.bin" }
        << "ports=COM5 baud=115200 family=esp8266 size=1M mode=qio erase=0 file=app.bin images= json=0 v=0";
    QTest::newRow("short options of peer tools")
        << QStringList { "-p", "/dev/ttyUSB0", "-b", "1500000", "--family", "esp32", "app.bin" }
        << "ports=/dev/ttyUSB0 baud=1500000 family=esp32 size=1M mode=qio erase=0 file=app.bin images= json=0 v=0";
    // The rate is checked against a range and not a list of usual values, so 12345 passes because
    // it lies between 9600 and 3000000.
    QTest::newRow("a rate between the usual ones") << QStringList { "--port", "COM5", "--baud", "12345", "app.bin" }
                                                   << "ports=COM5 baud=12345 family=esp8266 size=1M mode=qio erase=0 "
                                                      "file=app.bin images= json=0 v=0";
    // 3000000 is the upper bound itself and is accepted. It also lies above the 921600 allowed for
    // an ESP8266, but with auto the parser has no family yet to hold it against.
    QTest::newRow("the highest rate, the family from the module")
        << QStringList { "-p", "COM5", "-b", "3000000", "--family", "auto", "app.bin" }
        << "ports=COM5 baud=3000000 family=auto size=1M mode=qio erase=0 file=app.bin images= json=0 v=0";
    // After "--" a word that starts with a dash is a file name. Here "-v.bin" becomes the firmware
    // and the verbosity stays 0.
    QTest::newRow("-- ends the options") << QStringList { "-p", "COM5", "--", "-v.bin" }
                                         << "ports=COM5 baud=115200 family=esp8266 size=1M mode=qio erase=0 "
                                            "file=-v.bin images= json=0 v=0";
    // The pair is split at its first colon: the address is 0x0 and the file is "fw:v2.bin".
    // Splitting at the last colon would leave "0x0:fw" as an address.
    QTest::newRow("pair whose file has a colon") << QStringList { "--port", "COM5", "0x0:fw:v2.bin" }
                                                 << "ports=COM5 baud=115200 family=esp8266 size=1M mode=qio erase=0 "
                                                    "file= images=0x0:fw:v2.bin json=0 v=0";
    // The "C" before the colon is a valid hexadecimal digit, yet the argument must be taken as one
    // path and not as address 0xC. Compare "0x1g00:boot.bin" among the bad arguments, which does
    // count as a pair with a faulty address.
    QTest::newRow("Windows path with a drive letter") << QStringList { "--port", "COM5", "C:\\fw\\app.bin" }
                                                      << "ports=COM5 baud=115200 family=esp8266 size=1M mode=qio "
                                                         "erase=0 file=C:\\fw\\app.bin images= json=0 v=0";
    // --watch stands in for --port, so an empty port list is accepted here. The bare option leaves
    // nothing after "watch=".
    QTest::newRow("a station: default ports, skipping, a report")
        << QStringList { "--watch", "--family", "esp32", "--skip-unchanged", "--report", "units.csv", "app.bin" }
        << "ports= baud=115200 family=esp32 size=1M mode=qio erase=0 file=app.bin images= json=0 v=0 skip "
           "report=units.csv watch=";
    // Repeated --watch options add up in order. A pattern is stored as typed: the capitals in
    // usb:10C4:ea60 survive the parse.
    QTest::newRow("a station's patterns, repeated")
        << QStringList { "--watch=/dev/serial/by-id/*", "--watch=usb:10C4:ea60", "--report=u.jsonl", "app.bin" }
        << "ports= baud=115200 family=esp8266 size=1M mode=qio erase=0 file=app.bin images= json=0 v=0 "
           "report=u.jsonl watch=/dev/serial/by-id/*,usb:10C4:ea60";
    // The text before the colon is "./fw", which is no address, so the whole argument stays one
    // file name. This gives a user a way to name a file that holds a colon.
    QTest::newRow("path with a colon after a separator") << QStringList { "--port", "COM5", "./fw:v2.bin" }
                                                         << "ports=COM5 baud=115200 family=esp8266 size=1M mode=qio "
                                                            "erase=0 file=./fw:v2.bin images= json=0 v=0";
}

void TestCliCommandLine::goodArguments()
{
    QFETCH(QStringList, args);
    QFETCH(QString, parsed);
    const cli::ParsedCommandLine result = cli::parse_command_line(toArgs(args));
    // This check has to come before the dereference below, because reading an empty optional is
    // undefined. A failed QVERIFY2 returns from the test and prints the parser's own message.
    QVERIFY2(result.command_line.has_value(), result.error.c_str());
    QCOMPARE(describe(*result.command_line), parsed);
}

// Each row pairs arguments with the complete message expected. Apart from the fault under test the
// arguments are meant to be good, so that no other check answers first.
void TestCliCommandLine::badArguments_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");
    // A valid port that most rows start from. Rows about commands, repeated ports or a missing
    // value spell out their whole command line instead.
    const QStringList port { "--port", "COM5" };
    QTest::newRow("no image") << port << "no image given (FILE or ADDR:FILE pairs)";
    // The list as the message prints it, in the same order. A family added to the parser's choices
    // has to be added here as well, or both family rows fail.
    const QString families = "esp8266|esp8266rtos|esp32|esp32s2|esp32s3|esp32c3|esp32c6|auto";
    QTest::newRow("unknown family") << port + QStringList { "--family", "esp8285", "app.bin" }
                                    << "unknown family 'esp8285' (" + families + ")";
    QTest::newRow("nrf24le1 has no plan of its own")
        << port + QStringList { "--family", "nrf24le1", "app.bin" } << "unknown family 'nrf24le1' (" + families + ")";
    QTest::newRow("unknown reset") << port + QStringList { "--before", "no-such-reset", "app.bin" }
                                   << "unknown reset 'no-such-reset' (default-reset|usb-reset|no-reset)";
    QTest::newRow("unknown size") << port + QStringList { "--flash-size", "2M", "app.bin" }
                                  << "unknown flash size '2M' (1M|4M|16M)";
    // Modes are matched with regard to case: "QIO" is refused although "qio" is a valid choice.
    QTest::newRow("unknown mode") << port + QStringList { "--flash-mode", "QIO", "app.bin" }
                                  << "unknown flash mode 'QIO' (qio|qout|dio|dout)";
    QTest::newRow("rate not a number") << port + QStringList { "--baud", "fast", "app.bin" }
                                       << "baud rate 'fast' is not a number";
    // The whole value must be a number. A conversion that stops at the first foreign character
    // would read 115200 here and accept it.
    QTest::newRow("rate with trailing junk")
        << port + QStringList { "--baud", "115200x", "app.bin" } << "baud rate '115200x' is not a number";
    QTest::newRow("rate below the range")
        << port + QStringList { "--baud", "300", "app.bin" } << "baud rate 300 is out of range (9600 to 3000000)";
    // One above the upper bound. The family is esp32 so that the range check answers, and not the
    // lower limit for an ESP8266.
    QTest::newRow("rate above the range") << port + QStringList { "-b", "3000001", "--family", "esp32", "app.bin" }
                                          << "baud rate 3000001 is out of range (9600 to 3000000)";
    // The value is larger than 4294967295, the most that 32 bits hold. It must be reported as out
    // of range with all its digits, neither wrapped into a smaller rate nor called "not a number".
    QTest::newRow("rate beyond 32 bits") << port + QStringList { "-b", "99999999999", "app.bin" }
                                         << "baud rate 99999999999 is out of range (9600 to 3000000)";
    // Rates are decimal only, unlike addresses. 0x1c200 equals 115200, a rate that would be
    // accepted in decimal.
    QTest::newRow("rate in hexadecimal") << port + QStringList { "-b", "0x1c200", "app.bin" }
                                         << "baud rate '0x1c200' is not a number";
    // 1500000 is inside the general range, so it takes the second, per-family check to refuse it.
    // That limit holds for both ESP8266 families.
    QTest::newRow("ESP8266 above its highest rate")
        << port + QStringList { "-b", "1500000", "--family", "esp8266rtos", "app.bin" }
        << "baud rate 1500000 needs an ESP32: an ESP8266 is spoken to at 921600 at most";
    QTest::newRow("same port twice") << QStringList { "--port", "COM5", "--port", "COM5", "app.bin" }
                                     << "port COM5 is given twice";
    QTest::newRow("address not a number")
        << port + QStringList { "0x1g00:boot.bin" } << "address '0x1g00' in '0x1g00:boot.bin' is not a number";
    // 0x100000000 is 2 to the power 32, one more than the highest 32-bit address. Cut to 32 bits
    // it would become 0, which is a valid address, so the overflow has to be noticed before the
    // value is stored.
    QTest::newRow("address beyond 32 bits") << port + QStringList { "0x100000000:boot.bin" }
                                            << "address 0x100000000 in '0x100000000:boot.bin' is out of range (32 bits "
                                               "at most)";
    // 0x1800 is 6144, one and a half times 4096. Image addresses must lie on a 4 KiB boundary.
    QTest::newRow("address not a multiple of 4 KiB")
        << port + QStringList { "0x1800:boot.bin" }
        << "address 0x1800 in '0x1800:boot.bin' is not a multiple of 4 KiB (0x1000)";
    QTest::newRow("pair without a file") << port + QStringList { "0x1000:" }
                                         << "no file after the address in '0x1000:'";
    QTest::newRow("two image files") << port + QStringList { "a.bin", "b.bin" }
                                     << "more than one image file: 'a.bin' and 'b.bin'";
    // The two forms exclude each other: a lone FILE gets its addresses from the family's plan,
    // while pairs bring their own.
    QTest::newRow("FILE and pairs") << port + QStringList { "app.bin", "0x1000:boot.bin" }
                                    << "give either FILE or ADDR:FILE pairs, not both";
    QTest::newRow("--verify for an ESP8266 family")
        << port + QStringList { "--family", "esp8266rtos", "--verify", "app.bin" }
        << "--verify needs an ESP32: the ESP8266 ROM cannot hash its flash";
    // The underscore spelling is not taken as another form of no-reset; choices must match
    // exactly.
    QTest::newRow("--before spelt with an underscore") << port + QStringList { "--before", "no_reset", "app.bin" }
                                                       << "unknown reset 'no_reset' (default-reset|usb-reset|no-reset)";
    QTest::newRow("--after soft-reset") << port + QStringList { "--after", "soft-reset", "app.bin" }
                                        << "unknown --after choice 'soft-reset' (hard-reset|no-reset)";
    QTest::newRow("unknown option") << port + QStringList { "--erase-all", "app.bin" }
                                    << "unknown option '--erase-all'";
    QTest::newRow("option without its value") << QStringList { "app.bin", "--port" } << "option '--port' needs a value";
    // An option at the very end has nothing to take as its value. The message repeats the option
    // as typed, "-b" and not the long name.
    QTest::newRow("short option without its value")
        << QStringList { "app.bin", "-p", "COM5", "-b" } << "option '-b' needs a value";
    QTest::newRow("info takes no file") << QStringList { "info", "app.bin" } << "info takes no file: 'app.bin'";
    // "0x1000" has no colon, so there is no size to read. The examples in the message show that a
    // size may be hexadecimal or carry a K suffix.
    QTest::newRow("erase region without a size")
        << QStringList { "erase", "0x1000" } << "region '0x1000' is not ADDR:SIZE (0x10000:0x2000, 0x100000:64K)";
    // The start lies on a boundary but the size is 100 bytes, so the end does not. Erasing needs
    // both on 4 KiB; reading has no such rule, as readTargets shows.
    QTest::newRow("erase region off the sectors") << QStringList { "erase",
        "0x1000:100" } << "region '0x1000:100' does not start and end on 4 KiB (0x1000) boundaries";
    // 8K is 0x2000, and 0x3ff000 + 0x2000 = 0x401000, which is past the 0x400000 bytes of a 4M
    // flash. The message prints the size in hexadecimal, not as it was typed.
    QTest::newRow("erase region past the flash") << QStringList { "erase", "--flash-size", "4M", "0x3ff000:8K" }
                                                 << "region 0x3ff000:0x2000 ends past the 4M flash (--flash-size)";
    QTest::newRow("read region past the flash") << QStringList { "read", "--family", "esp32", "--flash-size", "4M",
        "0x3ff000:8K", "nvs.bin" } << "region 0x3ff000:0x2000 ends past the 4M flash (--flash-size)";
    QTest::newRow("read region of no bytes") << QStringList { "read", "--family", "esp32", "0x9000:0", "nvs.bin" }
                                             << "region '0x9000:0' reads nothing: its size is 0";
    // Regions and files come in pairs. Three words leave the last region without a file, so the
    // whole command is refused.
    QTest::newRow("read region without its file") << QStringList { "read", "--family", "esp32", "0x9000:0x6000",
        "nvs.bin", "0x10000:4K" } << "read takes FILE (the whole --flash-size) or ADDR:SIZE FILE pairs";
    QTest::newRow("read without a file") << QStringList { "read", "--family", "esp32" }
                                         << "read takes FILE (the whole --flash-size) or ADDR:SIZE FILE pairs";
    // The regions differ, so the repeated file name alone is the reason for the refusal.
    QTest::newRow("read into one file twice") << QStringList { "read", "--family", "esp32", "0x9000:4K", "a.bin",
        "0xa000:4K", "a.bin" } << "file 'a.bin' is given twice";
    // Flashing accepts several ports, but reading takes one, because the named files can hold the
    // contents of one module.
    QTest::newRow("read from two ports") << QStringList { "read", "--family", "esp32", "-p", "COM5", "-p", "COM6",
        "whole.bin" } << "read takes one port: its files are that module's";
    QTest::newRow("read from an ESP8266") << QStringList { "read", "--family", "esp8266rtos", "whole.bin" }
                                          << "read needs an ESP32 or a later chip: the ESP8266's ROM cannot read flash";
    // No family is given, so the default esp8266 applies and --backup is refused. The same holds
    // for the --skip-unchanged row further down.
    QTest::newRow("--backup for an ESP8266 family") << port + QStringList { "--backup", "old", "app.bin" }
                                                    << "--backup needs an ESP32 or a later chip: the ESP8266's ROM "
                                                       "cannot read flash";
    QTest::newRow("--restore and images")
        << port + QStringList { "--family", "esp32", "--restore", "old/a.manifest", "app.bin" }
        << "give either --restore or the images, not both";
    // The family is esp32 and no image is given, which leaves --erase as the only thing that
    // conflicts with --restore.
    QTest::newRow("--restore with --erase")
        << port + QStringList { "--family", "esp32", "--restore", "old/a.manifest", "--erase" }
        << "--restore writes one module's backup back: not with --erase";
    // Zero is a number but would mean no time at all, so it shares its message with text that is
    // not a number.
    QTest::newRow("monitor time of 0") << QStringList { "monitor", "--monitor-time", "0" }
                                       << "monitor time '0' is not a number of seconds above 0";
    // After "--" the word "--erase" is a file name. It therefore counts as a second image and does
    // not switch erasing on.
    QTest::newRow("an option after -- is a file")
        << port + QStringList { "--", "app.bin", "--erase" } << "more than one image file: 'app.bin' and '--erase'";
    QTest::newRow("flag given a value") << port + QStringList { "--erase=yes", "app.bin" }
                                        << "option '--erase' takes no value";
    // The ending of the report's name has to be one of the two record formats, CSV or JSON lines,
    // so another ending is refused while parsing.
    QTest::newRow("report of another kind") << port + QStringList { "--report", "units.txt", "app.bin" }
                                            << "report file 'units.txt' must end in .csv or .jsonl";
    QTest::newRow("--skip-unchanged for an ESP8266 family")
        << port + QStringList { "--skip-unchanged", "app.bin" }
        << "--skip-unchanged needs an ESP32: the ESP8266 ROM cannot hash its flash";
    QTest::newRow("--skip-unchanged after an erase")
        << port + QStringList { "--family", "esp32", "--skip-unchanged", "--erase", "app.bin" }
        << "--skip-unchanged and --erase exclude each other: the erase leaves nothing to skip";
    // "port" adds --port COM5, which conflicts with --watch. The message points to the pattern
    // form, which is how a watched port is named.
    QTest::newRow("--watch with --port") << port + QStringList { "--watch", "app.bin" }
                                         << "--watch takes its ports as patterns (--watch=PATTERN), not --port";
    // A usb: pattern needs both IDs. With "usb:10c4" the product ID is absent, and the pattern is
    // refused rather than matching every product of that vendor.
    QTest::newRow("USB pattern without its IDs") << QStringList { "--watch=usb:10c4",
        "app.bin" } << "watch pattern 'usb:10c4' is not usb:VID:PID (hexadecimal IDs, as usb:10c4:ea60)";
}

void TestCliCommandLine::badArguments()
{
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    // A refused line carries no command line at all, only its error, so a caller cannot go on with
    // half-parsed options. The message is compared whole.
    const cli::ParsedCommandLine result = cli::parse_command_line(toArgs(args));
    QVERIFY(!result.command_line.has_value());
    QCOMPARE(QString::fromStdString(result.error), message);
}

void TestCliCommandLine::helpAndVersionNeedNothingElse()
{
    // Neither call names a port or an image, which an ordinary run without them would be refused
    // for. Both must still parse, with the matching flag set.
    const cli::ParsedCommandLine help = cli::parse_command_line({ "--help" });
    QVERIFY(help.command_line && help.command_line->help);
    const cli::ParsedCommandLine version = cli::parse_command_line({ "--version" });
    QVERIFY(version.command_line && version.command_line->version);
    // Wrapped into 80 columns, as every line of the help; choices too long for
    // a line are the help's to list.
    const QString usage
        = QStringLiteral("usage: orvanta-flash [-p PORT ...] [-b N] [--family NAME]\n"
                         "                     [--before default-reset|usb-reset|no-reset]\n"
                         "                     [--after hard-reset|no-reset] [--flash-size 1M|4M|16M]\n"
                         "                     [--flash-mode qio|qout|dio|dout] [--erase] [--verify]\n"
                         "                     [--compress|--no-compress] [--skip-unchanged]\n"
                         "                     [--report FILE] [--backup DIR] [--watch[=PATTERN] ...]\n"
                         "                     [--monitor] [--monitor-baud N] [--monitor-time SECONDS]\n"
                         "                     [--json] [-v] [--] FILE | ADDR:FILE ... | --restore\n"
                         "                     MANIFEST");
    // The usage is compared as one text, so its line breaks and the indent of its continuation
    // lines are part of what is tested.
    QCOMPARE(QString::fromStdString(cli::usage_line()), usage);
    const QString helpText = QString::fromStdString(cli::help_text());
    QVERIFY(helpText.startsWith(usage + "\n       orvanta-flash ports [--json]\n"));
    // Each command's usage, made from what it takes.
    QVERIFY2(helpText.contains("       orvanta-flash monitor [-p PORT ...] [--family NAME] [--monitor-baud N]\n"
                               "                             [--monitor-time SECONDS] [--json]\n"),
        qPrintable(helpText));
    // mid(7) drops the seven characters of "usage: ". In the help text the later usage lines have
    // seven spaces in that place, so only what follows can be searched for.
    for (const cli::Command& command : cli::commands()) {
        QVERIFY(helpText.contains(QString::fromStdString(cli::usage_line(command.command)).mid(7)));
    }
    // Checks the 80-column limit on every line of the help, including those taken from the
    // commands' own usage. The offending line is printed on failure.
    for (const QString& line : helpText.split(QLatin1Char('\n'))) {
        QVERIFY2(line.size() <= 80, qPrintable(line));
    }
}

void TestCliCommandLine::manualPageNamesTheSameOptions()
{
    QFile page(QStringLiteral(ORVANTA_FLASH_MANUAL));
    QVERIFY2(page.open(QIODevice::ReadOnly | QIODevice::Text), qPrintable(page.fileName()));
    // The page's source writes a hyphen as a backslash and a dash. Turning these into plain dashes
    // lets the option names be compared with those of the program.
    const QString text = QString::fromUtf8(page.readAll()).replace(QLatin1String("\\-"), QLatin1String("-"));
    // The first call keeps what follows the OPTIONS heading, the second cuts it at the next
    // section heading. If the heading is not found the result is empty, and the check below fails
    // instead of comparing nothing.
    const QString options = text.section(QLatin1String(".SH OPTIONS\n"), 1).section(QLatin1String("\n.SH "), 0, 0);
    QVERIFY(!options.isEmpty());
    // The tag line after each .TP names its options, e.g. .BR -v ", " --verbose
    const QRegularExpression tagLine(QStringLiteral("^\\.TP\n(.*)$"), QRegularExpression::MultilineOption);
    // Matches a long option, a one-letter option or a bare "--". The look-behind and look-ahead
    // refuse a match that touches a letter, digit, underscore or dash, so the "-r" inside
    // "no-reset" is not taken for an option.
    const QRegularExpression optionName(QStringLiteral("(?<![\\w-])(--[a-z][a-z-]*|-[a-z]|--)(?![\\w-])"));
    QStringList manual;
    // The outer loop goes through the tag lines and the inner one through the names in each, so
    // the tag in the example above gives both -v and --verbose. Options mentioned in running text
    // are not collected.
    for (auto tags = tagLine.globalMatch(options); tags.hasNext();) {
        for (auto names = optionName.globalMatch(tags.next().captured(1)); names.hasNext();) {
            manual << names.next().captured(1);
        }
    }
    QStringList table;
    for (const std::string& name : cli::option_names()) {
        table << QString::fromStdString(name);
    }
    // Both lists are sorted because the page and the program may order options differently.
    // Repeats are kept, so an option tagged twice in the page fails just as one left out does.
    manual.sort();
    table.sort();
    QCOMPARE(manual, table);
}

void TestCliCommandLine::manualPageNamesTheSameCommands()
{
    QFile page(QStringLiteral(ORVANTA_FLASH_MANUAL));
    QVERIFY2(page.open(QIODevice::ReadOnly | QIODevice::Text), qPrintable(page.fileName()));
    // Cuts out the SYNOPSIS section in the same way as the options test cuts out OPTIONS. An
    // absent heading leaves the text empty, which then shows as a list without commands.
    const QString synopsis = QString::fromUtf8(page.readAll())
                                 .section(QLatin1String(".SH SYNOPSIS\n"), 1)
                                 .section(QLatin1String("\n.SH "), 0, 0);
    // Matches a line that holds the program name and a single lower-case word and nothing else. A
    // line with the program name alone has no word to capture and is passed over.
    const QRegularExpression commandLine(
        QStringLiteral("^\\.B orvanta-flash ([a-z]+)$"), QRegularExpression::MultilineOption);
    QStringList manual;
    for (auto lines = commandLine.globalMatch(synopsis); lines.hasNext();) {
        manual << lines.next().captured(1);
    }
    QStringList table;
    for (const cli::Command& command : cli::commands()) {
        // The table also holds an entry with an empty word, for a run without a command word. It
        // has no name to look for in the synopsis, so it is left out of the comparison.
        if (*command.word != '\0') {
            table << QString::fromLatin1(command.word);
        }
    }
    manual.sort();
    table.sort();
    QCOMPARE(manual, table);
}

// Each command refuses, as bad usage naming it, what only another takes; its
// usage line follows.
void TestCliCommandLine::commandsRefuseOptionsTheyDoNotTake_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("usage");  // the start of the usage line that follows

    QTest::newRow("info --watch") << QStringList { "info", "--watch" } << "info takes no option '--watch'"
                                  << "usage: orvanta-flash info [-p PORT ...]";
    // Several options are refused here; the message names the first of them in command-line order.
    QTest::newRow("info --verify --erase --report")
        << QStringList { "info", "--verify", "--erase", "--report", "r.csv" } << "info takes no option '--verify'"
        << "usage: orvanta-flash info";
    // --version belongs to the program and not to a command, so it is refused after "info". --help
    // is different: commandsTakeTheirOptions accepts it after "erase".
    QTest::newRow("info --version") << QStringList { "info", "--version" } << "info takes no option '--version'"
                                    << "usage: orvanta-flash info";
    // Even "--" counts as an option a command has to accept. info takes no file, so there is
    // nothing for it to separate.
    QTest::newRow("info --") << QStringList { "info", "-p", "COM5", "--" } << "info takes no option '--'"
                             << "usage: orvanta-flash info";
    // The option was given with a value, but the message names the option alone.
    QTest::newRow("erase --watch") << QStringList { "erase", "--watch=usb:10c4:ea60" }
                                   << "erase takes no option '--watch'"
                                   << "usage: orvanta-flash erase";
    QTest::newRow("erase --monitor") << QStringList { "erase", "-p", "COM5", "--monitor" }
                                     << "erase takes no option '--monitor'"
                                     << "usage: orvanta-flash erase";
    QTest::newRow("erase --skip-unchanged")
        << QStringList { "erase", "--skip-unchanged", "0x1000:4K" } << "erase takes no option '--skip-unchanged'"
        << "usage: orvanta-flash erase";
    QTest::newRow("monitor --watch") << QStringList { "monitor", "--watch" } << "monitor takes no option '--watch'"
                                     << "usage: orvanta-flash monitor";
    // The option is reported in the short form that was typed. The monitor's rate has an option of
    // its own, --monitor-baud.
    QTest::newRow("monitor -b") << QStringList { "monitor", "-p", "COM5", "-b", "460800" }
                                << "monitor takes no option '-b'"
                                << "usage: orvanta-flash monitor";
    QTest::newRow("monitor --flash-mode")
        << QStringList { "monitor", "--flash-mode=dio" } << "monitor takes no option '--flash-mode'"
        << "usage: orvanta-flash monitor";
    // The line break at the end pins the complete usage line: nothing may follow "[--json]" on it.
    // The rows for other commands compare just the start of theirs.
    QTest::newRow("ports -p") << QStringList { "ports", "-p", "COM5" } << "ports takes no option '-p'"
                              << "usage: orvanta-flash ports [--json]\n";
    QTest::newRow("ports --family") << QStringList { "ports", "--family", "esp32" }
                                    << "ports takes no option '--family'"
                                    << "usage: orvanta-flash ports [--json]\n";
    // An option that no command knows gets the general "unknown option" message, but the usage
    // shown is still that of the command in use.
    QTest::newRow("ports, an unknown option") << QStringList { "ports", "--all" } << "unknown option '--all'"
                                              << "usage: orvanta-flash ports [--json]\n";
}

void TestCliCommandLine::commandsRefuseOptionsTheyDoNotTake()
{
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    QFETCH(QString, usage);

    // run_command writes to the C streams it is given, so temporary files collect its two outputs
    // separately. The system removes them once they are closed.
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    QVERIFY(out && err);
    // This goes through run_command and not just the parser, so the exit code and the way the
    // message is printed are covered too. Bad usage exits with 1.
    QCOMPARE(cli::run_command(toArgs(args), out, err), 1);
    // Reads a stream back from its start. The rewind is needed because writing left the position
    // at the end, and C requires a repositioning between writing and reading. The stream is closed
    // at the end, so this can be called once for each.
    const auto text = [](std::FILE* file) {
        std::rewind(file);
        QByteArray bytes;
        char buffer[512];
        // Reads blocks of up to 512 bytes until fread returns 0. The count is passed to append
        // because the last block is usually shorter and the bytes are not terminated by a zero.
        for (size_t count; (count = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
            bytes.append(buffer, static_cast<int>(count));
        }
        std::fclose(file);
        return QString::fromUtf8(bytes);
    };
    // Nothing may reach the standard output on bad usage, so that a program reading --json output
    // does not get an error message mixed into it.
    QCOMPARE(text(out), QString());
    const QString shown = text(err);
    // Only the start is compared: the program name, the message and the usage on the line after
    // it. The remainder of a long usage line is left open.
    QVERIFY2(shown.startsWith("orvanta-flash: " + message + "\n" + usage), qPrintable(shown));
}

// The subcommand is stored as an int because Qt Test needs a type its meta-object system knows; an
// int needs no registration of the enumeration.
void TestCliCommandLine::commandsTakeTheirOptions_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("command");

    QTest::newRow("info, its resets and rate") << QStringList { "info", "-p", "COM5", "-b", "460800", "--before",
        "usb-reset", "--after", "no-reset", "--family", "auto", "--flash-size", "4M", "--json", "-v" }
                                               << static_cast<int>(cli::Subcommand::Info);
    QTest::newRow("erase, regions after --")
        << QStringList { "erase", "-p", "COM5", "--family", "esp32", "--after=no-reset", "--json", "--", "0x1000:4K" }
        << static_cast<int>(cli::Subcommand::Erase);
    QTest::newRow("monitor, its rate and time") << QStringList { "monitor", "-p", "COM5", "--family", "esp8266",
        "--monitor-baud", "74880", "--monitor-time", "3", "--json" }
                                                << static_cast<int>(cli::Subcommand::Monitor);
    QTest::newRow("ports --json") << QStringList { "ports", "--json" } << static_cast<int>(cli::Subcommand::Ports);
    // erase is given neither a port nor a region, and --help still lets it parse. The command is
    // kept, so the help can be the one for erase.
    QTest::newRow("help of a command") << QStringList { "erase", "--help" } << static_cast<int>(cli::Subcommand::Erase);
}

void TestCliCommandLine::commandsTakeTheirOptions()
{
    QFETCH(QStringList, args);
    QFETCH(int, command);
    const cli::ParsedCommandLine parsed = cli::parse_command_line(toArgs(args));
    QVERIFY2(parsed.command_line.has_value(), parsed.error.c_str());
    // Shows which command was recognised. The values of the options are not looked at here; it is
    // enough that none of them was refused.
    QCOMPARE(static_cast<int>(parsed.command_line->command), command);
}

void TestCliCommandLine::readTargets_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("reads");  // address|size|file of each, in order

    // A file alone means the whole flash: from address 0 for the size given by --flash-size, and
    // 4M is 4 * 1024 * 1024 = 4194304 bytes.
    QTest::newRow("the whole flash") << QStringList { "read", "--family", "esp32", "--flash-size", "4M", "all.bin" }
                                     << QStringList { "0|4194304|all.bin" };
    // Reading has no 4 KiB rule: 0x1001 is 4097 and the size is 100 bytes, and both are accepted.
    // In the first pair 0x9000 is 36864 and 0x6000 is 24576.
    QTest::newRow("regions of any length, after --") << QStringList { "read", "--family", "auto", "--", "0x9000:0x6000",
        "nvs.bin", "0x1001:100", "odd.bin" } << QStringList { "36864|24576|nvs.bin", "4097|100|odd.bin" };
}

void TestCliCommandLine::readTargets()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, reads);
    const cli::ParsedCommandLine parsed = cli::parse_command_line(toArgs(args));
    QVERIFY2(parsed.command_line.has_value(), parsed.error.c_str());
    QStringList got;
    // The targets are printed in decimal in the order they were parsed, so each region is also
    // checked to have kept its own file.
    for (const cli::ReadTarget& read : parsed.command_line->reads) {
        got << QString("%1|%2|%3").arg(read.address).arg(read.size).arg(QString::fromStdString(read.file));
    }
    QCOMPARE(got, reads);
}

void TestCliCommandLine::planOfEachFamilyAndExplicitPairs_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("plan");  // status|file|address of each image, in order
    const QStringList port { "-p", "COM5" };
    // The first field is the status text of the step, which may be empty. For this family the plan
    // is a single image at address 0.
    QTest::newRow("esp8266: the application alone at 0")
        << port + QStringList { "app.bin" } << QStringList { "Прошивка приложения...|app.bin|0x0" };
    // The flash size picks the partition table's file: 4M gives the one ending in 4MB, and the 16M
    // row below gets 16MB. The bootloader's file does not depend on it.
    QTest::newRow("esp8266rtos on 4M") << port
            + QStringList { "--family", "esp8266rtos", "--flash-size", "4M", "app.bin" }
                                       << QStringList { "Прошивка Bootloader...|esp8266_bootloader.bin|0x0",
                                              "Прошивка Partitions...|esp8266_partitions_4MB.bin|0x8000",
                                              "Прошивка приложения...|app.bin|0x10000" };
    // The esp32 bootloader goes to 0x1000, not 0 as for esp8266rtos. The application keeps the
    // folder it was given with, while the bootloader and partition table are named without one.
    QTest::newRow("esp32 on 16M: no text before the partition table")
        << port + QStringList { "--family", "esp32", "--flash-size", "16M", "fw/app.bin" }
        << QStringList { "Прошивка Bootloader...|esp32_bootloader.bin|0x1000", "|esp32_partitions_16MB.bin|0x8000",
               "Прошивка приложения...|fw/app.bin|0x10000" };
    // Explicit pairs replace the family's plan entirely: no bootloader is added, no status text is
    // set and the order is not sorted by address, so 0x1000 stays ahead of 0x0.
    QTest::newRow("pairs as given, whatever the family")
        << port + QStringList { "--family", "esp32", "0x1000:boot.bin", "0x0:first.bin" }
        << QStringList { "|boot.bin|0x1000", "|first.bin|0x0" };
}

void TestCliCommandLine::planOfEachFamilyAndExplicitPairs()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, plan);
    const cli::ParsedCommandLine parsed = cli::parse_command_line(toArgs(args));
    QVERIFY2(parsed.command_line.has_value(), parsed.error.c_str());
    QStringList steps;
    // The plan is made from the parsed line alone and no file is opened, so the names in the rows
    // need not exist.
    for (const ImagePlanStep& step : cli::planned_images(*parsed.command_line)) {
        steps << QStringLiteral("%1|%2|0x%3")
                     .arg(QString::fromStdString(step.status), QString::fromStdString(step.file))
                     .arg(step.address, 0, 16);
    }
    QCOMPARE(steps, plan);
}

void TestCliCommandLine::unusableImages_data()
{
    // The third part of each image says what to create: a number of bytes, a folder, or nothing at
    // all.
    QTest::addColumn<QStringList>("images");  // address:file:size, or address:file:dir / :missing
    QTest::addColumn<QString>("flashSize");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    // 5000 bytes from 0x0 end at 0x1388, inside the sector that starts at 0x1000, so an image at
    // 0x2000 is clear of it.
    QTest::newRow("all fine") << QStringList { "0x0:a.bin:5000", "0x2000:b.bin:100" } << "1M" << 0 << "";
    // Trouble with a file itself gives exit code 5: absent, a folder, or empty. Images that are
    // readable but do not fit together or do not fit the flash give 1, as in the later rows.
    QTest::newRow("missing file") << QStringList { "0x0:a.bin:10", "0x10000:gone.bin:missing" } << "1M" << 5
                                  << "image gone.bin: No such file or directory";
    QTest::newRow("a directory") << QStringList { "0x0:sub:dir" } << "1M" << 5 << "image sub: is a directory";
    QTest::newRow("empty image") << QStringList { "0x0:a.bin:10", "0x1000:empty.bin:0" } << "1M" << 5
                                 << "image empty.bin: is empty";
    // The first image is 5000 bytes, more than the 4096 before 0x1000, so it runs into the second
    // by 904 bytes.
    QTest::newRow("overlapping images") << QStringList { "0x0:a.bin:5000", "0x1000:b.bin:10" } << "1M" << 1
                                        << "images a.bin at 0x0 and b.bin at 0x1000 overlap";
    // 0x3ff000 + 4096 = 0x400000, exactly the end of a 4M flash. The end is exclusive, so this
    // still fits; the next row goes one sector further and is refused.
    QTest::newRow("image ending at the flash end") << QStringList { "0x3ff000:8K.bin:4096" } << "4M" << 0 << "";
    QTest::newRow("image past the flash end")
        << QStringList { "0x0:boot.bin:100", "0x3ff000:8K.bin:8192" } << "4M" << 1
        << "image 8K.bin at 0x3ff000 ends at 0x401000, past the end of the 4M flash (0x400000)";
    // 2097152 bytes are 0x200000, twice the 0x100000 of the 1M flash. Without a larger
    // --flash-size such an image is refused before anything is sent.
    QTest::newRow("2 MiB image on the default 1M flash")
        << QStringList { "0x0:app.bin:2097152" } << "1M" << 1
        << "image app.bin at 0x0 ends at 0x200000, past the end of the 1M flash (0x100000)";
}

void TestCliCommandLine::unusableImages()
{
    QFETCH(QStringList, images);
    QFETCH(QString, flashSize);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The images are named without a folder, so they are looked up in the working directory.
    // Moving into the temporary one also keeps its changing path out of the messages being
    // compared.
    QVERIFY(QDir::setCurrent(dir.path()));
    std::vector<ImagePlanStep> steps;
    for (const QString& image : images) {
        // The split gives address, name and kind in that order, so the names in these rows must
        // not hold a colon.
        const QStringList parts = image.split(':');
        if (parts[2] == "dir") {
            QVERIFY(QDir().mkdir(parts[1]));
        } else if (parts[2] != "missing") {
            QFile file(parts[1]);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Fills the file to the wanted size; what the bytes are does not matter here. A size
            // of 0 leaves an empty file. The file is closed at the end of this block, so its full
            // length is on disk before check_images looks at it.
            file.write(QByteArray(parts[2].toInt(), '\x5a'));
        }
        // A step is added for absent files and folders too, since finding those is what
        // check_images is tested for. Base 16 accepts the 0x prefix.
        steps.push_back({ "", parts[1].toStdString(), parts[0].toUInt(nullptr, 16) });
    }
    const cli::ImageSet set = cli::check_images(steps, loader::kEsp8266, flashSize.toStdString());
    QCOMPARE(set.exit_code, exitCode);
    QCOMPARE(QString::fromStdString(set.error), message);
    // The loaded images are counted only on success; after a refusal the test makes no demand on
    // what the set holds.
    if (exitCode == 0) {
        QCOMPARE(set.images.size(), steps.size());
    }
}

void TestCliCommandLine::portThatRefusesTheRate()
{
    // A driver that takes no such rate, which a pseudo-terminal never refuses.
    auto free = std::make_shared<FakeBackendState>();
    // The states are held by shared pointers so that the test can still read their events and
    // writes after open_ports has dropped the backends.
    auto refusing = std::make_shared<FakeBackendState>();
    refusing->line_settings_fail = true;
    refusing->error_text = "Invalid argument";
    std::vector<std::shared_ptr<FakeBackendState>> states { free, refusing };
    size_t made = 0;
    // The factory hands out the states in turn, so COM5 gets the willing one and COM6 the refusing
    // one. This relies on the ports being opened in order with one backend each; a third call
    // would run past the end of the vector.
    const cli::OpenedPorts opened = cli::open_ports(
        { "COM5", "COM6" }, 921600, 115200, [&states, &made] { return std::make_unique<FakeBackend>(states[made++]); });
    QCOMPARE(opened.failed_port, std::string("COM6"));
    QCOMPARE(opened.reason, std::string("cannot be set to 921600 baud: Invalid argument"));
    // Opening is all or nothing: COM5 opened without trouble, but the refusal of COM6 leaves the
    // caller with no port at all.
    QVERIFY(opened.ports.empty());
    // Both were closed again before anything was sent.
    QCOMPARE(free->events.back(), std::string("close"));
    QCOMPARE(refusing->events.back(), std::string("close"));
    // Neither module was sent a byte, so a refused rate leaves both as they were.
    QVERIFY(free->writes.empty() && refusing->writes.empty());
}

void TestCliCommandLine::progressLineFitsTheTerminal_data()
{
    QTest::addColumn<int>("columns");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("step");  // empty: the run has ended, written and verified
    QTest::addColumn<QString>("line");
    const QString usb = "/dev/ttyUSB0";
    const QString writing = "writing app.bin at 0x10000";
    // Half of 307200 bytes is 153600, or 150.0 KiB, which gives 50% and 12 of the bar's 24 cells.
    // Written in 10 seconds that is 15.0 KiB/s, and the other half takes 10 more seconds.
    QTest::newRow("200 columns: everything")
        << 200 << usb << writing
        << "/dev/ttyUSB0 [############............]  50%  150.0 KiB / 300.0 KiB  15.0 KiB/s  0:10 left  "
           "writing app.bin at 0x10000";
    // When space runs short the bar and the byte counts go first, while the percentage, rate, time
    // left and step stay.
    QTest::newRow("80 columns: no bar, no byte counts")
        << 80 << usb << writing << "/dev/ttyUSB0  50%  15.0 KiB/s  0:10 left  writing app.bin at 0x10000";
    // The rate and time left go next, then the step is cut and ends in three dots. The result is
    // 39 characters, one below the width.
    QTest::newRow("40 columns: the step cut short")
        << 40 << usb << writing << "/dev/ttyUSB0  50%  writing app.bin a...";
    // Each Cyrillic letter takes two bytes in UTF-8, so counting bytes would cut the name much
    // earlier. The first of the four dots belongs to the file name; the other three mark the cut.
    QTest::newRow("40 columns: a Cyrillic file name counts by characters") << 40 << usb << "writing прошивка.bin at 0x0"
                                                                           << "/dev/ttyUSB0  50%  writing прошивка....";
    const QString temporary = "/tmp/orvanta-test-5x8Qz/ttyESP32";
    QTest::newRow("200 columns: a long port name whole")
        << 200 << temporary << ""
        << "/tmp/orvanta-test-5x8Qz/ttyESP32 [########################] 100%  300.0 KiB / 300.0 KiB  "
           "written, verified in 12.0 s";
    // The port name is cut to 20 characters from the left, because its end is what tells ports
    // apart. This finished run has room for the byte counts but not the bar.
    QTest::newRow("80 columns: a long port name shortened from the left, no bar")
        << 80 << temporary << ""
        << "...st-5x8Qz/ttyESP32 100%  300.0 KiB / 300.0 KiB  written, verified in 12.0 s";
    // The name shrinks to 12 characters here, leaving room for the start of the result. The line
    // is 39 characters long.
    QTest::newRow("40 columns: the result kept") << 40 << temporary << ""
                                                 << ".../ttyESP32 100%  written, verified...";
}

void TestCliCommandLine::progressLineFitsTheTerminal()
{
    QFETCH(int, columns);
    QFETCH(QString, port);
    QFETCH(QString, step);
    QFETCH(QString, line);
    // One moment is taken and used for every time below. Reading the clock again would add a
    // little to each span and could change the rate or the seconds shown.
    const cli::Clock::time_point now = cli::Clock::now();
    cli::PortProgress progress;
    progress.port = port.toStdString();
    progress.images = { { "app.bin", 0x10000, 307200, true } };
    progress.total_bytes = 307200;
    // The whole run began 12 seconds ago, which is the "12.0 s" in the finished lines. The rate is
    // not measured from here.
    progress.started = now - std::chrono::seconds(12);
    if (step.isEmpty()) {
        progress.done = true;
        progress.ended = now;
        progress.written_bytes = 307200;
    } else {
        progress.step = step.toStdString();
        // Writing began later than the run, so the rate counts from here: 153600 / 10 is 15.0
        // KiB/s. Measured over the full 12 seconds it would be 12.5.
        progress.writing_since = now - std::chrono::seconds(10);
        progress.written_bytes = 153600;
    }
    // The width of the port column comes from the whole list of ports and is then handed to each
    // line, so that the lines of several ports can align. Here the list has one entry.
    const size_t width = cli::port_columns({ progress }, static_cast<size_t>(columns));
    const std::string fitted = cli::progress_line(progress, width, static_cast<size_t>(columns), now);
    QCOMPARE(QString::fromStdString(fitted), line);
    // The line must stay strictly below the width, since a character in the last column can make a
    // terminal wrap. It is measured in columns and not bytes.
    QVERIFY(cli::columns(fitted) < static_cast<size_t>(columns));
}

void TestCliCommandLine::recordLinesKeepEveryField()
{
    cli::UnitRecord record("COM5");
    // A fixed moment, so the expected text can be written out. Both formats give it in UTC, so the
    // result does not depend on the time zone of the machine.
    record.started = std::chrono::system_clock::from_time_t(1765815653);
    record.seconds = 12.34;
    record.chip = "ESP32";
    record.mac = "24:0a:c4:11:22:33";
    const std::string md5(32, 'a');
    // One image of each outcome: written and verified, skipped, and not reached. The last has no
    // size and no hash, which must show as 0 and an empty field and not shift the fields after it.
    record.images = { { 0x1000, 20004, md5, ImageResult::State::Written, true },
        { 0x8000, 3072, md5, ImageResult::State::Skipped, true }, { 0x10000, 0, "", {}, false } };
    // The result column is text made from the exit code: this one reads "write failed" in both
    // formats.
    record.exit_code = cli::kExitWriteFailed;
    // A reason with the CSV's separator, its quote and a line break.
    record.reason = "the module answered \"FLASH_WRITE_ERR\", at 0x10000\nagain";

    QCOMPARE(QString::fromStdString(cli::record_header(cli::RecordFormat::Csv)),
        "time,port,chip,mac,result,reason,seconds,images\n");
    // The reason holds a comma, quotes and a line break, so the field is put in quotes and each
    // inner quote is doubled. The line break stays as it is, which means one CSV record can span
    // two lines. 12.34 seconds are rounded to 12.3.
    QCOMPARE(QString::fromStdString(cli::record_line(record, cli::RecordFormat::Csv)),
        "2025-12-15T16:20:53Z,COM5,ESP32,24:0a:c4:11:22:33,write failed,"
        "\"the module answered \"\"FLASH_WRITE_ERR\"\", at 0x10000\nagain\",12.3,"
        "0x1000:20004:"
            + QString::fromStdString(md5) + ":verified 0x8000:3072:" + QString::fromStdString(md5)
            + ":skipped 0x10000:0::unwritten\n");

    const std::string line = cli::record_line(record, cli::RecordFormat::JsonLines);
    // In JSON the line break of the reason is escaped, so the single one left is the end of the
    // record. Reading the file line by line depends on this.
    QCOMPARE(std::count(line.begin(), line.end(), '\n'), 1);
    // JSON lines name their fields in each record, so a report of that kind starts without a
    // header.
    QCOMPARE(cli::record_header(cli::RecordFormat::JsonLines), std::string());
    const QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
    QCOMPARE(object["time"].toString(), "2025-12-15T16:20:53Z");
    QCOMPARE(object["mac"].toString(), "24:0a:c4:11:22:33");
    QCOMPARE(object["result"].toString(), "write failed");
    QCOMPARE(object["reason"].toString(), QString::fromStdString(record.reason));
    QCOMPARE(object["seconds"].toDouble(), 12.3);
    const QJsonArray images = object["images"].toArray();
    QCOMPARE(images.size(), 3);
    QCOMPARE(images[0].toObject()["address"].toInt(), 0x1000);
    QCOMPARE(images[0].toObject()["verified"].toBool(), true);
    QCOMPARE(images[1].toObject()["skipped"].toBool(), true);
    // A skipped image does not count as written, although the flash already holds its contents.
    // The image never reached has neither flag to show for it.
    QCOMPARE(images[1].toObject()["written"].toBool(), false);
    QCOMPARE(images[2].toObject()["written"].toBool(), false);
}

void TestCliCommandLine::jsonStringsStayValid_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("decoded");  // what a JSON reader gets back
    QTest::newRow("plain ASCII with quotes") << QByteArray("say \"hi\"\\") << "say \"hi\"\\";
    QTest::newRow("Cyrillic UTF-8 kept") << QByteArray("прошивка.bin") << "прошивка.bin";
    QTest::newRow("control character") << QByteArray("a\tb") << "a\tb";
    // A byte that is not valid UTF-8 is read as Latin-1: 0xe9 becomes U+00E9. Dropping it or
    // passing it on raw would lose the name or spoil the JSON.
    QTest::newRow("Latin-1 byte") << QByteArray("caf\xe9.bin") << "caf\u00e9.bin";
    // 0xd0 starts a two-byte sequence, but the text ends there. The byte becomes a character of
    // its own, and the check must not read past the end.
    QTest::newRow("sequence cut short") << QByteArray("ab\xd0") << "ab\u00d0";
    // These two bytes are a longer, forbidden spelling of the slash. They must come out as two
    // separate characters and not as "/".
    QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << "\u00c0\u00af";
    // The three bytes would encode U+D800, half of a UTF-16 pair, which UTF-8 does not allow. Each
    // byte is turned into a character by itself.
    QTest::newRow("UTF-16 surrogate") << QByteArray("\xed\xa0\x80") << "\u00ed\u00a0\u0080";
}

void TestCliCommandLine::jsonStringsStayValid()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, decoded);
    const QByteArray literal = QByteArray::fromStdString(cli::json_string(text.toStdString()));
    // Qt replaces invalid UTF-8 while decoding, so encoding the text again gives the same bytes
    // only if the literal was valid. The JSON parser alone might not point this out.
    QVERIFY2(QString::fromUtf8(literal).toUtf8() == literal, "the literal itself is not valid UTF-8");
    QJsonParseError error;
    // A QJsonDocument holds an array or an object at its top, so the bare string is wrapped in an
    // array to be parsed.
    const QJsonDocument document = QJsonDocument::fromJson("[" + literal + "]", &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(document.array().at(0).toString(), decoded);
}

void TestCliCommandLine::portsTable()
{
    // Four kinds of port: not on USB, a known adapter that is free, an unknown device with a long
    // name, and a known adapter in use. The fields portsOf cannot express are set below.
    std::vector<serial::PortInfo> ports = portsOf({ "/dev/ttyS0", "/dev/ttyUSB0 10c4:ea60",
        "/dev/ttyACM0 2341:0043 Arduino Uno R3 with a long product name", "/dev/ttyUSB1 1a86:7523" });
    ports[1].serial_number = "0001";
    ports[1].access = serial::PortAccess::Free;
    ports[2].serial_number = "95530343434351D0C1A1-long-serial";
    ports[2].access = serial::PortAccess::Denied;
    ports[2].access_detail = "owned by root:dialout, mode 0660; you are not in group dialout: sudo usermod -aG "
                             "dialout $USER, then log out and in again";
    ports[3].access = serial::PortAccess::Busy;
    ports[3].access_detail = "open in PID 4242 (minicom)";
    const QString table = QString::fromStdString(cli::ports_table(ports));
    // A known ID gives the adapter's name, otherwise the product name is used, cut to 16
    // characters; the serial number is cut to 18. Empty fields show a dash. Below the table there
    // is a note for each port that is denied or busy, wrapped with its later lines indented by
    // four spaces.
    QCOMPARE(table,
        "PORT          ADAPTER           VID:PID    SERIAL              ACCESS\n"
        "/dev/ttyS0    -                 -          -                   unknown\n"
        "/dev/ttyUSB0  CP210x            10c4:ea60  0001                free\n"
        "/dev/ttyACM0  Arduino Uno R...  2341:0043  95530343434351D...  denied\n"
        "/dev/ttyUSB1  CH340             1a86:7523  -                   busy\n"
        "\n"
        "/dev/ttyACM0 is denied: owned by root:dialout, mode 0660; you are not in group\n"
        "    dialout: sudo usermod -aG dialout $USER, then log out and in again\n"
        "/dev/ttyUSB1 is busy: open in PID 4242 (minicom)\n");
    // The access detail of the denied port is longer than a line, so this also checks that the
    // notes are wrapped and not just the table.
    for (const QString& line : table.split('\n')) {
        QVERIFY2(line.size() <= 80, qPrintable(line));
    }
    // An empty list gives a sentence and not a table with headings alone.
    QCOMPARE(QString::fromStdString(cli::ports_table({})), "no serial ports found\n");
}

void TestCliCommandLine::portsJson()
{
    std::vector<serial::PortInfo> ports = portsOf({ "COM1", "COM3 10c4:ea60 CP2102 \"USB\" bridge" });
    ports[1].manufacturer = "Silicon Labs";
    ports[1].serial_number = "0001";
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(cli::ports_json(ports)), &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    const QJsonArray array = document.array();
    QCOMPARE(array.size(), 2);
    // A port that is not on USB still has every key, with null where nothing is known, so a reader
    // can rely on the keys being there. The access is the text "unknown", not null.
    QCOMPARE(array[0].toObject(),
        QJsonObject({ { "name", "COM1" }, { "adapter", QJsonValue::Null }, { "vendor_id", QJsonValue::Null },
            { "product_id", QJsonValue::Null }, { "manufacturer", QJsonValue::Null }, { "product", QJsonValue::Null },
            { "serial_number", QJsonValue::Null }, { "access", "unknown" }, { "access_detail", QJsonValue::Null } }));
    // The IDs are text of four hexadecimal digits without a prefix. The adapter is the name known
    // for the IDs, while the product is what the device reports, quotes included.
    QCOMPARE(array[1].toObject(),
        QJsonObject({ { "name", "COM3" }, { "adapter", "CP210x" }, { "vendor_id", "10c4" }, { "product_id", "ea60" },
            { "manufacturer", "Silicon Labs" }, { "product", "CP2102 \"USB\" bridge" }, { "serial_number", "0001" },
            { "access", "unknown" }, { "access_detail", QJsonValue::Null } }));
    // Without ports the output is an empty array, so a program reading it still gets valid JSON
    // and not the sentence of the table.
    QCOMPARE(QString::fromStdString(cli::ports_json({})), "[]\n");
}

void TestCliCommandLine::choosingThePort_data()
{
    QTest::addColumn<QStringList>("ports");
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("message");

    QTest::newRow("no ports at all") << QStringList {} << ""
                                     << "no port given (--port PORT), and no USB serial adapter is plugged in";
    // Ports that are not on USB are not chosen, even when there is nothing else, and the message
    // is the same as with no ports at all.
    QTest::newRow("only the PC's own UARTs") << QStringList { "/dev/ttyS0", "/dev/ttyS1" } << ""
                                             << "no port given (--port PORT), and no USB serial adapter is plugged in";
    // The UART beside the adapter does not make the choice unclear, because only USB ports are
    // counted. The name in brackets comes from the known IDs.
    QTest::newRow("one known adapter beside a UART")
        << QStringList { "/dev/ttyS0", "/dev/ttyUSB0 1a86:55d4" } << "/dev/ttyUSB0"
        << "using /dev/ttyUSB0 (CH9102)";
    // An adapter with unknown IDs is still chosen when it is the one USB port. It is named by its
    // product, or as "USB serial" if it reports none, as the next row shows.
    QTest::newRow("one unknown USB serial device") << QStringList { "COM7 2341:0043 Arduino Uno" } << "COM7"
                                                   << "using COM7 (Arduino Uno)";
    QTest::newRow("one unknown USB device without a name") << QStringList { "COM7 1234:5678" } << "COM7"
                                                           << "using COM7 (USB serial)";
    // With two USB ports there is no guess: the choice stays empty and the message lists the
    // candidates, leaving out the UART.
    QTest::newRow("several adapters")
        << QStringList { "/dev/ttyACM0 303a:1001", "/dev/ttyS0", "/dev/ttyUSB0 10c4:ea60" } << ""
        << "no port given (--port PORT), and there are several USB serial adapters: /dev/ttyACM0, /dev/ttyUSB0";
}

void TestCliCommandLine::choosingThePort()
{
    QFETCH(QStringList, ports);
    QFETCH(QString, chosen);
    QFETCH(QString, message);

    const std::vector<serial::PortInfo> list = portsOf(ports);
    // An empty port in the result means a refusal. The listing is then the full table of ports,
    // UARTs included; after a choice it is empty, so nothing but the message is shown.
    const cli::PortChoice choice = cli::choose_port(list);
    QCOMPARE(QString::fromStdString(choice.port), chosen);
    QCOMPARE(QString::fromStdString(choice.message), message);
    // A refusal shows the ports there are to choose from.
    QCOMPARE(QString::fromStdString(choice.listing),
        chosen.isEmpty() ? QString::fromStdString(cli::ports_table(list)) : QString());
}

// Runs the tests under a core application, so no display is needed. The class with Q_OBJECT is
// defined in this .cpp, which is why the generated .moc has to be included after it.
QTEST_GUILESS_MAIN(TestCliCommandLine)
#include "tst_cli_command_line.moc"
