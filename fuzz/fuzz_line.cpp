// The serial line during a whole flashing run: connect, optional erase, small
// images, reset and close, for every family, with whatever the line brings. The
// input is what the module side sends, in bursts and silences, on a fake clock,
// and when the user asks the run to stop: the run must end within its time bounds
// once the line falls silent or a stop is asked for, keep its progress within
// 0..100 and close the port it opened.
//
// Input: one byte of run options (bits 0-1 family, bit 2 erase first, bits 3-4
// rate), then the line: a byte below kSilence announces a burst of that many bytes
// plus one, which the next reads deliver; kStop asks the run to stop; any other is
// one read that gets nothing and waits out its time-out (kStop too). After the
// last byte the line is silent.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fake_clock.h"
#include "firmware_family.h"
#include "flash_run.h"
#include "loader_timing.h"
#include "log.h"
#include "serial_port.h"
#include "serial_timing.h"
#include "stop_request.h"

namespace {

using std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

constexpr uint8_t kSilence = 0xF0;
constexpr uint8_t kStop = 0xFF;
constexpr uint32_t kRates[] = { 115200, 921600, 230400, 74880 };  // the last one the port cannot apply
// What one call into the system costs, so that no loop of reads is free.
constexpr std::chrono::microseconds kCallCost { 100 };

// The largest region a run here erases: the ESP32's erase command (the images are small).
constexpr uint32_t kLargestErase = 0x100000;
// Once nothing more arrives, the longest a run can still take: the boot output
// flushed, every sync attempt, the ESP32's attach, rate change and flush, one
// command waiting as long as it may (an erase the longest), the flush at close,
// and the resets.
constexpr milliseconds kSilentRunBound = serial_timing::kFlushTimeout
    + loader_timing::kSyncAttempts
        * (loader_timing::kSyncTime + loader_timing::kSyncBudgetMargin + loader_timing::kSyncRetryPause)
    + loader_timing::kSpiAttachBudget + loader_timing::kBaudChangeBudget + serial_timing::kFlushTimeout
    + loader_timing::erase_wait(kLargestErase) + serial_timing::kFlushTimeout + milliseconds(500);
// Once a stop is asked for: the read under way, the flush at close, and the resets.
constexpr milliseconds kStoppedRunBound
    = serial_timing::kReadAttempts * serial_timing::kPortTimeout + serial_timing::kFlushTimeout + milliseconds(500);

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_line: %s\n", what);
    std::abort();
}

// The module's side of the line as the input scripts it.
struct Line {
    Line(const uint8_t* begin, const uint8_t* end, loader::StopRequest& stop)
        : next(begin)
        , end(end)
        , stop(stop)
    {
    }

    const uint8_t* next;
    const uint8_t* end;
    loader::StopRequest& stop;
    TimePoint stoppedAt {};
    size_t burst = 0;  // bytes of the current burst still to come
    FakeClock clock;
    bool silent = false;
    TimePoint silentSince {};
    bool open = false;
    int timeoutMs = 0;

    // How long a read that gets nothing waits: the port's time-out, shortened by
    // the caller's limit, never lengthened (an erase passes all it may still wait,
    // and checks for a stop between reads).
    void waitOut(int limitMs) { clock.advance(milliseconds(limitMs >= 0 ? std::min(limitMs, timeoutMs) : timeoutMs)); }

    int read(uint8_t* buffer, int n, int limitMs)
    {
        clock.advance(kCallCost);
        if (burst == 0) {
            if (next == end) {
                if (!silent) {
                    silent = true;
                    silentSince = clock.now();
                }
                waitOut(limitMs);
                return 0;
            }
            const uint8_t control = *next++;
            if (control == kStop && !stop.requested()) {
                stop.request();
                stoppedAt = clock.now();
            }
            if (control >= kSilence) {
                waitOut(limitMs);
                return 0;
            }
            burst = control + 1u;
        }
        const size_t count = std::min({ burst, static_cast<size_t>(end - next), static_cast<size_t>(n) });
        std::copy(next, next + count, buffer);
        next += count;
        burst = next == end ? 0 : burst - count;
        return static_cast<int>(count);
    }
};

