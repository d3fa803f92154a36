#include "station.h"

#include <map>
#include <mutex>
#include <thread>

#include "flash_command.h"
#include "flash_run.h"
#include "interrupt.h"
#include "port_opening.h"
#include "port_runs.h"
#include "port_watch.h"
#include "run_report.h"
#include "terminal.h"
#include "text_format.h"

namespace cli {
namespace {

// How often the station looks for ports that came or went, and for Ctrl+C.
constexpr std::chrono::milliseconds kScanInterval { 100 };

// The station shows each module as it ends, not the events of its run; only
// the diagnostic lines of -v, on err.
class DiagnosticView final : public RunView {
public:
    explicit DiagnosticView(std::FILE* err)
        : err_(err)
    {
    }
    void show(const std::vector<PortProgress>& ports, size_t port, Event event, const std::string& text) override
    {
        if (event == Event::Log) {
            write_text(err_, "port " + ports[port].port + ": " + text + "\n");
        }
    }
    void close(const std::vector<PortProgress>&) override { }

private:
    std::FILE* err_;
};

struct Tally {
    size_t busy = 0;
    size_t written = 0;
    size_t failed = 0;
    double written_seconds = 0;

    // "2 busy, 14 written, 1 failed, 38.2 s a module"
    std::string line() const
    {
        std::string text = std::to_string(busy) + " busy, " + std::to_string(written) + " written, "
            + std::to_string(failed) + " failed";
        if (written > 0) {
            text += format(", %.1f s a module", written_seconds / static_cast<double>(written));
        }
        return text;
    }
};

// A module's end as the user reads it: "port /dev/ttyUSB0: written, ESP32, 12.3 s".
std::string module_line(const UnitRecord& record)
{
    std::string text = "port " + record.port + ": " + result_name(record.exit_code);
    if (!record.chip.empty()) {
        text += ", " + record.chip;
    }
    text += format(", %.1f s", record.seconds);
    return record.reason.empty() ? text : text + ": " + record.reason;
}

class Station {
public:
    Station(const CommandLine& line, const ImageSet& set, UnitLog& log, std::FILE* out, std::FILE* err)
        : line_(line)
        , set_(set)
        , log_(log)
        , out_(out)
        , err_(err)
        , terminal_(!line.json && prepare_terminal(out))
        , patterns_(line.watch_patterns.empty() ? serial::default_watch_patterns() : line.watch_patterns)
    {
    }

    // Until Ctrl+C or a record that cannot be written; then the runs in
    // progress stop at their next block, reset their modules and close.
    int run()
    {
        if (line_.watch_patterns.empty() && serial::default_watch_skips_present_ports()) {
            for (const serial::WatchedPort& port : serial::present_ports(patterns_)) {
                ports_[port.device] = PortState::Done;
            }
        }
        std::string watched;
        for (const std::string& pattern : patterns_) {
            watched += (watched.empty() ? "" : " ") + pattern;
        }
        write_text(err_, "orvanta-flash: watching " + watched + "; Ctrl+C ends\n");
        while (!interrupted() && !log_.failed()) {
            join_ended();
            scan();
            show_status();
            std::this_thread::sleep_for(kScanInterval);
        }
        stop_.request();
        join_all();
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (terminal_) {
                write_text(out_, "\r\033[K" + tally_.line() + "\n");
            }
        }
        if (log_.failed()) {
            write_text(err_, "orvanta-flash: " + log_.error() + "; no more modules are taken\n");
            return kExitReportFailed;
        }
        return cut_short_ ? kExitInterrupted : kExitWritten;
    }

private:
    enum class PortState {
        Busy,
        BusyGone,  // went away during its run (unplugged, or a flapping USB port)
        Done,  // its run ended; taken again once it has gone away
    };

