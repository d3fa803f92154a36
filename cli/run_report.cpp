/*
 * Keeps the state of each port during a run and turns it into view events, result words, a summary
 * table and JSON failures. Port threads report through Reporter, which updates the port's entry
 * under one mutex and, for an event, passes the whole list to the view before unlocking. Byte
 * counts follow the order of the regions: progress in one is added to the sizes of those before
 * it. Region calls index the list given at construction or by set_images, so that list must be in
 * place first.
 */
#include "run_report.h"

#include <algorithm>

#include "text_format.h"

namespace cli {
namespace {

struct WorkWords {
    const char* verb;
    const char* doing;
};

WorkWords words_of(RegionWork work)
{
    switch (work) {
    // Write leaves the switch for the final return, which also covers a value outside the enum.
    case RegionWork::Write:
        break;
    case RegionWork::Erase:
        return { "erase", "erasing " };
    case RegionWork::Read:
        return { "read", "reading " };
    }
    return { "write", "writing " };
}

}  // namespace

double PortProgress::seconds() const
{
    // A running port is timed up to now, a finished one up to ended, so its time stops growing.
    return std::chrono::duration<double>((done ? ended : Clock::now()) - started).count();
}

double PortProgress::rate(Clock::time_point now) const
{
    // A default time point means that no image has started.
    if (writing_since == Clock::time_point {}) {
        return 0;
    }
    const double elapsed = std::chrono::duration<double>(now - writing_since).count();
    // An average since the first image started, not a momentary speed: 300000 bytes after 2 s give
    // 150000. The check avoids dividing by zero when now equals the start.
    return elapsed > 0 ? static_cast<double>(written_bytes) / elapsed : 0;
}

bool PortProgress::verified() const
{
    // all_of is true for an empty list, so a run without images has to be ruled out separately.
    return exit_code == kExitWritten && !images.empty()
        && std::all_of(images.begin(), images.end(), [](const ImageInfo& image) { return image.verified; });
}

int PortProgress::percent() const
{
    // Integer division rounds down, so 999 of 1000 bytes show 99, and 100 appears only once the
    // last byte is counted.
    return total_bytes == 0 ? (done ? 100 : 0) : static_cast<int>(written_bytes * 100 / total_bytes);
}

const char* result_name(int exit_code)
{
    switch (exit_code) {
    case kExitWritten:
        return "written";
    case kExitUsage:
        return "bad usage";
    case kExitPortNotOpened:
        return "port not opened";
    case kExitNotConnected:
        return "no connection";
    case kExitWriteFailed:
        return "write failed";
    case kExitFileUnreadable:
        return "file unreadable";
    case kExitReportFailed:
        return "report not written";
    case kExitReadFailed:
        return "read failed";
    case kExitFileUnwritable:
        return "file not written";
    case kExitInterrupted:
        return "interrupted";
    default:
        return "failed";
    }
}

std::string result_text(const PortProgress& port)
{
    // A flash's backups are read before its images: the last region tells what the run was for.
    const RegionWork work = port.images.empty() ? RegionWork::Write : port.images.back().work;
    if (port.exit_code == kExitWritten && work == RegionWork::Erase) {
        return "erased";
    }
    if (port.exit_code == kExitWritten && work == RegionWork::Read) {
        return "read, checked";
    }
    return port.verified() ? "written, verified" : result_name(port.exit_code);
}

std::string image_name(const ImageInfo& image)
{
    // The end is exclusive: address 0x10000 with size 0x2000 ends at 0x12000. The sum is made in
    // 64 bits because size is 64-bit.
    const std::string range = hex(image.address) + "-" + hex(image.address + image.size);
    switch (image.work) {
    case RegionWork::Write:
        break;
    case RegionWork::Erase:
        return range;
    case RegionWork::Read:
        return range + " into " + image.file;
    }
    return image.file + " at " + hex(image.address);
}

const char* work_verb(RegionWork work)
{
    return words_of(work).verb;
}

int overall_exit_code(const std::vector<PortProgress>& ports)
{
    // Also the result for an empty list.
    int exit_code = kExitWritten;
    for (const PortProgress& port : ports) {
        exit_code = std::max(exit_code, port.exit_code);
    }
    return exit_code;
}

std::string json_failure(const std::string& port, const std::string& step, const std::string& reason, int exit_code)
{
    // An empty port leaves out the "port" key altogether. The "result" words come from exit_code,
    // so the two cannot disagree.
    return "{" + (port.empty() ? std::string() : "\"port\":" + json_string(port) + ",")
        + "\"event\":\"failed\",\"step\":" + json_string(step) + ",\"reason\":" + json_string(reason)
        + ",\"result\":" + json_string(result_name(exit_code)) + ",\"exit_code\":" + std::to_string(exit_code) + "}\n";
}

std::string failure_message(const PortProgress& port)
{
    return "port " + port.port + ": " + (port.step.empty() ? "" : port.step + ": ") + port.reason;
}

std::string summary_table(const std::vector<PortProgress>& ports)
{
    // The chip found on the port ("ESP32", "ESP8266"), or "-" where none answered.
    const auto chip_text = [](const PortProgress& port) { return port.chip.empty() ? std::string("-") : port.chip; };
    // The first pass finds the widths and the second prints with them. These are the minimums;
    // "written, verified", at 17 characters, widens the result column from 15.
    size_t port_width = 4;
    size_t result_width = 15;
    size_t chip_width = 7;
    for (const PortProgress& port : ports) {
        port_width = std::max(port_width, columns(port.port));
        result_width = std::max(result_width, result_text(port).size());
        chip_width = std::max(chip_width, chip_text(port).size());
    }
    std::string table = pad("port", port_width) + "  " + pad("chip", chip_width) + "  " + pad("result", result_width)
        + "  " + pad_left("time", 8) + "  " + pad_left("bytes", 10) + "\n";
    for (const PortProgress& port : ports) {
        table += pad(port.port, port_width) + "  " + pad(chip_text(port), chip_width) + "  "
            + pad(result_text(port), result_width) + "  " + pad_left(format("%.1f s", port.seconds()), 8) + "  "
            + pad_left(std::to_string(port.written_bytes), 10) + "\n";
    }
    return table;
}

Reporter::Reporter(std::vector<PortProgress> ports, std::unique_ptr<RunView> view)
    : ports_(std::move(ports))
    , view_(std::move(view))
{
    for (PortProgress& port : ports_) {
        // Worked out from the images, replacing whatever the caller set; run_read leaves it at
        // zero.
        port.total_bytes = 0;
        for (const ImageInfo& image : port.images) {
            port.total_bytes += image.size;
        }
    }
}

void Reporter::started(size_t port)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ports_[port].started = Clock::now();
    ports_[port].step = "connecting";
    notify(port, Event::Started);
}