class ScriptedBackend final : public serial::SerialBackend {
public:
    explicit ScriptedBackend(Line& line)
        : line_(line)
    {
    }

    bool open_device(const std::string&) override
    {
        if (line_.open) {
            fail("port opened twice");
        }
        line_.open = true;
        return true;
    }
    bool apply_line_settings(uint32_t) override { return true; }
    bool apply_timeouts(int ms) override
    {
        line_.timeoutMs = ms;
        return true;
    }
    int read_some(uint8_t* buffer, int n, int limit_ms) override { return line_.read(buffer, n, limit_ms); }
    int write_some(const uint8_t*, int n) override
    {
        line_.clock.advance(kCallCost);
        return n;
    }
    void drain_output() override { }
    void clear_errors() override { }
    void purge() override { }
    void set_dtr(bool) override { }
    void set_rts(bool) override { }
    void close_device() override { line_.open = false; }
    void sleep_for(milliseconds duration) override { line_.clock.advance(duration); }
    std::string last_error() const override { return std::string(); }

private:
    Line& line_;
};

class CheckingObserver final : public RunObserver {
public:
    void sendst(int percent) override
    {
        if (percent < 0 || percent > 100) {
            fail("progress outside 0..100");
        }
    }
    void sendmsg(const std::string&) override { }
    void bytes_written(uint32_t done, uint32_t total) override
    {
        if (done > total) {
            fail("more bytes written than the image holds");
        }
    }
};

// Small images with bytes that need escaping, an image header at the start of the
// application, and a last block that is not full.
void writeImages(const std::filesystem::path& dir)
{
    const std::pair<const char*, size_t> images[] = { { "app.bin", 1536 }, { "esp8266_bootloader.bin", 1024 },
        { "esp8266_partitions_1MB.bin", 96 }, { "esp32_bootloader.bin", 1024 }, { "esp32_partitions_1MB.bin", 96 } };
    for (const auto& [name, size] : images) {
        std::vector<char> bytes(size);
        for (size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<char>(i * 37 + 0xC0);
        }
        bytes[0] = static_cast<char>(0xE9);
        std::ofstream(dir / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    }
}

std::filesystem::path imageDir;

void removeImages()
{
    std::error_code ignored;
    std::filesystem::remove_all(imageDir, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    devlog::set_sink([](const std::string&) {});
    imageDir = std::filesystem::temp_directory_path() / ("fuzz_line." + std::to_string(::getpid()));
    std::filesystem::create_directories(imageDir);
    writeImages(imageDir);
    std::atexit(removeImages);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    RunOptions options;
    options.port_name = "fuzz";
    options.family = family_from_index(data[0] & 0x03);
    options.plan.erase_size = (data[0] & 0x04) != 0 ? 0x100000 : 0;
    options.baud_rate = kRates[(data[0] >> 3) & 0x03];
    options.plan.images = image_plan(options.family, "app.bin", "1M");
    // The plan names its files in the working directory; the fuzzer's are elsewhere.
    for (ImagePlanStep& step : options.plan.images) {
        step.file = (imageDir / step.file).string();
    }

    loader::StopRequest stop;
    Line line(data + 1, data + size, stop);
    CheckingObserver observer;
    run_flash(options, observer, stop, std::make_unique<ScriptedBackend>(line), line.clock);

    if (line.open) {
        fail("port left open");
    }
    if (line.silent && line.clock.now() - line.silentSince > kSilentRunBound) {
        fail("the run went on too long after the line fell silent");
    }
    if (stop.requested() && line.clock.now() - line.stoppedAt > kStoppedRunBound) {
        fail("the run went on too long after it was asked to stop");
    }
    return 0;
}
