// The three ways of showing a run: bars redrawn in place on a terminal, plain
// lines for logs and pipes, JSON objects for scripts.
#include <algorithm>
#include <cmath>

#include "progress_line.h"
#include "run_report.h"
#include "terminal.h"
#include "text_format.h"

namespace cli {
namespace {

// What a line says of a region once its work is done.
std::string done_text(const ImageInfo& image)
{
    switch (image.work) {
    case RegionWork::Write:
        break;
    case RegionWork::Erase:
        return "erased " + image_name(image);
    case RegionWork::Read:
        return "read " + image_name(image) + ", checked against the module's MD5";
    }
    return "image " + image.file + " written" + (image.verified ? " and verified" : "");
}

// A bar is redrawn at most this often for progress alone.
constexpr std::chrono::milliseconds kRedrawInterval { 100 };
// Plain lines report progress in steps of this many percent.
constexpr int kLineStepPercent = 10;
// Up to the first line of the bars, then clear everything below.
constexpr const char* kClearToEnd = "\x1b[J";
constexpr const char* kClearLine = "\r\x1b[2K";

class BarsView final : public RunView {
public:
    explicit BarsView(std::FILE* out)
        : out_(out)
    {
    }

    void show(const std::vector<PortProgress>& ports, size_t index, Event event, const std::string& text) override
    {
        const Clock::time_point now = Clock::now();
        const size_t columns = current_columns();
        if (event == Event::Progress && columns == drawn_columns_ && now - last_draw_ < kRedrawInterval) {
            return;
        }
        std::string screen = back_to_top(columns);
        if (event == Event::Log) {
            // The line goes above the bars, which are drawn again below it;
            // with several ports it says whose it is.
            screen += (ports.size() > 1 ? ports[index].port + ": " : std::string()) + text + "\n";
        }
        screen += bars(ports, columns, now);
        write_text(out_, screen);
        last_draw_ = now;
    }

    void close(const std::vector<PortProgress>& ports) override
    {
        const size_t columns = current_columns();
        write_text(out_, back_to_top(columns) + bars(ports, columns, Clock::now()) + "\n" + summary_table(ports));
        drawn_.clear();
    }

private:
    size_t current_columns() const
    {
        const size_t columns = terminal_columns(out_);
        return columns == 0 ? kDefaultTerminalColumns : columns;
    }

    // The cursor to where the bars start, and everything from there cleared.
    // Lines drawn at another width may now take several rows each: terminals
    // rewrap their lines when resized.
    std::string back_to_top(size_t columns) const
    {
        size_t rows = 0;
        for (size_t line_columns : drawn_) {
            rows += std::max<size_t>(1, (line_columns + columns - 1) / columns);
        }
        return (rows > 0 ? "\x1b[" + std::to_string(rows) + "A" : std::string()) + "\r" + kClearToEnd;
    }

    std::string bars(const std::vector<PortProgress>& ports, size_t columns, Clock::time_point now)
    {
        const size_t port_width = port_columns(ports, columns);
        std::string text;
        drawn_.clear();
        for (const PortProgress& port : ports) {
            const std::string line = progress_line(port, port_width, columns, now);
            text += kClearLine + line + "\n";
            drawn_.push_back(cli::columns(line));
        }
        drawn_columns_ = columns;
        return text;
    }

    std::FILE* out_;
    std::vector<size_t> drawn_;  // columns of each bar line on the screen
    size_t drawn_columns_ = 0;  // the terminal's width when they were drawn
    Clock::time_point last_draw_;
};

class LinesView final : public RunView {
public:
    explicit LinesView(std::FILE* out)
        : out_(out)
    {
    }

    void show(const std::vector<PortProgress>& ports, size_t index, Event event, const std::string& text) override
    {
        const PortProgress& port = ports[index];
        const std::string prefix = port.port + ": ";
        switch (event) {
        case Event::Started:
            write_text(out_,
                prefix + "connecting, " + std::to_string(port.total_bytes) + " bytes to "
                    + work_verb(port.images.empty() ? RegionWork::Write : port.images.front().work) + "\n");
            break;
        case Event::Connected:
            write_text(
                out_, prefix + "connected to an " + port.chip + (port.step == "erasing" ? ", erasing" : "") + "\n");
            break;
        case Event::ImageStarted:
            write_text(out_, prefix + port.step + " (" + std::to_string(port.images[port.image].size) + " bytes)\n");
            break;
        case Event::Progress: {
            if (reported_.size() < ports.size()) {
                reported_.resize(ports.size(), 0);
            }
            const int step = port.percent() / kLineStepPercent * kLineStepPercent;
            if (step > reported_[index] && step < 100) {
                reported_[index] = step;
                write_text(out_,
                    prefix
                        + format("%d%% (%llu/%llu bytes, %s/s)\n", step,
                            static_cast<unsigned long long>(port.written_bytes),
                            static_cast<unsigned long long>(port.total_bytes),
                            byte_size(port.rate(Clock::now())).c_str()));
            }
            break;
        }
        case Event::ImageDone: {
            const ImageInfo& image = port.images[port.image];
            write_text(out_, prefix + done_text(image) + "\n");
            break;
        }
        case Event::Finished:
            write_text(out_,
                prefix + result_text(port) + format(" in %.1f s", port.seconds())
                    + (port.exit_code == kExitWritten ? "" : " (" + failure_message(port) + ")") + "\n");
            break;
        case Event::Log:
            write_text(out_, prefix + text + "\n");
            break;
        }
    }

