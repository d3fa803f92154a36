#include "fake_system.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

QString FakeSystem::devPath(const QString& tty) const
{
    return dir.filePath("dev/" + tty);
}

bool FakeSystem::write(const QString& path, const QByteArray& contents)
{
    if (!QDir().mkpath(QFileInfo(dir.filePath(path)).path())) {
        return false;
    }
    QFile file(dir.filePath(path));
    return file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size();
}

bool FakeSystem::addTty(const QString& tty, const QString& devicePath, const QString& target)
{
    const QString classDir = "sys/class/tty/" + tty;
    if (!QDir().mkpath(dir.filePath(classDir)) || !QDir().mkpath(dir.filePath("dev"))) {
        return false;
    }
    if (!devicePath.isEmpty()
        && (!QDir().mkpath(dir.filePath(devicePath))
            || !QFile::link(dir.filePath(devicePath), dir.filePath(classDir + "/device")))) {
        return false;
    }
    return target.isEmpty() ? write("dev/" + tty, {}) : QFile::link(target, devPath(tty));
}

bool FakeSystem::addUsbTty(const QString& tty, const Usb& usb, const QString& target)
{
    const QString device = QStringLiteral("sys/devices/pci0000:00/0000:00:14.0/usb1/1-%1").arg(++usbDevices);
    const QString interface = device + QStringLiteral("/1-%1:1.0").arg(usbDevices);
    const bool acm = tty.startsWith("ttyACM");
    return write(device + "/idVendor", usb.vendorId.toUtf8() + "\n")
        && write(device + "/idProduct", usb.productId.toUtf8() + "\n")
        && (usb.manufacturer.isEmpty() || write(device + "/manufacturer", usb.manufacturer.toUtf8() + "\n"))
        && (usb.product.isEmpty() || write(device + "/product", usb.product.toUtf8() + "\n"))
        && (usb.serial.isEmpty() || write(device + "/serial", usb.serial.toUtf8() + "\n"))
        && addTty(tty, acm ? interface : interface + "/" + tty, target);
}

bool FakeSystem::addUart(const QString& tty, int type)
{
    return addTty(tty, "sys/devices/pnp0/00:0" + tty.right(1), {})
        && write("sys/class/tty/" + tty + "/type", QByteArray::number(type) + "\n");
}

bool FakeSystem::addVirtualTty(const QString& tty)
{
    return addTty(tty, {}, {});
}

bool FakeSystem::addProcess(int pid, const QString& command, const QStringList& openPaths)
{
    const QString process = "proc/" + QString::number(pid);
    if (!write(process + "/comm", command.toUtf8() + "\n") || !QDir().mkpath(dir.filePath(process + "/fd"))) {
        return false;
    }
    for (int fd = 0; fd < openPaths.size(); ++fd) {
        if (!QFile::link(openPaths[fd], dir.filePath(process + "/fd/" + QString::number(fd + 3)))) {
            return false;
        }
    }
    return true;
}

bool FakeSystem::addLock(const QString& tty, const QByteArray& contents)
{
    return write("var/lock/LCK.." + tty, contents);
}
