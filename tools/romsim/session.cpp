#include "session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "boot_output.h"
#include "romsim_constants.h"
#include "uart_resampler.h"

namespace romsim {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t kBadEscapeByte = 0x41;
// Index in the encoded frame of the size field's first byte: the opening END,
// the direction and the opcode come before it, none of them escaped.
constexpr size_t kSizeFieldInFrame = 3;

std::vector<uint8_t> corruptFrame(std::vector<uint8_t> packet, Corruption kind)
{
    switch (kind) {
    case Corruption::Escape: {
        std::vector<uint8_t> frame = slipEncode(packet);
        frame[kSizeFieldInFrame] = slip::kEsc;
        frame.insert(frame.begin() + kSizeFieldInFrame + 1, kBadEscapeByte);
        return frame;
    }
    case Corruption::Direction:
        packet[0] = kRequestDirection;
        break;
    case Corruption::Long:
        packet.push_back(0);
        break;
    case Corruption::Short:
        packet.pop_back();
        break;
    case Corruption::NonHex:
        packet[kHeaderBytes] = 'g';
        break;
    }
    return slipEncode(packet);
}

std::string errorNote(uint8_t error)
{
    char text[16];
    std::snprintf(text, sizeof text, " error=0x%02x", error);
    return text;
}

template <typename Rule>
const Rule* findRule(
    const std::vector<Rule>& rules, const Request& request, uint32_t occurrence, std::optional<uint32_t> sequence)
{
    const auto hit = std::find_if(rules.begin(), rules.end(),
        [&](const Rule& rule) { return rule.at.matches(request.opcode, occurrence, sequence); });
    return hit == rules.end() ? nullptr : &*hit;
}

// The block number a FLASH_DATA or FLASH_DEFL_DATA request carries, if it is long enough to carry one.
std::optional<uint32_t> sequenceOf(const Request& request)
{
    if (request.carriesBlock() && request.data.size() >= 8) {
        return request.word(1);
    }
    return std::nullopt;
}

}  // namespace

Session::Session(
    const Options& options, PseudoTerminal& port, RomDevice& device, CommandLog& log, const StopSignal& stop)
    : options_(options)
    , port_(port)
    , device_(device)
    , log_(log)
    , stop_(stop)
    , pacer_(options.pace, stop)
    , decoder_(constants::kMaxFrameBytes)
    , random_(constants::kGarbageSeed)
{
}

void Session::run()
{
    std::vector<uint8_t> bytes;
    for (;;) {
        if (!arrivedEarly_.empty()) {
            bytes.clear();
            bytes.swap(arrivedEarly_);
            decode(bytes);
            if (stop_.requested() || ended_) {
                return;
            }
            continue;
        }
        switch (port_.wait(stop_)) {
        case PortEvent::HostOpened:
            onHostOpened();
            break;
        case PortEvent::Data:
            bytes.clear();
            port_.read(bytes);
            onBytes(bytes);
            break;
        case PortEvent::HostClosed:
            reportLineTotals();
            if (!options_.keepRunning) {
                return;
            }
            onHostClosed();
            break;
        case PortEvent::Stopped:
            return;
        }
        if (stop_.requested() || ended_) {
            return;
        }
    }
}

void Session::onHostOpened()
{
    const Faults& faults = options_.faults;
    // Through the chip's USB Serial/JTAG controller the host's reset
    // re-enumerates the device: the port it opened goes, and the one that comes
    // back is the chip in download mode, which the host opens again.
    if (options_.usbSerial && !reconnectDue_) {
        reenumerate(BootMode::Download);
        return;
    }
    reconnectDue_ = false;
    // Without auto-reset nothing restarts the chip: whatever it printed at
    // power-on went out before any host listened.
    if (options_.faults.resetNotWired) {
        return;
    }
    const bool printsBootText = faults.bootText || faults.io0NotWired || faults.txNotWired || faults.wrongCrystal;
    if (!printsBootText || !stop_.sleepFor(constants::kBootTextDelay)) {
        return;
    }
    const BootMode mode = faults.io0NotWired ? BootMode::Flash : BootMode::Download;
    for (const Transmission& part : bootOutput(device_.chip(), mode, options_.usbSerial)) {
        const std::vector<uint8_t> text(part.text.begin(), part.text.end());
        const std::vector<uint8_t> received = resampleUart(text, chipClock(part.rate), lineRate());
        if (pacer_.awaitSent(received.size(), lineRate())) {
            port_.write(received, stop_);
            bytesSent_ += received.size();
        }
    }
    bootJunkPending_ = mode == BootMode::Download;
}

