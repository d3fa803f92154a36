#include "port_table.h"

#include <algorithm>

#include "text_format.h"

namespace cli {
namespace {

constexpr size_t kTableColumns = 80;
constexpr size_t kAdapterWidth = 16;
constexpr size_t kIdsWidth = 9;  // 10c4:ea60
constexpr size_t kSerialWidth = 18;
constexpr const char* kGap = "  ";
constexpr const char* kNoteIndent = "    ";

std::string ids(const serial::PortInfo& port)
{
    return port.usb ? format("%04x:%04x", port.vendor_id, port.product_id) : "-";
}

std::string or_dash(const std::string& text)
{
    return text.empty() ? "-" : text;
}

std::string json_or_null(const std::string& text)
{
    return text.empty() ? "null" : json_string(text);
}

// text in lines of at most width columns, broken at spaces, the lines after
// the first indented.
std::string wrapped(const std::string& text, size_t width, const std::string& indent)
{
    std::string result;
    std::string line;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        end = end == std::string::npos ? text.size() : end;
        const std::string word = text.substr(start, end - start);
        if (!line.empty() && columns(line) + 1 + columns(word) > width) {
            result += line + "\n";
            line = indent;
        }
        line += (line.empty() || line == indent ? "" : " ") + word;
        start = end + 1;
    }
    return result + line + "\n";
}

}  // namespace

std::string ports_table(const std::vector<serial::PortInfo>& ports)
{
    if (ports.empty()) {
        return "no serial ports found\n";
    }
    size_t name_width = columns("PORT");
    for (const serial::PortInfo& port : ports) {
        name_width = std::max(name_width, columns(port.name));
    }
    const auto row = [name_width](const std::string& name, const std::string& adapter, const std::string& vid_pid,
                         const std::string& serial_number, const std::string& access) {
        return pad(name, name_width) + kGap + pad(cut_end(adapter, kAdapterWidth), kAdapterWidth) + kGap
            + pad(vid_pid, kIdsWidth) + kGap + pad(cut_end(serial_number, kSerialWidth), kSerialWidth) + kGap + access
            + "\n";
    };
    std::string table = row("PORT", "ADAPTER", "VID:PID", "SERIAL", "ACCESS");
    std::string notes;
    for (const serial::PortInfo& port : ports) {
        table += row(port.name, or_dash(serial::adapter_label(port)), ids(port), or_dash(port.serial_number),
            serial::access_name(port.access));
        if (!port.access_detail.empty()) {
            notes += wrapped(port.name + " is " + serial::access_name(port.access) + ": " + port.access_detail,
                kTableColumns, kNoteIndent);
        }
    }
    return notes.empty() ? table : table + "\n" + notes;
}

std::string ports_json(const std::vector<serial::PortInfo>& ports)
{
    std::string text = "[";
    for (const serial::PortInfo& port : ports) {
        const std::string adapter = port.usb ? serial::adapter_name(port.vendor_id, port.product_id) : std::string();
        text += std::string(text.size() > 1 ? "," : "") + "\n  {\"name\": " + json_string(port.name) + ", \"adapter\": "
            + json_or_null(adapter) + ", \"vendor_id\": " + json_or_null(port.usb ? format("%04x", port.vendor_id) : "")
            + ", \"product_id\": " + json_or_null(port.usb ? format("%04x", port.product_id) : "")
            + ", \"manufacturer\": " + json_or_null(port.manufacturer) + ", \"product\": " + json_or_null(port.product)
            + ", \"serial_number\": " + json_or_null(port.serial_number)
            + ", \"access\": " + json_string(serial::access_name(port.access))
            + ", \"access_detail\": " + json_or_null(port.access_detail) + "}";
    }
    return text + (ports.empty() ? "]\n" : "\n]\n");
}

}  // namespace cli
