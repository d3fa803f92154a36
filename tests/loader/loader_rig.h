// A Loader on a real SerialPort over a FakeBackend, with a scripted module that
// answers each request frame written to the port, and helpers to build and read
// frames.
#pragma once

#include <QByteArray>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_backend.h"
#include "loader.h"
#include "log_capture.h"

using Bytes = std::vector<uint8_t>;

// What a run reports, kept for inspection.
struct RecordingProgress final : loader::ProgressSink {
    void sendst(int percent) override { percents.push_back(percent); }
    void sendmsg(const std::string& text) override { messages.push_back(text); }

    std::vector<int> percents;
    std::vector<std::string> messages;
};

// Bytes from hex digits; spaces between them are ignored.
Bytes fromHex(const QByteArray& hex);
// Frames the payload as the ROM would send it: END, escaped payload, END.
Bytes slipFrame(const Bytes& payload);
// Undoes the escapes of a frame's inner bytes.
Bytes slipDecode(const Bytes& escaped);

// A response to opcode: 10 bytes, or 12 with the ESP32's extra status bytes.
Bytes response(uint8_t opcode, bool esp32 = false, uint8_t status = 0, uint8_t error = 0);

uint32_t le32(const Bytes& bytes, size_t at);

// The first of lines not found in the log after the ones before it; empty when
// all appear in this order.
QString missingInOrder(const LogCapture& log, const QStringList& lines);

// Watches the write calls, cuts them into request frames and feeds whatever the
// answer function returns for each request (nothing: the module stays silent).
class ScriptedModule {
public:
    using Answer = std::function<Bytes(const Bytes& request)>;

    ScriptedModule(FakeBackendState& state, Answer answer);
    ScriptedModule(const ScriptedModule&) = delete;
    ScriptedModule& operator=(const ScriptedModule&) = delete;

    const std::vector<Bytes>& requests() const { return requests_; }
    std::vector<uint8_t> opcodes() const;

private:
    void onWrite(const Bytes& written);

    FakeBackendState& state_;
    Answer answer_;
    bool inFrame_ = false;
    Bytes current_;
    std::vector<Bytes> requests_;
};

// A ROM as the chips' own ROM code answers: a command it does not know (or,
// in secure download mode, does not take) is refused with error 0x05 under the
// opcode and value of its last answer, as many times as that went out; the
// four-byte status keeps the last error in its second byte after successes.
class RomModel {
public:
    size_t statusBytes = 4;
    std::optional<uint32_t> securityChipId;  // none: GET_SECURITY_INFO is unknown
    bool refusesRegisterReads = false;
    uint32_t detectValue = 0;

    // The frames the ROM sends for a request.
    Bytes answer(const Bytes& request);

private:
    Bytes repeated(const Bytes& payload) const;

    Bytes last_ = Bytes(12, 0);
    int repeats_ = 1;
    uint8_t lastError_ = 0;
};

struct LoaderRig {
    // With a clock, the port's reads and sleeps take their time on it.
    explicit LoaderRig(loader::TargetOptions options = {}, FakeClock* clock = nullptr);

    // The rig's module answers every request with success.
    static Bytes answerAll(const Bytes& request, bool esp32);

    std::shared_ptr<FakeBackendState> state = std::make_shared<FakeBackendState>();
    serial::SerialPort port;
    RecordingProgress progress;
    loader::StopRequest stop;
    loader::Loader loader;
};
