// The serial ports of Windows: every COM port the system maps in
// HARDWARE\DEVICEMAP\SERIALCOMM, and for those of a device in the Ports class
// its USB IDs, maker, name and serial number from SetupAPI. Wine maps its COM
// ports only in the registry: those it found at start and those its
// HKLM\Software\Wine\Ports sets, not a link added to dosdevices meanwhile.
#include <windows.h>
// After windows.h, which they need; initguid.h makes devguid.h define the GUIDs.
#include <devguid.h>
#include <initguid.h>
#include <setupapi.h>

#include <algorithm>

#include "port_list.h"
#include "wide_text.h"

namespace serial {
namespace {

bool is_com_port(const std::string& name)
{
    return name.size() > 3 && name.compare(0, 3, "COM") == 0
        && name.find_first_not_of("0123456789", 3) == std::string::npos;
}

std::vector<std::string> registry_port_names()
{
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return names;
    }
    for (DWORD index = 0;; ++index) {
        wchar_t value_name[256];
        DWORD name_length = 256;
        wchar_t data[64] = {};
        DWORD data_size = sizeof data - sizeof(wchar_t);
        DWORD type = 0;
        const LONG status = ::RegEnumValueW(
            key, index, value_name, &name_length, nullptr, &type, reinterpret_cast<BYTE*>(data), &data_size);
        if (status == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (status == ERROR_SUCCESS && type == REG_SZ) {
            names.push_back(utf8_text(data));
        }
    }
    ::RegCloseKey(key);
    return names;
}

// A device's registry property as text; a list (the hardware IDs) gives its first entry.
std::string device_property(HDEVINFO devices, SP_DEVINFO_DATA& device, DWORD property)
{
    wchar_t buffer[512] = {};
    if (!::SetupDiGetDeviceRegistryPropertyW(devices, &device, property, nullptr, reinterpret_cast<BYTE*>(buffer),
            sizeof buffer - 2 * sizeof(wchar_t), nullptr)) {
        return {};
    }
    return utf8_text(buffer);
}

std::string port_name_of(HDEVINFO devices, SP_DEVINFO_DATA& device)
{
    HKEY key = ::SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) {
        return {};
    }
    wchar_t data[64] = {};
    DWORD size = sizeof data - sizeof(wchar_t);
    DWORD type = 0;
    const LONG status = ::RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
    ::RegCloseKey(key);
    return status == ERROR_SUCCESS && type == REG_SZ ? utf8_text(data) : std::string();
}

// The hexadecimal number after tag ("VID_") in a hardware ID such as USB\VID_10C4&PID_EA60&REV_0100.
bool hardware_id_field(const std::string& id, const char* tag, uint16_t& value)
{
    const size_t at = id.find(tag);
    if (at == std::string::npos) {
        return false;
    }
    const std::string digits = id.substr(at + std::char_traits<char>::length(tag), 4);
    if (digits.size() != 4 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return false;
    }
    value = static_cast<uint16_t>(std::stoul(digits, nullptr, 16));
    return true;
}

// A USB device's instance ID ends in its serial number, when it has one;
// otherwise in a path Windows made up, which holds an '&'.
std::string serial_number_of(HDEVINFO devices, SP_DEVINFO_DATA& device)
{
    wchar_t buffer[512] = {};
    if (!::SetupDiGetDeviceInstanceIdW(devices, &device, buffer, 511, nullptr)) {
        return {};
    }
    const std::string id = utf8_text(buffer);
    const std::string last = id.substr(id.rfind('\\') + 1);
    return id.compare(0, 4, "USB\\") == 0 && last.find('&') == std::string::npos ? last : std::string();
}

// "Silicon Labs CP210x USB to UART Bridge (COM3)" without " (COM3)".
std::string without_port_name(std::string friendly, const std::string& port)
{
    const std::string suffix = " (" + port + ")";
    if (friendly.size() > suffix.size()
        && friendly.compare(friendly.size() - suffix.size(), suffix.size(), suffix) == 0) {
        friendly.resize(friendly.size() - suffix.size());
    }
    return friendly;
}

std::vector<PortInfo> ports_class_devices()
{
    std::vector<PortInfo> ports;
    HDEVINFO devices = ::SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (devices == INVALID_HANDLE_VALUE) {
        return ports;
    }
    SP_DEVINFO_DATA device {};
    device.cbSize = sizeof device;
    for (DWORD index = 0; ::SetupDiEnumDeviceInfo(devices, index, &device); ++index) {
        PortInfo port;
        port.name = port_name_of(devices, device);
        if (!is_com_port(port.name)) {
            continue;  // a printer port
        }
        const std::string hardware_id = device_property(devices, device, SPDRP_HARDWAREID);
        port.usb = hardware_id.compare(0, 4, "USB\\") == 0 && hardware_id_field(hardware_id, "VID_", port.vendor_id)
            && hardware_id_field(hardware_id, "PID_", port.product_id);
        port.manufacturer = device_property(devices, device, SPDRP_MFG);
        port.product = without_port_name(device_property(devices, device, SPDRP_FRIENDLYNAME), port.name);
        port.serial_number = port.usb ? serial_number_of(devices, device) : std::string();
        ports.push_back(port);
    }
    ::SetupDiDestroyDeviceInfoList(devices);
    return ports;
}

}  // namespace

std::vector<PortInfo> list_serial_ports()
{
    std::vector<PortInfo> ports = ports_class_devices();
    for (const std::string& name : registry_port_names()) {
        const bool known
            = std::any_of(ports.begin(), ports.end(), [&name](const PortInfo& port) { return port.name == name; });
        if (is_com_port(name) && !known) {
            PortInfo port;
            port.name = name;
            ports.push_back(port);
        }
    }
    std::sort(ports.begin(), ports.end(),
        [](const PortInfo& a, const PortInfo& b) { return port_name_less(a.name, b.name); });
    return ports;
}

}  // namespace serial
