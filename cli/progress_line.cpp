#include "progress_line.h"

#include <algorithm>
#include <initializer_list>

#include "text_format.h"

namespace cli {
namespace {

constexpr size_t kBarWidth = 24;
// A port column never shrinks below this, nor takes more than a quarter of the line.
constexpr size_t kMinPortColumns = 12;
constexpr size_t kPortShare = 4;

// The parts of a line, each with its leading space; the optional ones may be left out.
struct LineParts {
    std::string port;
    std::string bar;
    std::string percent;
    std::string bytes;
    std::string speed;
    std::string status;
};

LineParts parts_of(const PortProgress& port, size_t port_width, Clock::time_point now)
{
    const int percent = port.percent();
    const size_t filled = static_cast<size_t>(percent) * kBarWidth / 100;
    LineParts parts;
    parts.port = pad(cut_start(port.port, port_width), port_width);
    parts.bar = " [" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "]";
    parts.percent = " " + pad_left(std::to_string(percent), 3) + "%";
    parts.bytes = "  " + byte_size(static_cast<double>(port.written_bytes)) + " / "
        + byte_size(static_cast<double>(port.total_bytes));
    const double rate = port.rate(now);
    if (!port.done && rate > 0) {
        const double left = static_cast<double>(port.total_bytes - port.written_bytes) / rate;
        parts.speed = "  " + byte_size(rate) + "/s  " + minutes_seconds(left) + " left";
    }
    parts.status = "  " + (port.done ? result_text(port) + format(" in %.1f s", port.seconds()) : port.step);
    return parts;
}

}  // namespace

size_t port_columns(const std::vector<PortProgress>& ports, size_t terminal_columns)
{
    size_t longest = 4;
    for (const PortProgress& port : ports) {
        longest = std::max(longest, columns(port.port));
    }
    return std::min(longest, std::max(kMinPortColumns, terminal_columns / kPortShare));
}

std::string progress_line(const PortProgress& port, size_t port_width, size_t terminal_columns, Clock::time_point now)
{
    const size_t width = std::max<size_t>(terminal_columns, 2) - 1;
    const LineParts parts = parts_of(port, port_width, now);
    const std::string head = parts.port;
    // From the fullest line down: the bar goes first, then the byte counts, then the rate.
    for (const std::string& middle : { parts.bar + parts.percent + parts.bytes + parts.speed,
             parts.percent + parts.bytes + parts.speed, parts.percent + parts.speed, parts.percent }) {
        const std::string line = head + middle + parts.status;
        if (columns(line) <= width) {
            return line;
        }
    }
    const std::string fixed = head + parts.percent;
    const size_t fixed_columns = columns(fixed);
    if (fixed_columns >= width) {
        return cut_end(fixed, width);
    }
    return fixed + cut_end(parts.status, width - fixed_columns);
}

}  // namespace cli
