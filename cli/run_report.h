// What the command line shows while its ports are flashed: the state of each
// port, the events that change it, and the three ways of showing them
// (progress bars on a terminal, plain lines, JSON objects).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "command_line.h"

namespace cli {

using Clock = std::chrono::steady_clock;

// What a run does with a region of the flash.
enum class RegionWork {
    Write,  // the image file into it
    Erase,  // orvanta-flash erase, no file
    Read,  // orvanta-flash read: into the file
};

struct ImageInfo {
    std::string file;
    uint32_t address = 0;
    uint64_t size = 0;
    // The module's MD5 of its flash matched what was sent, or what was read.
    bool verified = false;
    RegionWork work = RegionWork::Write;
};

// "app.bin at 0x10000"; for a region to erase "0x10000-0x12000", for one to
// read "0x10000-0x12000 into nvs.bin".
std::string image_name(const ImageInfo& image);
// "write", "erase" or "read".
const char* work_verb(RegionWork work);

struct PortProgress {
    std::string port;
    std::vector<ImageInfo> images;
    uint64_t total_bytes = 0;
    uint64_t written_bytes = 0;  // of all images so far
    size_t image = 0;  // the image being written
    std::string step = "connecting";  // what the port is doing, for messages and the bar
    std::string chip;  // "ESP32" or "ESP8266" once connected
    Clock::time_point started;
    Clock::time_point writing_since;  // first image started; the rate is measured from here
    Clock::time_point ended;
    bool done = false;
    int exit_code = kExitWritten;
    std::string reason;  // why it failed
    std::string hint;  // what the user can do about it, if known

    double seconds() const;
    // Bytes a second since the first image started, 0 before.
    double rate(Clock::time_point now) const;
    // Written, and every image verified.
    bool verified() const;
    // Of all bytes to write; 100 for a finished run with nothing to write.
    int percent() const;
};

enum class Event { Started, Connected, ImageStarted, Progress, ImageDone, Finished, Log };

class RunView {
public:
    virtual ~RunView() = default;
    // text: the diagnostic line of a Log event.
    virtual void show(const std::vector<PortProgress>& ports, size_t port, Event event, const std::string& text) = 0;
    // After every port has ended.
    virtual void close(const std::vector<PortProgress>& ports) = 0;
};

enum class ViewKind { Bars, Lines, Json };
std::unique_ptr<RunView> make_view(ViewKind kind, std::FILE* out);

// The table printed at the end: port, result, time, bytes.
std::string summary_table(const std::vector<PortProgress>& ports);
// "port COM5: connecting: no answer from the module"
std::string failure_message(const PortProgress& port);
const char* result_name(int exit_code);
// The port's result as the user reads it: result_name, or "written, verified".
std::string result_text(const PortProgress& port);
// The exit code of the whole run: the highest of its ports'.
int overall_exit_code(const std::vector<PortProgress>& ports);

// A failure before any port is flashed (bad usage, an unusable image, a port
// that cannot be opened), as the one JSON object that --json prints for it;
// port may be empty.
std::string json_failure(const std::string& port, const std::string& step, const std::string& reason, int exit_code);

// The one place port threads report to: keeps each port's state and hands every
// change to the view, one at a time.
class Reporter {
public:
    Reporter(std::vector<PortProgress> ports, std::unique_ptr<RunView> view);

    void started(size_t port);
    // chip: "ESP32" or "ESP8266".
    void connected(size_t port, bool erasing, const std::string& chip);
    void image_started(size_t port, size_t image);
    void image_progress(size_t port, size_t image, uint64_t bytes_of_image);
    void image_done(size_t port, size_t image, bool verified);
    void finished(size_t port, int exit_code, const std::string& reason);
    void log(size_t port, const std::string& line);
    // The step a port is at, for failure messages.
    void set_step(size_t port, const std::string& step);
    // What the user can do about a failure, before it is reported as finished.
    void set_hint(size_t port, const std::string& hint);
    // The images a port writes, once its module has told which family it is.
    void set_images(size_t port, const std::vector<ImageInfo>& images);

    void close();
    std::vector<PortProgress> ports() const;
    bool all_done() const;

private:
    void notify(size_t port, Event event, const std::string& text = {});

    mutable std::mutex mutex_;
    std::vector<PortProgress> ports_;
    std::unique_ptr<RunView> view_;
};

}  // namespace cli
