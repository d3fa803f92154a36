// A made-up Linux system for the serial port listing, under a temporary
// directory the listing takes as its root (ORVANTA_SYSTEM_ROOT): sysfs's ttys
// and USB devices, device nodes, processes with open descriptors, lock files.
// No USB adapter exists on the machines the tests run on.
#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class FakeSystem {
public:
    struct Usb {
        QString vendorId;  // "10c4", as sysfs writes it
        QString productId;
        QString manufacturer;
        QString product;
        QString serial;
    };

    bool isValid() const { return dir.isValid(); }
    QString root() const { return dir.path(); }
    // The path the listing names the tty by.
    QString devPath(const QString& tty) const;

    // A tty of a USB adapter: ttyUSB* under a usb-serial port of the interface,
    // ttyACM* on the interface itself. Its node is a file, or a link to target.
    bool addUsbTty(const QString& tty, const Usb& usb, const QString& target = {});
    // A tty of an on-board UART: type 0 when the driver found no chip.
    bool addUart(const QString& tty, int type);
    // A tty with no device behind it (a virtual terminal).
    bool addVirtualTty(const QString& tty);
    // A process holding the given paths open.
    bool addProcess(int pid, const QString& command, const QStringList& openPaths);
    // A UUCP lock file of the tty with the given contents.
    bool addLock(const QString& tty, const QByteArray& contents);

private:
    bool addTty(const QString& tty, const QString& devicePath, const QString& target);
    bool write(const QString& path, const QByteArray& contents);

    QTemporaryDir dir;
    int usbDevices = 0;
};