void Session::reenumerate(BootMode cameBackIn)
{
    log_.write(std::string("USB_REENUMERATION ") + (cameBackIn == BootMode::Download ? "download" : "firmware"));
    reportLineTotals();
    port_.vanish();
    onHostClosed();
    // What the old port still had in hand is gone with it.
    portReplaced_ = true;
    std::string error;
    if (!stop_.sleepFor(constants::kUsbReenumerationTime) || !port_.reappear(error)) {
        if (!error.empty()) {
            std::fprintf(stderr, "orvanta-romsim: %s\n", error.c_str());
        }
        ended_ = true;
        return;
    }
    std::printf("ready %s\n", port_.hostPath().c_str());
    std::fflush(stdout);
    reconnectDue_ = cameBackIn == BootMode::Download;
}

void Session::onHostClosed()
{
    decoder_.reset();
    arrivedEarly_.clear();
    pacer_.reset();
    if (options_.faults.resetNotWired) {
        return;
    }
    // The port carries no modem lines to reset the chip with: the next host
    // opening it stands for the reset into the bootloader.
    device_.reset();
    chipRate_ = 0;
    rateFixed_ = false;
    bootJunkPending_ = false;
}

void Session::reportLineTotals()
{
    std::fprintf(stderr, "line totals: received %llu bytes, sent %llu bytes\n",
        static_cast<unsigned long long>(bytesReceived_), static_cast<unsigned long long>(bytesSent_));
    bytesReceived_ = 0;
    bytesSent_ = 0;
}

void Session::onBytes(const std::vector<uint8_t>& bytes)
{
    if (arrived(bytes)) {
        decode(bytes);
    }
}

bool Session::arrived(const std::vector<uint8_t>& bytes)
{
    if (options_.faults.txNotWired) {
        return false;
    }
    bytesReceived_ += bytes.size();
    pacer_.received(bytes.size(), lineRate());
    return true;
}

void Session::decode(const std::vector<uint8_t>& bytes)
{
    portReplaced_ = false;
    for (uint8_t byte : bytes) {
        switch (decoder_.push(byte)) {
        case SlipDecoder::Result::Frame:
            onFrame(decoder_.frame());
            // Only a frame waits, so only a frame can have been cut short by a
            // stop signal; asking after every byte cost a system call each.
            if (stop_.requested() || ended_ || portReplaced_) {
                return;
            }
            break;
        case SlipDecoder::Result::Oversize:
            log_.write("MALFORMED reason=oversize");
            break;
        case SlipDecoder::Result::BadEscape:
            log_.write("MALFORMED reason=escape");
            break;
        case SlipDecoder::Result::Nothing:
            break;
        }
    }
}