    void scan()
    {
        const std::vector<serial::WatchedPort> present = serial::present_ports(patterns_);
        const std::lock_guard<std::mutex> lock(mutex_);
        for (auto entry = ports_.begin(); entry != ports_.end();) {
            const bool there = std::any_of(present.begin(), present.end(),
                [&entry](const serial::WatchedPort& port) { return port.device == entry->first; });
            if (!there && entry->second == PortState::Done) {
                entry = ports_.erase(entry);
                continue;
            }
            if (entry->second != PortState::Done) {
                entry->second = there ? PortState::Busy : PortState::BusyGone;
            }
            ++entry;
        }
        for (const serial::WatchedPort& port : present) {
            if (ports_.count(port.device) == 0) {
                ports_[port.device] = PortState::Busy;
                ++tally_.busy;
                runs_[port.device] = std::thread(&Station::flash, this, port);
            }
        }
    }

    void flash(const serial::WatchedPort& watched)
    {
        UnitRecord record(watched.name);
        OpenedPorts opened = open_ports({ watched.name }, line_.baud, opening_rate(expected_chip(line_), line_.baud));
        if (!opened.reason.empty()) {
            record.finish(kExitPortNotOpened, opened.reason);
            log_.record(record);
        } else {
            PortProgress progress;
            progress.port = watched.name;
            progress.images = image_infos(set_);
            Reporter reporter({ progress }, std::make_unique<DiagnosticView>(err_));
            const loader::TargetOptions target
                = port_target(flash_target(line_), line_, watched.name, serial::list_serial_ports());
            run_port(0, watched.name, std::move(opened.ports.front()), reporter, stop_, line_, target,
                flash_job(line_, set_, log_, [&record](const UnitRecord& ended) { record = ended; }));
        }

        const std::lock_guard<std::mutex> lock(mutex_);
        PortState& state = ports_[watched.device];
        if (state == PortState::BusyGone) {
            ports_.erase(watched.device);
        } else {
            state = PortState::Done;
        }
        --tally_.busy;
        if (record.exit_code == kExitWritten) {
            ++tally_.written;
            tally_.written_seconds += record.seconds;
        } else {
            ++tally_.failed;
        }
        cut_short_ = cut_short_ || record.exit_code == kExitInterrupted;
        const std::string shown
            = line_.json ? record_line(record, RecordFormat::JsonLines) : module_line(record) + "\n";
        write_text(out_, terminal_ ? "\r\033[K" + shown + tally_.line() : shown);
        shown_status_ = tally_.line();
        ended_.push_back(watched.device);
    }

    void show_status()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const std::string status = tally_.line();
        if (terminal_ && status != shown_status_) {
            write_text(out_, "\r\033[K" + status);
            shown_status_ = status;
        }
    }

    void join_ended()
    {
        std::vector<std::thread> ended;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            for (const std::string& device : ended_) {
                ended.push_back(std::move(runs_[device]));
                runs_.erase(device);
            }
            ended_.clear();
        }
        for (std::thread& thread : ended) {
            thread.join();
        }
    }

    void join_all()
    {
        std::map<std::string, std::thread> runs;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            runs.swap(runs_);
            ended_.clear();
        }
        for (auto& run : runs) {
            run.second.join();
        }
    }

    const CommandLine& line_;
    const ImageSet& set_;
    UnitLog& log_;
    std::FILE* out_;
    std::FILE* err_;
    const bool terminal_;
    const std::vector<std::string> patterns_;
    loader::StopRequest stop_;

    std::mutex mutex_;
    std::map<std::string, PortState> ports_;  // by device
    std::map<std::string, std::thread> runs_;  // by device
    std::vector<std::string> ended_;  // devices whose run has ended, its thread to be joined
    Tally tally_;
    std::string shown_status_;
    bool cut_short_ = false;  // a run was stopped by Ctrl+C
};

}  // namespace

int run_station(const CommandLine& line, const ImageSet& set, UnitLog& log, std::FILE* out, std::FILE* err)
{
    keep_catching_interrupts();
    Station station(line, set, log, out, err);
    return station.run();
}

}  // namespace cli
