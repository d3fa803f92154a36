// The three ways of showing a run: bars redrawn in place on a terminal, plain
// lines for logs and pipes, JSON objects for scripts.
#include <algorithm>

#include "run_report.h"
#include "text_format.h"

namespace cli {
namespace {

constexpr int kBarWidth = 24;
// A bar is redrawn at most this often for progress alone.
constexpr std::chrono::milliseconds kRedrawInterval { 100 };
// Plain lines report progress in steps of this many percent.
constexpr int kLineStepPercent = 10;

int percent_of(const PortProgress& port)
{
    return port.total_bytes == 0 ? (port.done ? 100 : 0)
                                 : static_cast<int>(port.written_bytes * 100 / port.total_bytes);
}

void write(std::FILE* out, const std::string& text)
{
    std::fputs(text.c_str(), out);
    std::fflush(out);
}

class BarsView final : public RunView {
public:
    explicit BarsView(std::FILE* out)
        : out_(out)
    {
    }

    void show(const std::vector<PortProgress>& ports, size_t, Event event, const std::string& text) override
    {
        const Clock::time_point now = Clock::now();
        if (event == Event::Progress && now - last_draw_ < kRedrawInterval) {
            return;
        }
        std::string screen = cursor_to_top();
        if (event == Event::Log) {
            // The line goes above the bars, which are drawn again below it.
            screen += "\r\x1b[2K" + text + "\n";
        }
        screen += bars(ports, now);
        write(out_, screen);
        last_draw_ = now;
    }

    void close(const std::vector<PortProgress>& ports) override
    {
        write(out_, cursor_to_top() + bars(ports, Clock::now()) + "\n" + summary_table(ports));
        drawn_ = 0;
    }

private:
    std::string cursor_to_top() const { return drawn_ > 0 ? "\x1b[" + std::to_string(drawn_) + "A" : std::string(); }

    std::string bars(const std::vector<PortProgress>& ports, Clock::time_point now)
    {
        size_t width = 4;
        for (const PortProgress& port : ports) {
            width = std::max(width, port.port.size());
        }
        std::string text;
        for (const PortProgress& port : ports) {
            text += "\r\x1b[2K" + bar(port, width, now) + "\n";
        }
        drawn_ = ports.size();
        return text;
    }

    static std::string bar(const PortProgress& port, size_t width, Clock::time_point now)
    {
        const int percent = percent_of(port);
        const int filled = percent * kBarWidth / 100;
        std::string line = pad(port.port, width) + " [" + std::string(static_cast<size_t>(filled), '#')
            + std::string(static_cast<size_t>(kBarWidth - filled), '.') + "] " + pad_left(std::to_string(percent), 3)
            + "%  " + byte_size(static_cast<double>(port.written_bytes)) + " / "
            + byte_size(static_cast<double>(port.total_bytes));
        if (port.done) {
            return line + "  " + result_name(port.exit_code) + format(" in %.1f s", port.seconds());
        }
        const double rate = port.rate(now);
        if (rate > 0) {
            const double left = static_cast<double>(port.total_bytes - port.written_bytes) / rate;
            line += "  " + byte_size(rate) + "/s  " + minutes_seconds(left) + " left";
        }
        return line + "  " + port.step;
    }

    std::FILE* out_;
    size_t drawn_ = 0;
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
            write(out_, prefix + "connecting, " + std::to_string(port.total_bytes) + " bytes to write\n");
            break;
        case Event::Connected:
            write(out_, prefix + "connected\n");
            break;
        case Event::ImageStarted:
            write(out_, prefix + port.step + " (" + std::to_string(port.images[port.image].size) + " bytes)\n");
            break;
        case Event::Progress: {
            if (reported_.size() < ports.size()) {
                reported_.resize(ports.size(), 0);
            }
            const int step = percent_of(port) / kLineStepPercent * kLineStepPercent;
            if (step > reported_[index] && step < 100) {
                reported_[index] = step;
                write(out_,
                    prefix
                        + format("%d%% (%llu/%llu bytes)\n", step, static_cast<unsigned long long>(port.written_bytes),
                            static_cast<unsigned long long>(port.total_bytes)));
            }
            break;
        }
        case Event::ImageDone:
            write(out_, prefix + "image " + port.images[port.image].file + " written\n");
            break;
        case Event::Finished:
            write(out_,
                prefix + result_name(port.exit_code) + format(" in %.1f s", port.seconds())
                    + (port.exit_code == kExitWritten ? "" : " (" + failure_message(port) + ")") + "\n");
            break;
        case Event::Log:
            write(out_, prefix + text + "\n");
            break;
        }
    }

    void close(const std::vector<PortProgress>& ports) override { write(out_, summary_table(ports)); }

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
                    + ",\"address\":" + std::to_string(image.address) + ",\"size\":" + std::to_string(image.size) + "}";
            }
            fields += "]";
            break;
        case Event::Connected:
            fields = "\"event\":\"connected\"";
            break;
        case Event::ImageStarted:
            fields = "\"event\":\"image_started\"" + image_fields(port);
            break;
        case Event::Progress: {
            if (reported_.size() < ports.size()) {
                reported_.resize(ports.size(), -1);
            }
            // One object per percent is plenty for any script.
            const int percent = percent_of(port);
            if (percent == reported_[index]) {
                return;
            }
            reported_[index] = percent;
            fields = "\"event\":\"progress\",\"percent\":" + std::to_string(percent)
                + ",\"bytes\":" + std::to_string(port.written_bytes) + ",\"total\":" + std::to_string(port.total_bytes);
            break;
        }
        case Event::ImageDone:
            fields = "\"event\":\"image_done\"" + image_fields(port);
            break;
        case Event::Finished:
            if (port.exit_code == kExitWritten) {
                fields = "\"event\":\"finished\"";
            } else {
                fields = "\"event\":\"failed\",\"step\":" + json_string(port.step)
                    + ",\"reason\":" + json_string(port.reason);
            }
            fields += ",\"result\":" + json_string(result_name(port.exit_code))
                + ",\"exit_code\":" + std::to_string(port.exit_code) + format(",\"seconds\":%.3f", port.seconds())
                + ",\"bytes\":" + std::to_string(port.written_bytes);
            break;
        case Event::Log:
            fields = "\"event\":\"log\",\"line\":" + json_string(text);
            break;
        }
        write(out_, "{\"port\":" + json_string(port.port) + "," + fields + "}\n");
    }

    void close(const std::vector<PortProgress>&) override { }

private:
    static std::string image_fields(const PortProgress& port)
    {
        const ImageInfo& image = port.images[port.image];
        return ",\"image\":" + std::to_string(port.image) + ",\"file\":" + json_string(image.file)
            + ",\"address\":" + std::to_string(image.address) + ",\"size\":" + std::to_string(image.size);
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