void Session::onFrame(const std::vector<uint8_t>& frame)
{
    if (!pacer_.awaitReceived()) {
        return;
    }
    MalformedFrame why;
    std::optional<Request> request = parseRequest(frame, why);
    if (!request) {
        log_.write("MALFORMED reason=" + why.reason + " bytes=" + std::to_string(frame.size()));
        return;
    }
    const auto& noise = options_.faults.noise;
    // Counted as requests of the command, data blocks too: a block sent again
    // under its old number is another request.
    const bool noisy = std::any_of(noise.begin(), noise.end(), [&](const CommandSelector& at) {
        return at.opcode == request->opcode && (!at.index || *at.index == occurrences_[request->opcode] + 1);
    });
    if (noisy && !request->data.empty()) {
        request->data.back() ^= 0x01;
    }
    if (garbled(*request)) {
        log_.write("GARBLED host=" + std::to_string(port_.hostRate()) + " chip=" + std::to_string(listeningRate()));
        return;
    }
    const uint32_t occurrence = ++occurrences_[request->opcode];
    const std::string text = describeRequest(*request, device_.chip());
    if (ignored(*request, occurrence)) {
        log_.write(text + " ignored");
        return;
    }
    const FailureRule* failure = findRule(options_.faults.failures, *request, occurrence, sequenceOf(*request));
    const Reply reply = failure != nullptr ? device_.fail(*request, failure->error) : device_.handle(*request);
    if (request->is(Opcode::Sync) && reply.status == 0 && !rateFixed_) {
        chipRate_ = port_.hostRate();
    }
    const std::string outcome = text + (reply.status != 0 ? errorNote(reply.error) : "");
    const DelayRule* delay = findRule(options_.faults.delays, *request, occurrence, sequenceOf(*request));
    const std::string delayNote = delay != nullptr ? " delayed" : "";
    const auto wait = reply.busy + (delay != nullptr ? delay->delay : 0us);
    if (wait > 0us && !port_.sleepWhileOpen(std::chrono::steady_clock::now() + wait, stop_)) {
        log_.write(outcome + delayNote + " unanswered");
        logLoaderExit(reply.exit);
        return;
    }
    log_.write(outcome + delayNote + deliver(*request, occurrence, reply));
    logLoaderExit(reply.exit);
    if (reply.exit != LoaderExit::Stay && options_.usbSerial) {
        leaveThroughUsb();
        return;
    }
    if (reply.newRate != 0) {
        chipRate_ = reply.newRate;
        rateFixed_ = true;
    }
}

void Session::leaveThroughUsb()
{
    // The chip restarts, and its USB device with it; the host has the time a
    // real chip takes to restart to read the answer.
    port_.sleepWhileOpen(std::chrono::steady_clock::now() + constants::kUsbRestartDelay, stop_);
    if (!options_.keepRunning) {
        reportLineTotals();
        ended_ = true;
        return;
    }
    reenumerate(BootMode::Flash);
}

void Session::logLoaderExit(LoaderExit exit)
{
    switch (exit) {
    case LoaderExit::Stay:
        break;
    case LoaderExit::Reboot:
        log_.write("LOADER_END reboot");
        break;
    case LoaderExit::RunFirmware:
        log_.write("LOADER_END run");
        break;
    }
}

bool Session::garbled(const Request& request) const
{
    const uint32_t host = port_.hostRate();
    const uint32_t chip = listeningRate();
    // The ROM finds the host's rate in a SYNC's 0x55 bytes, until a CHANGE_BAUDRATE fixes it.
    if (chip == 0 || host == 0 || (request.is(Opcode::Sync) && !rateFixed_)) {
        return false;
    }
    const uint64_t difference = host > chip ? host - chip : chip - host;
    return difference * 100 > uint64_t { chip } * constants::kRateTolerancePercent;
}

uint32_t Session::listeningRate() const
{
    if (chipRate_ != 0) {
        return chipRate_;
    }
    // Before its first SYNC the ROM's UART is at the rate it booted with (the
    // USB Serial/JTAG controller has none).
    return options_.usbSerial ? 0 : chipClock(romBootRate(device_.chip()));
}

bool Session::ignored(const Request& request, uint32_t occurrence) const
{
    const bool syncNotYet = request.is(Opcode::Sync) && occurrence < options_.faults.syncFrom;
    // With IO0 left high the chip runs its firmware, which takes no requests.
    return options_.faults.silent || options_.faults.io0NotWired || syncNotYet || !device_.listening();
}