    void close(const std::vector<PortProgress>& ports) override { write_text(out_, summary_table(ports)); }

private:
    std::FILE* out_;
    std::vector<int> reported_;
};

class JsonView final : public RunView {
public:
    explicit JsonView(std::FILE* out)
        : out_(out)
    {
    }

    void show(const std::vector<PortProgress>& ports, size_t index, Event event, const std::string& text) override
    {
        const PortProgress& port = ports[index];
        std::string fields;
        switch (event) {
        case Event::Started:
            fields = "\"event\":\"started\",\"bytes\":" + std::to_string(port.total_bytes) + ",\"images\":[";
            for (size_t i = 0; i < port.images.size(); ++i) {
                const ImageInfo& image = port.images[i];
                fields += (i > 0 ? "," : "") + std::string("{\"file\":") + json_string(image.file)
                    + ",\"address\":" + std::to_string(image.address) + ",\"size\":" + std::to_string(image.size)
                    + (image.work == RegionWork::Write ? std::string("}")
                                                       : ",\"" + std::string(work_verb(image.work)) + "\":true}");
            }
            fields += "]";
            break;
        case Event::Connected:
            fields = "\"event\":\"connected\",\"chip\":" + json_string(port.chip);
            break;
        case Event::ImageStarted:
            fields = "\"event\":\"image_started\"" + image_fields(port);
            break;
        case Event::Progress: {
            if (reported_.size() < ports.size()) {
                reported_.resize(ports.size(), -1);
            }
            // One object per percent is plenty for any script.
            const int percent = port.percent();
            if (percent == reported_[index]) {
                return;
            }
            reported_[index] = percent;
            fields = "\"event\":\"progress\",\"percent\":" + std::to_string(percent)
                + ",\"bytes\":" + std::to_string(port.written_bytes) + ",\"total\":" + std::to_string(port.total_bytes)
                + ",\"rate\":" + std::to_string(std::llround(port.rate(Clock::now())));
            break;
        }
        case Event::ImageDone:
            fields = "\"event\":\"image_done\"" + image_fields(port)
                + ",\"verified\":" + (port.images[port.image].verified ? "true" : "false");
            break;
        case Event::Finished:
            if (port.exit_code == kExitWritten) {
                fields = "\"event\":\"finished\"";
            } else {
                fields = "\"event\":\"failed\",\"step\":" + json_string(port.step)
                    + ",\"reason\":" + json_string(port.reason)
                    + (port.hint.empty() ? std::string() : ",\"hint\":" + json_string(port.hint));
            }
            fields += "," + result_fields(port);
            break;
        case Event::Log:
            fields = "\"event\":\"log\",\"line\":" + json_string(text);
            break;
        }
        write_text(out_, "{\"port\":" + json_string(port.port) + "," + fields + "}\n");
    }

    // The whole run's end: its exit code and each port's result.
    void close(const std::vector<PortProgress>& ports) override
    {
        std::string results;
        for (const PortProgress& port : ports) {
            results += (results.empty() ? "" : ",") + std::string("{\"port\":") + json_string(port.port) + ","
                + result_fields(port) + "}";
        }
        write_text(out_,
            "{\"event\":\"done\",\"exit_code\":" + std::to_string(overall_exit_code(ports)) + ",\"ports\":[" + results
                + "]}\n");
    }

private:
    static std::string image_fields(const PortProgress& port)
    {
        const ImageInfo& image = port.images[port.image];
        return ",\"image\":" + std::to_string(port.image) + ",\"file\":" + json_string(image.file)
            + ",\"address\":" + std::to_string(image.address) + ",\"size\":" + std::to_string(image.size);
    }

    static std::string result_fields(const PortProgress& port)
    {
        return "\"result\":" + json_string(result_name(port.exit_code))
            + ",\"exit_code\":" + std::to_string(port.exit_code) + format(",\"seconds\":%.3f", port.seconds())
            + ",\"bytes\":" + std::to_string(port.written_bytes)
            + (port.chip.empty() ? std::string() : ",\"chip\":" + json_string(port.chip))
            + ",\"verified\":" + (port.verified() ? "true" : "false");
    }

    std::FILE* out_;
    std::vector<int> reported_;
};

}  // namespace

std::unique_ptr<RunView> make_view(ViewKind kind, std::FILE* out)
{
    switch (kind) {
    case ViewKind::Bars:
        return std::make_unique<BarsView>(out);
    case ViewKind::Lines:
        return std::make_unique<LinesView>(out);
    case ViewKind::Json:
        break;
    }
    return std::make_unique<JsonView>(out);
}

}  // namespace cli