void Reporter::connected(size_t port, bool erasing, const std::string& chip)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ports_[port].chip = chip;
    // When erasing, the step names that work instead of the chip, which the table still gets from
    // the chip field.
    ports_[port].step = erasing ? "erasing" : "connected to an " + chip;
    notify(port, Event::Connected);
}

void Reporter::image_started(size_t port, size_t image)
{
    std::lock_guard<std::mutex> lock(mutex_);
    PortProgress& state = ports_[port];
    state.image = image;
    // Set by the first image only, so the rate covers all images together, pauses between them
    // included.
    if (state.writing_since == Clock::time_point {}) {
        state.writing_since = Clock::now();
    }
    const ImageInfo& info = state.images[image];
    state.step = words_of(info.work).doing + image_name(info);
    notify(port, Event::ImageStarted);
}

void Reporter::image_progress(size_t port, size_t image, uint64_t bytes_of_image)
{
    std::lock_guard<std::mutex> lock(mutex_);
    PortProgress& state = ports_[port];
    // Capped at the image's size, so a count that overshoots cannot push the total past 100
    // percent.
    uint64_t written = std::min(bytes_of_image, state.images[image].size);
    for (size_t i = 0; i < image; ++i) {
        written += state.images[i].size;
    }
    // Assigned, not added, so reporting the same count twice changes nothing. With images of 100
    // and 50 bytes, 30 bytes into the second gives 130.
    state.written_bytes = written;
    notify(port, Event::Progress);
}

void Reporter::image_done(size_t port, size_t image, bool verified)
{
    std::lock_guard<std::mutex> lock(mutex_);
    PortProgress& state = ports_[port];
    state.images[image].verified = verified;
    uint64_t written = 0;
    // Counts this image in full, even if its last progress report fell short of its size.
    for (size_t i = 0; i <= image; ++i) {
        written += state.images[i].size;
    }
    state.written_bytes = written;
    notify(port, Event::ImageDone);
}

void Reporter::finished(size_t port, int exit_code, const std::string& reason)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The step is left as it was, so failure_message can name where the port stopped. All fields
    // are set before notify, so the view sees the complete result.
    PortProgress& state = ports_[port];
    state.ended = Clock::now();
    state.done = true;
    state.exit_code = exit_code;
    state.reason = reason;
    notify(port, Event::Finished);
}

void Reporter::log(size_t port, const std::string& line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    notify(port, Event::Log, line);
}

void Reporter::set_step(size_t port, const std::string& step)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // No event is sent: the view meets the new step with the next one. set_hint works the same
    // way, which is why a hint has to come before finished.
    ports_[port].step = step;
}

void Reporter::set_hint(size_t port, const std::string& hint)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ports_[port].hint = hint;
}

void Reporter::set_images(size_t port, const std::vector<ImageInfo>& images)
{
    std::lock_guard<std::mutex> lock(mutex_);
    PortProgress& state = ports_[port];
    // Replaces the verified flags along with the list, but leaves written_bytes and image alone,
    // so call it before the first image starts.
    state.images = images;
    state.total_bytes = 0;
    for (const ImageInfo& image : images) {
        state.total_bytes += image.size;
    }
}

void Reporter::close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    view_->close(ports_);
}

std::vector<PortProgress> Reporter::ports() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy made under the lock, so the caller can read it while port threads go on reporting.
    return ports_;
}

bool Reporter::all_done() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // True when there are no ports at all.
    return std::all_of(ports_.begin(), ports_.end(), [](const PortProgress& port) { return port.done; });
}

void Reporter::notify(size_t port, Event event, const std::string& text)
{
    // The caller must hold mutex_. A view must not call back into the Reporter from show, since
    // std::mutex cannot be locked twice by one thread, and a slow view holds up every port's
    // reports.
    view_->show(ports_, port, event, text);
}

}  // namespace cli
