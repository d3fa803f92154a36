#include "monitor.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "interrupt.h"
#include "port_opening.h"
#include "port_runs.h"
#include "terminal.h"
#include "text_format.h"

namespace cli {
namespace {

using std::chrono::milliseconds;
using MonitorClock = std::chrono::steady_clock;

// The boot text is over once the line has been this quiet after it began, or
// when nothing came this long after the reset.
constexpr milliseconds kBootTextQuiet { 30 };
constexpr milliseconds kBootTextWait { 500 };
// How long a read waits, so that Ctrl+C and the end of --monitor-time are seen soon.
constexpr milliseconds kReadSlice { 50 };

// Where every port's lines go, one whole line at a time.
class LineSink {
public:
    LineSink(std::FILE* out, bool json, bool prefixed)
        : out_(out)
        , json_(json)
        , prefixed_(prefixed)
    {
    }

    void line(const std::string& port, const std::string& text)
    {
        const std::string shown = json_
            ? "{\"port\":" + json_string(port) + ",\"event\":\"output\",\"line\":" + json_string(text) + "}\n"
            : (prefixed_ ? port + ": " : std::string()) + text + "\n";
        std::lock_guard<std::mutex> lock(mutex_);
        write_text(out_, shown);
    }

private:
    std::mutex mutex_;
    std::FILE* out_;
    bool json_;
    bool prefixed_;
};

bool time_is_up(MonitorClock::time_point deadline)
{
    return interrupted() || MonitorClock::now() >= deadline;
}

// Reads for at most limit, or until the line has been quiet for quiet once
// something came; lines go to sink.
void read_into(serial::SerialPort& port, const std::string& name, LineAssembler& lines, LineSink& sink,
    MonitorClock::time_point deadline, milliseconds quiet)
{
    uint8_t buffer[256];
    bool heard = false;
    auto last_heard = MonitorClock::now();
    while (!time_is_up(deadline)) {
        const int count = port.serial_read(buffer, sizeof buffer, kReadSlice);
        if (count > 0) {
            heard = true;
            last_heard = MonitorClock::now();
            for (const std::string& text : lines.add(buffer, static_cast<size_t>(count))) {
                sink.line(name, text);
            }
        } else if (count < 0) {
            return;
        } else if (heard && quiet.count() > 0 && MonitorClock::now() - last_heard >= quiet) {
            return;
        }
    }
}

void monitor_port(serial::SerialPort& port, const std::string& name, uint32_t boot_rate, uint32_t rate,
    MonitorClock::time_point deadline, LineSink& sink)
{
    LineAssembler lines;
    serial::serial_reset_run(port);
    if (boot_rate != 0 && boot_rate != rate) {
        read_into(port, name, lines, sink, std::min(deadline, MonitorClock::now() + kBootTextWait), kBootTextQuiet);
        const std::string rest = lines.rest();
        if (!rest.empty()) {
            sink.line(name, rest);
        }
        port.serial_set_baud(rate);
    }
    read_into(port, name, lines, sink, deadline, milliseconds { 0 });
    const std::string rest = lines.rest();
    if (!rest.empty()) {
        sink.line(name, rest);
    }
    port.serial_close();
}

}  // namespace

std::vector<std::string> LineAssembler::add(const uint8_t* bytes, size_t count)
{
    std::vector<std::string> complete;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t byte = bytes[i];
        if (byte == '\n') {
            complete.push_back(rest());
        } else if (byte == '\t' || (byte >= 0x20 && byte < 0x7F)) {
            line_ += static_cast<char>(byte);
        } else if (byte != '\r') {
            line_ += format("\\x%02x", byte);
        }
    }
    return complete;
}

std::string LineAssembler::rest()
{
    std::string line;
    line.swap(line_);
    return line;
}

int monitor_ports(const CommandLine& line, std::FILE* out, std::FILE* err)
{
    const loader::Chip* chip = expected_chip(line);
    // The ROM prints its boot text at the chip's rate; the firmware then sets
    // the rate it prints at. With --family auto the chip is not known.
    const uint32_t boot_rate = chip != nullptr ? chip->boot_text_rate : 0;
    const uint32_t first_rate = boot_rate != 0 ? boot_rate : line.monitor_baud;
    OpenedPorts opened = open_ports(line.ports, first_rate, first_rate);
    if (!opened.reason.empty()) {
        return refuse(
            { opened.reason, kExitPortNotOpened, "opening the port", opened.failed_port }, line.json, out, err);
    }
    const auto deadline = line.monitor_seconds == 0 ? MonitorClock::time_point::max()
                                                    : MonitorClock::now() + std::chrono::seconds(line.monitor_seconds);
    LineSink sink(out, line.json, line.ports.size() > 1);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < line.ports.size(); ++i) {
        threads.emplace_back(monitor_port, std::ref(*opened.ports[i]), std::cref(line.ports[i]), boot_rate,
            line.monitor_baud, deadline, std::ref(sink));
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Ctrl+C is how a monitor is meant to end.
    return kExitWritten;
}

}  // namespace cli
