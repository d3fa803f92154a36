// One simulated chip on the line: reads the host's frames, lets the ROM carry
// them out, applies the faults asked for to what goes back, and logs every
// request. Runs until the host closes the port (or a stop signal).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "boot_output.h"
#include "command_log.h"
#include "line_pacer.h"
#include "options.h"
#include "pseudo_terminal.h"
#include "rom_device.h"
#include "slip.h"
#include "stop_signal.h"

namespace romsim {

class Session {
public:
    Session(const Options& options, PseudoTerminal& port, RomDevice& device, CommandLog& log, const StopSignal& stop);

    void run();
    // What the host sent, as run() hands it over; callable with any bytes.
    void onBytes(const std::vector<uint8_t>& bytes);
    // Counts bytes as arrived now on the line; false when they are to be dropped.
    bool arrived(const std::vector<uint8_t>& bytes);
    void decode(const std::vector<uint8_t>& bytes);

private:
    void onHostOpened();
    void onHostClosed();
    // The chip's USB device goes and comes back with the chip in the given mode.
    void reenumerate(BootMode cameBackIn);
    // After FLASH_END through USB: the chip restarts into its firmware.
    void leaveThroughUsb();
    // Prints the bytes that crossed the line since the host opened the port.
    void reportLineTotals();
    void onFrame(const std::vector<uint8_t>& frame);
    // Notes in the log that the chip left its loader after the request.
    void logLoaderExit(LoaderExit exit);
    bool garbled(const Request& request) const;
    bool ignored(const Request& request, uint32_t occurrence) const;
    // Sends the reply as the faults allow; returns the log's note on what became of it.
    std::string deliver(const Request& request, uint32_t occurrence, const Reply& reply);
    void sendFrame(const std::vector<uint8_t>& frame);
    // One delimiter a millisecond for the duration, timed from now.
    void sendTrickle(std::chrono::milliseconds duration);
    uint32_t lineRate() const;
    // The rate the ROM's UART hears at; 0 where any rate is heard.
    uint32_t listeningRate() const;
    // The rate the chip really sends at when it means to send at rate.
    uint32_t chipClock(uint32_t rate) const;

    const Options& options_;
    PseudoTerminal& port_;
    RomDevice& device_;
    CommandLog& log_;
    const StopSignal& stop_;
    LinePacer pacer_;
    SlipDecoder decoder_;
    std::minstd_rand random_;
    std::array<uint32_t, 256> occurrences_ {};
    // The rate the ROM talks at: taken from the host at each SYNC until a
    // CHANGE_BAUDRATE fixes it. 0 before the first SYNC.
    uint32_t chipRate_ = 0;
    bool rateFixed_ = false;
    bool bootJunkPending_ = false;
    // The port came back from a reset the host asked for: its next open is the
    // host reconnecting, not another reset.
    bool reconnectDue_ = false;
    bool ended_ = false;
    bool portReplaced_ = false;
    uint64_t bytesReceived_ = 0;
    // Requests that came in while an answer was on the line, still to be decoded.
    std::vector<uint8_t> arrivedEarly_;
    uint64_t bytesSent_ = 0;
};

}  // namespace romsim