std::string Session::deliver(const Request& request, uint32_t occurrence, const Reply& reply)
{
    const Faults& faults = options_.faults;
    const std::optional<uint32_t> sequence = sequenceOf(request);
    const bool dropped = std::any_of(faults.drops.begin(), faults.drops.end(),
        [&](const CommandSelector& at) { return at.matches(request.opcode, occurrence, sequence); });
    if (dropped) {
        return " dropped";
    }
    if (const TrickleRule* trickle = findRule(faults.trickles, request, occurrence, sequence)) {
        sendTrickle(std::chrono::milliseconds(trickle->milliseconds));
        return " trickled";
    }
    if (reply.frames == 0) {
        return "";
    }
    // Left-over answers to SYNC, as from a ROM that answered more syncs than were read.
    if (!request.is(Opcode::Sync)) {
        const Reply sync = device_.syncAnswer();
        const std::vector<uint8_t> stale
            = slipEncode(responsePacket(device_.chip(), sync.opcode, sync.value, sync.status, sync.error));
        for (uint32_t i = 0; i < faults.staleResponses; ++i) {
            sendFrame(stale);
        }
    }
    const std::vector<uint8_t> packet
        = responsePacket(device_.chip(), reply.opcode, reply.value, reply.status, reply.error, reply.body, reply.tail);
    const CorruptionRule* corruption = findRule(faults.corruptions, request, occurrence, sequence);
    for (int i = 0; i < reply.frames; ++i) {
        sendFrame(i == 0 && corruption != nullptr ? corruptFrame(packet, corruption->kind) : slipEncode(packet));
    }
    return corruption != nullptr ? " corrupted" : "";
}

void Session::sendTrickle(std::chrono::milliseconds duration)
{
    const std::vector<uint8_t> delimiter { slip::kEnd };
    const auto start = std::chrono::steady_clock::now();
    for (std::chrono::milliseconds at { 0 }; at < duration; ++at) {
        if (!stop_.sleepUntil(start + at) || !port_.write(delimiter, stop_)) {
            return;
        }
        ++bytesSent_;
    }
}

void Session::sendFrame(const std::vector<uint8_t>& frame)
{
    std::vector<uint8_t> bytes;
    if (bootJunkPending_) {
        bytes.resize(constants::kBootJunkBytes);
        bootJunkPending_ = false;
    }
    bytes.resize(bytes.size() + options_.faults.garbageBytes);
    // Random bytes, never END, so that they cannot open a frame of their own.
    for (uint8_t& byte : bytes) {
        const auto value = static_cast<uint8_t>(random_() % 255);
        byte = value >= slip::kEnd ? static_cast<uint8_t>(value + 1) : value;
    }
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    if (options_.faults.wrongCrystal) {
        bytes = resampleUart(bytes, chipClock(lineRate()), lineRate());
    }
    // The line is full duplex: what the host sends while the answer is under
    // way arrives meanwhile, and is taken once the answer is out.
    const auto sent = pacer_.reserveSent(bytes.size(), lineRate());
    while (port_.dataBefore(sent, stop_)) {
        std::vector<uint8_t> early;
        port_.read(early);
        if (arrived(early)) {
            arrivedEarly_.insert(arrivedEarly_.end(), early.begin(), early.end());
        }
    }
    if (stop_.sleepUntil(sent)) {
        port_.write(bytes, stop_);
        bytesSent_ += bytes.size();
    }
}

uint32_t Session::chipClock(uint32_t rate) const
{
    if (!options_.faults.wrongCrystal) {
        return rate;
    }
    return static_cast<uint32_t>(uint64_t { rate } * constants::kWrongCrystalMhz / constants::kEsp8266CrystalMhz);
}

uint32_t Session::lineRate() const
{
    if (chipRate_ != 0) {
        return chipRate_;
    }
    const uint32_t host = port_.hostRate();
    return host != 0 ? host : constants::kDefaultRate;
}

}  // namespace romsim
