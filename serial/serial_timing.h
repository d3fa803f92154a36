// Time-outs, delays, sizes and rates of the serial port and its reset sequences.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace serial_timing {

using std::chrono::milliseconds;

// Total read and write time-out set when a port is opened.
constexpr milliseconds kPortTimeout { 2000 };
// Time-out while discarding what the module sent.
constexpr milliseconds kFlushTimeout { 1000 };
// Bytes thrown away by one flush at most.
constexpr int kFlushReadSize = 512;
// Reads tried while nothing arrives.
constexpr int kReadAttempts = 3;

// The rates applied as asked; any other becomes kFallbackRate (unless the
// process widened the range: SerialPort::accept_any_rate_up_to).
constexpr std::array<uint32_t, 13> kSupportedRates { 9600, 14400, 19200, 38400, 56000, 57600, 115200, 128000, 230400,
    256000, 460800, 512000, 921600 };
constexpr uint32_t kFallbackRate = 115200;

// Reset into the ROM bootloader: how long EN is held low, then how long IO0 is
// held low after EN is released (the chip samples IO0 in between).
constexpr milliseconds kEsp32ResetHold { 100 };
constexpr milliseconds kEsp8266ResetHold { 5 };
constexpr milliseconds kBootPinHold { 50 };
// Reset into the firmware: how long EN is held low.
constexpr milliseconds kRunResetHold { 5 };
// Each step of the reset through a chip's own USB Serial/JTAG controller.
constexpr milliseconds kUsbResetStep { 100 };
// A USB serial device that went away on a reset: how often its name is tried
// while it comes back.
constexpr milliseconds kPortReturnPoll { 50 };

// Windows only: device namespace prefix of a COM port name, driver queue sizes
// asked for at open, and the line definition applied before the explicit fields.
constexpr const char* kDevicePathPrefix = "\\\\.\\";
constexpr unsigned long kDriverQueueSize = 256;
constexpr const wchar_t* kLineDefinition = L"baud=9600 parity=N data=8 stop=1";

}  // namespace serial_timing
