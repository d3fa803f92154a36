#include "loader_rig.h"

namespace {

constexpr uint8_t kEnd = 0xC0;
constexpr uint8_t kEsc = 0xDB;

}  // namespace

Bytes fromHex(const QByteArray& hex)
{
    const QByteArray raw = QByteArray::fromHex(hex);
    return Bytes(raw.begin(), raw.end());
}

Bytes slipFrame(const Bytes& payload)
{
    Bytes frame { kEnd };
    for (uint8_t byte : payload) {
        if (byte == kEnd) {
            frame.insert(frame.end(), { kEsc, 0xDC });
        } else if (byte == kEsc) {
            frame.insert(frame.end(), { kEsc, 0xDD });
        } else {
            frame.push_back(byte);
        }
    }
    frame.push_back(kEnd);
    return frame;
}

Bytes slipDecode(const Bytes& escaped)
{
    Bytes out;
    for (size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] == kEsc && i + 1 < escaped.size()) {
            out.push_back(escaped[++i] == 0xDC ? kEnd : kEsc);
        } else {
            out.push_back(escaped[i]);
        }
    }
    return out;
}

Bytes response(uint8_t opcode, bool esp32, uint8_t status, uint8_t error)
{
    Bytes bytes { 0x01, opcode, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, status, error };
    if (esp32) {
        bytes.insert(bytes.end(), { 0x00, 0x00 });
    }
    return bytes;
}

uint32_t le32(const Bytes& bytes, size_t at)
{
    return uint32_t { bytes.at(at) } | uint32_t { bytes.at(at + 1) } << 8 | uint32_t { bytes.at(at + 2) } << 16
        | uint32_t { bytes.at(at + 3) } << 24;
}

QString missingInOrder(const LogCapture& log, const QStringList& lines)
{
    int from = 0;
    for (const QString& line : lines) {
        from = log.indexOf(line.toStdString(), from);
        if (from < 0) {
            return line;
        }
    }
    return QString();
}

ScriptedModule::ScriptedModule(FakeBackendState& state, Answer answer)
    : state_(state)
    , answer_(std::move(answer))
{
    state_.on_write = [this](const Bytes& written) { onWrite(written); };
}

std::vector<uint8_t> ScriptedModule::opcodes() const
{
    std::vector<uint8_t> out;
    for (const Bytes& request : requests_) {
        out.push_back(request.at(1));
    }
    return out;
}

// Cuts the bytes written into frames, wherever the writes begin and end; the loader
// never sends a raw END inside a frame.
void ScriptedModule::onWrite(const Bytes& written)
{
    for (uint8_t byte : written) {
        if (byte != kEnd) {
            current_.push_back(byte);
            continue;
        }
        if (inFrame_) {
            requests_.push_back(slipDecode(current_));
            current_.clear();
            state_.feed(answer_(requests_.back()));
        }
        inFrame_ = !inFrame_;
    }
}

Bytes RomModel::answer(const Bytes& request)
{
    const uint8_t opcode = request.at(1);
    const bool known = opcode == 0x08 || opcode == 0x0D || opcode == 0x0F || (opcode == 0x0A && !refusesRegisterReads)
        || (opcode == 0x14 && securityChipId);
    if (!known) {
        lastError_ = 0x05;
        Bytes refusal = last_;
        refusal.at(8) = 1;
        refusal.at(9) = lastError_;
        return repeated(refusal);
    }
    Bytes body;
    if (opcode == 0x14) {
        body.assign(12, 0);
        for (const uint32_t word : { *securityChipId, 3u }) {
            for (int shift = 0; shift < 32; shift += 8) {
                body.push_back(static_cast<uint8_t>(word >> shift));
            }
        }
    }
    last_ = { 0x01, opcode, static_cast<uint8_t>(body.size()), 0, 0, 0, 0, 0 };
    if (opcode == 0x0A) {
        for (int i = 0; i < 4; ++i) {
            last_.at(4 + i) = static_cast<uint8_t>(detectValue >> (8 * i));
        }
    }
    last_.insert(last_.end(), body.begin(), body.end());
    Bytes status(statusBytes, 0);
    status.at(1) = statusBytes == 4 ? lastError_ : 0;
    last_.insert(last_.end(), status.begin(), status.end());
    repeats_ = opcode == 0x08 ? 8 : 1;
    Bytes frames = repeated(last_);
    // A refusal's frame has no body: keep only the header for the next one.
    last_.erase(last_.begin() + 8, last_.end() - static_cast<long>(statusBytes));
    return frames;
}

Bytes RomModel::repeated(const Bytes& payload) const
{
    Bytes frames;
    for (int i = 0; i < repeats_; ++i) {
        const Bytes frame = slipFrame(payload);
        frames.insert(frames.end(), frame.begin(), frame.end());
    }
    return frames;
}

LoaderRig::LoaderRig(loader::TargetOptions options, FakeClock* clock)
    : port(std::make_unique<FakeBackend>(state), clock != nullptr ? *clock : serial::system_clock())
    , loader(port, progress, options, stop)
{
    state->clock = clock;
    port.serial_open("ttyFAKE0", 115200);
    state->events.clear();
}

Bytes LoaderRig::answerAll(const Bytes& request, bool esp32)
{
    return slipFrame(response(request.at(1), esp32));
}
