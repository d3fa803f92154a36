// The serial backend of Windows: a COM device opened exclusively, synchronous
// ReadFile/WriteFile bounded by the port's COMMTIMEOUTS.
#include <windows.h>

#include <string>

#include "serial_port.h"
#include "serial_timing.h"
#include "wide_text.h"

namespace serial {
namespace {

std::wstring device_path(const std::string& port_name)
{
    return wide_path(serial_timing::kDevicePathPrefix + port_name);
}

// The system's text for an error code in UTF-8, as the rest of the program
// writes (the console is switched to UTF-8), without the line break it ends with.
std::string system_message(DWORD error)
{
    wchar_t* text = nullptr;
    const DWORD length
        = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
            nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = length > 0 ? utf8_text(text, length) : std::string();
    ::LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
        message.pop_back();
    }
    return message.empty() ? "error " + std::to_string(error) : message;
}

// A read returns after a total of ms with whatever arrived, a write gives up after
// ms. With no time left a read returns at once with what has already arrived:
// all-zero read time-outs would instead mean "wait until every byte has come",
// which holds a read for ever when the module's answer was cut short.
COMMTIMEOUTS total_timeouts(int ms)
{
    COMMTIMEOUTS timeouts {};
    if (ms > 0) {
        timeouts.ReadTotalTimeoutConstant = static_cast<DWORD>(ms);
    } else {
        timeouts.ReadIntervalTimeout = MAXDWORD;
    }
    timeouts.WriteTotalTimeoutConstant = static_cast<DWORD>(ms);
    return timeouts;
}

class Win32Backend final : public SerialBackend {
public:
    ~Win32Backend() override { close_device(); }

    bool open_device(const std::string& name) override
    {
        close_device();
        if (name.empty()) {
            return fail(ERROR_FILE_NOT_FOUND);
        }
        const HANDLE handle = ::CreateFileW(device_path(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            return fail(::GetLastError());
        }
        handle_ = handle;
        ::SetupComm(handle_, serial_timing::kDriverQueueSize, serial_timing::kDriverQueueSize);
        return true;
    }

    bool apply_line_settings(uint32_t rate) override
    {
        if (handle_ == nullptr) {
            return fail(ERROR_INVALID_HANDLE);
        }
        DCB dcb {};
        ::BuildCommDCBW(serial_timing::kLineDefinition, &dcb);
        dcb.DCBlength = sizeof(DCB);
        dcb.BaudRate = rate;
        dcb.ByteSize = 8;
        dcb.StopBits = ONESTOPBIT;
        dcb.fBinary = TRUE;
        dcb.fParity = FALSE;
        // With both lines' control disabled the driver leaves them cleared; only
        // set_dtr and set_rts move them from here on.
        dcb.fDtrControl = DTR_CONTROL_DISABLE;
        dcb.fDsrSensitivity = FALSE;
        dcb.fOutX = FALSE;
        dcb.fInX = FALSE;
        dcb.fRtsControl = RTS_CONTROL_DISABLE;
        dcb.fAbortOnError = FALSE;
        return ::SetCommState(handle_, &dcb) != FALSE || fail(::GetLastError());
    }

    bool apply_timeouts(int ms) override
    {
        if (handle_ == nullptr) {
            return fail(ERROR_INVALID_HANDLE);
        }
        timeout_ms_ = ms;
        COMMTIMEOUTS timeouts = total_timeouts(ms);
        const bool applied = ::SetCommTimeouts(handle_, &timeouts) != FALSE || fail(::GetLastError());
        ::SetCommMask(handle_, EV_TXEMPTY);
        return applied;
    }

    int read_some(uint8_t* buffer, int n, int limit_ms) override
    {
        if (handle_ == nullptr) {
            return -1;
        }
        // A shorter limit caps this one read; the port's time-out is restored after it.
        const bool capped = limit_ms >= 0 && limit_ms < timeout_ms_;
        if (capped) {
            COMMTIMEOUTS timeouts = total_timeouts(limit_ms);
            ::SetCommTimeouts(handle_, &timeouts);
        }
        DWORD count = 0;
        const BOOL ok = ::ReadFile(handle_, buffer, static_cast<DWORD>(n), &count, nullptr);
        const DWORD error = ok == FALSE ? ::GetLastError() : ERROR_SUCCESS;
        if (capped) {
            COMMTIMEOUTS timeouts = total_timeouts(timeout_ms_);
            ::SetCommTimeouts(handle_, &timeouts);
        }
        if (ok == FALSE && count == 0) {
            fail(error);
            return -1;
        }
        return static_cast<int>(count);
    }

    int write_some(const uint8_t* buffer, int n) override
    {
        if (handle_ == nullptr) {
            return 0;
        }
        DWORD count = 0;
        if (::WriteFile(handle_, buffer, static_cast<DWORD>(n), &count, nullptr) == FALSE && count == 0) {
            fail(::GetLastError());
            return -1;
        }
        return static_cast<int>(count);
    }

    void drain_output() override
    {
        if (handle_ != nullptr) {
            ::FlushFileBuffers(handle_);
        }
    }

    void clear_errors() override
    {
        if (handle_ != nullptr) {
            ::ClearCommError(handle_, nullptr, nullptr);
        }
    }

    void purge() override
    {
        if (handle_ != nullptr) {
            ::PurgeComm(handle_, PURGE_RXCLEAR | PURGE_TXCLEAR);
        }
    }

    void set_dtr(bool on) override { escape(on ? SETDTR : CLRDTR); }
    void set_rts(bool on) override { escape(on ? SETRTS : CLRRTS); }

    void close_device() override
    {
        if (handle_ != nullptr) {
            ::CloseHandle(handle_);
            handle_ = nullptr;
        }
    }

    void sleep_for(std::chrono::milliseconds duration) override { ::Sleep(static_cast<DWORD>(duration.count())); }

    std::string last_error() const override { return last_error_; }

    // The driver of a USB device that went away fails every call on its handle.
    bool device_gone() override
    {
        DWORD errors = 0;
        COMSTAT status {};
        return handle_ != nullptr && ::ClearCommError(handle_, &errors, &status) == FALSE;
    }

private:
    bool fail(DWORD error)
    {
        last_error_ = system_message(error);
        return false;
    }

    void escape(DWORD function)
    {
        if (handle_ != nullptr) {
            ::EscapeCommFunction(handle_, function);
        }
    }

    HANDLE handle_ = nullptr;
    int timeout_ms_ = 0;
    std::string last_error_;
};

}  // namespace

std::unique_ptr<SerialBackend> make_system_backend()
{
    return std::make_unique<Win32Backend>();
}

}  // namespace serial
