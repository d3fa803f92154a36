// A blocking, time-limited byte channel to a module over a serial port, and the
// DTR/RTS sequences that reset the module into its ROM bootloader or its firmware.
// The algorithms live here once; the operating system is reached through a
// SerialBackend (POSIX termios or Win32), chosen by the build.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "clock.h"

namespace serial {

// The two modem lines and the thread's sleep: all a reset sequence needs.
class LineControl {
public:
    virtual ~LineControl() = default;
    virtual void serial_set_dtr(bool on) = 0;
    virtual void serial_set_rts(bool on) = 0;
    virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// The DTR/RTS sequences that reset a chip into its ROM serial bootloader: through
// a USB-serial adapter's auto-reset wiring (Esp8266, Esp32), or through the
// chip's own USB Serial/JTAG controller, which reads the lines itself.
enum class ResetSequence { Esp8266, Esp32, UsbSerialJtag };
void serial_enter_bootloader(LineControl& lines, ResetSequence sequence);
// Resets the module into its firmware at the end of a run.
void serial_reset_run(LineControl& lines);

// Operating-system primitives of one open device. Implementations: POSIX, Win32,
// and test stand-ins.
class SerialBackend {
public:
    virtual ~SerialBackend() = default;
    // Exclusive open of the named device; false when it does not exist, is busy or
    // is not a serial device.
    virtual bool open_device(const std::string& name) = 0;
    // Raw 8N1 at the rate, no flow control, DTR and RTS left to the program (cleared).
    virtual bool apply_line_settings(uint32_t rate) = 0;
    // Total read and write time-out in ms.
    virtual bool apply_timeouts(int ms) = 0;
    // One read of up to n bytes that returns once n bytes arrived or the total
    // time-out (capped at limit_ms when not negative) has passed; count, or -1 on error.
    virtual int read_some(uint8_t* buffer, int n, int limit_ms) = 0;
    // One write of n bytes giving up after the write time-out; count written, or
    // -1 when the device failed before any byte went out.
    virtual int write_some(const uint8_t* buffer, int n) = 0;
    virtual void drain_output() = 0;
    virtual void clear_errors() = 0;
    virtual void purge() = 0;
    virtual void set_dtr(bool on) = 0;
    virtual void set_rts(bool on) = 0;
    virtual void close_device() = 0;
    virtual void sleep_for(std::chrono::milliseconds duration) = 0;
    // The system's text for the last call that failed ("Permission denied").
    virtual std::string last_error() const = 0;
    // The open device went away under the program (a USB device that
    // re-enumerates after a reset). Stand-ins whose device cannot go keep this.
    virtual bool device_gone() { return false; }
};

// The backend of the platform the program is built for.
std::unique_ptr<SerialBackend> make_system_backend();

class SerialPort final : public LineControl {
public:
    explicit SerialPort(
        std::unique_ptr<SerialBackend> backend = make_system_backend(), const Clock& clock = system_clock());
    ~SerialPort() override;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // 0 on success, 1 on failure ("Failed to open %s: %s", with the system's reason).
    int serial_open(const std::string& port_name, uint32_t rate);
    // Rates outside the supported list fall back to 115200 with a debug line.
    void serial_set_baud(uint32_t rate);
    void serial_set_timeouts(int ms);
    // Up to three reads while nothing arrives. With a limit, the whole call also
    // ends once that much time has passed (the caller's remaining budget).
    int serial_read(uint8_t* buffer, int n, std::optional<std::chrono::milliseconds> limit = std::nullopt);
    int serial_write(const uint8_t* buffer, int n);
    void serial_drain_output();
    void serial_flush();
    // A flush that ends once the line has been quiet this long (never past its
    // second); zero, the default, waits the whole second.
    void set_flush_quiet(std::chrono::milliseconds quiet) { flush_quiet_ = quiet; }
    // true when a port was open and is now closed.
    bool serial_close();
    // Where the device went away (a USB device re-enumerating after a reset),
    // closes it and opens the same name again once it is back, at the same
    // rate, waiting up to wait or until given_up says so; false when it did
    // not come back. A device that is still there is kept as it is.
    bool serial_reopen_if_gone(std::chrono::milliseconds wait, const std::function<bool()>& given_up = {});
    void serial_set_dtr(bool on) override;
    void serial_set_rts(bool on) override;
    void sleep_for(std::chrono::milliseconds duration) override;

    bool is_open() const { return open_; }
    const Clock& clock() const { return clock_; }
    // Why the last open or rate change failed, in the system's words.
    const std::string& last_error() const { return last_error_; }
    // Why a read or write failed since the open (the device gone, an I/O error),
    // in the system's words; empty while the line only timed out.
    const std::string& line_error() const { return line_error_; }
    // The rate last applied (after the fallback), 0 before any.
    uint32_t applied_rate() const { return applied_rate_; }

    // Whether serial_set_baud applies the rate as asked: one of the usual rates,
    // or any rate from the lowest of them up to the limit accept_any_rate_up_to set.
    static bool is_supported_rate(uint32_t rate);
    // For the whole process, from now on: rates between and above the usual ones,
    // up to highest, are applied as asked too. The command line widens its range
    // so; the window keeps the usual list and its fallback.
    static void accept_any_rate_up_to(uint32_t highest);
    // Sets the line to rate even where it is none of the usual rates: for a
    // rate only listened at, such as an ESP8266 ROM's boot text at 74880.
    void serial_listen_at(uint32_t rate);

private:
    void note_line_error(const char* call);
    // Settings and state of a device just opened.
    void set_up_opened(uint32_t rate);

    std::chrono::milliseconds flush_quiet_ { 0 };
    std::unique_ptr<SerialBackend> backend_;
    const Clock& clock_;
    std::string name_;
    std::string last_error_;
    std::string line_error_;
    bool open_ = false;
    int timeout_ms_ = 0;
    uint32_t applied_rate_ = 0;
};

}  // namespace serial
