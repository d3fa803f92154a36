#include "port_list.h"

#include <algorithm>
#include <cctype>

namespace serial {
namespace {

struct KnownAdapter {
    uint16_t vendor_id;
    uint16_t product_id;
    const char* name;
};

// The IDs as the Linux usb-serial drivers (cp210x, ch341, ftdi_sio, pl2303) and
// cdc-acm match them, and as the chips' makers publish them.
constexpr KnownAdapter kKnownAdapters[] = {
    { 0x10C4, 0xEA60, "CP210x" },  // CP2102, CP2102N, CP2104
    { 0x10C4, 0xEA70, "CP2105" },
    { 0x10C4, 0xEA71, "CP2108" },
    { 0x1A86, 0x7523, "CH340" },
    { 0x1A86, 0x7522, "CH340K" },
    { 0x1A86, 0x5523, "CH341" },
    { 0x1A86, 0x55D3, "CH343" },
    { 0x1A86, 0x55D4, "CH9102" },
    { 0x0403, 0x6001, "FT232R" },
    { 0x0403, 0x6010, "FT2232" },
    { 0x0403, 0x6011, "FT4232" },
    { 0x0403, 0x6014, "FT232H" },
    { 0x0403, 0x6015, "FT231X" },  // the FT-X series: FT230X, FT231X, FT234XD
    { 0x067B, 0x2303, "PL2303" },
    // The PL2303G series (GC, GB, GT, GL, GE, GS).
    { 0x067B, 0x23A3, "PL2303GC" },
    { 0x067B, 0x23B3, "PL2303GB" },
    { 0x067B, 0x23C3, "PL2303GT" },
    { 0x067B, 0x23D3, "PL2303GL" },
    { 0x067B, 0x23E3, "PL2303GE" },
    { 0x067B, 0x23F3, "PL2303GS" },
    // The USB serial/JTAG unit inside the ESP32-C3, -S3, -C6 and -H2.
    { 0x303A, 0x1001, "ESP USB-JTAG" },
};

// The vendor ID of the ESP chips' own USB: besides the serial/JTAG unit above,
// the USB OTG CDC port of an ESP32-S2 or -S3 (0002 in its ROM, others in firmware).
constexpr uint16_t kEspressifVendor = 0x303A;

}  // namespace

std::string adapter_name(uint16_t vendor_id, uint16_t product_id)
{
    for (const KnownAdapter& adapter : kKnownAdapters) {
        if (adapter.vendor_id == vendor_id && adapter.product_id == product_id) {
            return adapter.name;
        }
    }
    return vendor_id == kEspressifVendor ? "ESP USB CDC" : "";
}

std::string adapter_label(const PortInfo& port)
{
    if (!port.usb) {
        return {};
    }
    const std::string known = adapter_name(port.vendor_id, port.product_id);
    if (!known.empty()) {
        return known;
    }
    return port.product.empty() ? "USB serial" : port.product;
}

bool is_chips_own_usb(const PortInfo& port)
{
    return port.usb && port.vendor_id == kEspressifVendor;
}

const char* access_name(PortAccess access)
{
    switch (access) {
    case PortAccess::Free:
        return "free";
    case PortAccess::Denied:
        return "denied";
    case PortAccess::Busy:
        return "busy";
    case PortAccess::Unknown:
        break;
    }
    return "unknown";
}

bool port_name_less(const std::string& a, const std::string& b)
{
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const bool digits = std::isdigit(static_cast<unsigned char>(a[i])) != 0
            && std::isdigit(static_cast<unsigned char>(b[j])) != 0;
        if (!digits) {
            if (a[i] != b[j]) {
                return a[i] < b[j];
            }
            ++i;
            ++j;
            continue;
        }
        const size_t a_end = a.find_first_not_of("0123456789", i);
        const size_t b_end = b.find_first_not_of("0123456789", j);
        std::string a_number = a.substr(i, a_end == std::string::npos ? std::string::npos : a_end - i);
        std::string b_number = b.substr(j, b_end == std::string::npos ? std::string::npos : b_end - j);
        a_number.erase(0, std::min(a_number.find_first_not_of('0'), a_number.size()));
        b_number.erase(0, std::min(b_number.find_first_not_of('0'), b_number.size()));
        if (a_number.size() != b_number.size()) {
            return a_number.size() < b_number.size();
        }
        if (a_number != b_number) {
            return a_number < b_number;
        }
        i = a_end == std::string::npos ? a.size() : a_end;
        j = b_end == std::string::npos ? b.size() : b_end;
    }
    return a.size() - i < b.size() - j;
}

}  // namespace serial
