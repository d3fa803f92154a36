// The port algorithms, written once on top of a SerialBackend.
#include "serial_port.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "log.h"
#include "serial_timing.h"

namespace serial {

using std::chrono::milliseconds;

namespace {

// 0 while only the usual rates are applied as asked.
std::atomic<uint32_t> any_rate_limit { 0 };

}  // namespace

SerialPort::SerialPort(std::unique_ptr<SerialBackend> backend, const Clock& clock)
    : backend_(std::move(backend))
    , clock_(clock)
{
}

SerialPort::~SerialPort()
{
    if (open_) {
        backend_->close_device();
    }
}

bool SerialPort::is_supported_rate(uint32_t rate)
{
    const auto& rates = serial_timing::kSupportedRates;
    if (rate >= rates.front() && rate <= any_rate_limit.load()) {
        return true;
    }
    return std::find(rates.begin(), rates.end(), rate) != rates.end();
}

void SerialPort::accept_any_rate_up_to(uint32_t highest)
{
    any_rate_limit.store(highest);
}

int SerialPort::serial_open(const std::string& port_name, uint32_t rate)
{
    if (open_) {
        // One port at a time: a second open must not leak the first device.
        backend_->close_device();
        open_ = false;
    }
    if (!backend_->open_device(port_name)) {
        last_error_ = backend_->last_error();
        devlog::linef("Failed to open %s: %s", port_name.c_str(), last_error_.c_str());
        return 1;
    }
    name_ = port_name;
    set_up_opened(rate);
    return 0;
}

void SerialPort::set_up_opened(uint32_t rate)
{
    last_error_.clear();
    line_error_.clear();
    open_ = true;
    serial_set_baud(rate);
    serial_set_timeouts(static_cast<int>(serial_timing::kPortTimeout.count()));
}

bool SerialPort::serial_reopen_if_gone(milliseconds wait, const std::function<bool()>& given_up)
{
    if (!open_ || !backend_->device_gone()) {
        return open_;
    }
    devlog::linef("%s went away, waiting for it to come back", name_.c_str());
    backend_->close_device();
    open_ = false;
    const uint32_t rate = applied_rate_;
    const auto end = clock_.now() + wait;
    while (!backend_->open_device(name_)) {
        if (clock_.now() >= end || (given_up && given_up())) {
            last_error_ = backend_->last_error();
            devlog::linef("%s did not come back: %s", name_.c_str(), last_error_.c_str());
            return false;
        }
        backend_->sleep_for(serial_timing::kPortReturnPoll);
    }
    devlog::linef("%s is back", name_.c_str());
    set_up_opened(rate);
    return true;
}

void SerialPort::serial_set_baud(uint32_t rate)
{
    if (!open_) {
        return;
    }
    if (!is_supported_rate(rate)) {
        devlog::linef("unsupported baud rate: %u, using %u", rate, serial_timing::kFallbackRate);
        rate = serial_timing::kFallbackRate;
    }
    if (!backend_->apply_line_settings(rate)) {
        last_error_ = backend_->last_error();
        devlog::linef("SetCommState call failed: %s", last_error_.c_str());
        return;
    }
    applied_rate_ = rate;
}

void SerialPort::serial_listen_at(uint32_t rate)
{
    if (!open_ || !backend_->apply_line_settings(rate)) {
        devlog::linef("cannot listen at %u baud: %s", rate, open_ ? backend_->last_error().c_str() : "port closed");
        return;
    }
    applied_rate_ = rate;
}

void SerialPort::serial_set_timeouts(int ms)
{
    if (!open_) {
        return;
    }
    devlog::linef("setting serial port timeouts to %d ms", ms);
    timeout_ms_ = std::max(ms, 0);
    if (!backend_->apply_timeouts(timeout_ms_)) {
        devlog::linef("SetCommTimeouts call failed: %s", backend_->last_error().c_str());
    }
}

int SerialPort::serial_read(uint8_t* buffer, int n, std::optional<milliseconds> limit)
{
    if (!open_ || buffer == nullptr || n <= 0) {
        return 0;
    }
    const auto start = clock_.now();
    int count = 0;
    for (int attempt = 0; attempt < serial_timing::kReadAttempts; ++attempt) {
        int limit_ms = -1;
        if (limit) {
            const milliseconds remaining = *limit - std::chrono::ceil<milliseconds>(clock_.now() - start);
            if (attempt > 0 && remaining <= milliseconds::zero()) {
                break;
            }
            limit_ms = static_cast<int>(std::max(remaining, milliseconds::zero()).count());
        }
        // A failed read delivers nothing and counts as an attempt.
        count = backend_->read_some(buffer, n, limit_ms);
        if (count < 0) {
            note_line_error("read");
            count = 0;
        }
        if (count > 0) {
            break;
        }
    }
    if (count != n) {
        devlog::linef("read %d, requested %d", count, n);
    }
    return count;
}

int SerialPort::serial_write(const uint8_t* buffer, int n)
{
    if (!open_ || buffer == nullptr || n <= 0) {
        return 0;
    }
    int count = backend_->write_some(buffer, n);
    if (count < 0) {
        note_line_error("write");
        count = 0;
    }
    if (count != n) {
        devlog::linef("wrote %d, requested %d", count, n);
    }
    return count;
}

void SerialPort::note_line_error(const char* call)
{
    line_error_ = backend_->last_error();
    devlog::linef("serial %s failed: %s", call, line_error_.c_str());
}

void SerialPort::serial_drain_output()
{
    if (open_) {
        backend_->drain_output();
    }
}

void SerialPort::serial_flush()
{
    if (!open_) {
        return;
    }
    devlog::line("flush start");
    const int saved_timeout_ms = timeout_ms_;
    serial_set_timeouts(static_cast<int>(serial_timing::kFlushTimeout.count()));
    backend_->clear_errors();
    backend_->purge();
    std::array<uint8_t, serial_timing::kFlushReadSize> scratch;
    int flushed = 0;
    if (flush_quiet_ > milliseconds::zero()) {
        // Ends once the line has been quiet that long, within the same second.
        const auto end = clock_.now() + serial_timing::kFlushTimeout;
        for (int got = 1; got > 0 && clock_.now() < end;) {
            got = std::max(backend_->read_some(
                               scratch.data(), serial_timing::kFlushReadSize, static_cast<int>(flush_quiet_.count())),
                0);
            flushed += got;
        }
    } else {
        flushed = std::max(backend_->read_some(scratch.data(), serial_timing::kFlushReadSize, -1), 0);
    }
    devlog::linef("flushed %lu bytes", static_cast<unsigned long>(flushed));
    serial_set_timeouts(saved_timeout_ms);
    devlog::line("flush complete");
}

bool SerialPort::serial_close()
{
    if (!open_) {
        return false;
    }
    backend_->drain_output();
    serial_flush();
    backend_->close_device();
    open_ = false;
    return true;
}

void SerialPort::serial_set_dtr(bool on)
{
    if (open_) {
        backend_->set_dtr(on);
    }
}

void SerialPort::serial_set_rts(bool on)
{
    if (open_) {
        backend_->set_rts(on);
    }
}

void SerialPort::sleep_for(milliseconds duration)
{
    backend_->sleep_for(duration);
}

}  // namespace serial
