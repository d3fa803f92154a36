// SLIP framing (RFC 1055) and the timed byte I/O under it.
#include <algorithm>
#include <limits>

#include "loader.h"
#include "log.h"

namespace loader {
namespace {

constexpr uint8_t kSlipEnd = 0xC0;
constexpr uint8_t kSlipEsc = 0xDB;
constexpr uint8_t kSlipEscEnd = 0xDC;
constexpr uint8_t kSlipEscEsc = 0xDD;

constexpr std::array<uint8_t, 2> kEscapedEnd { kSlipEsc, kSlipEscEnd };
constexpr std::array<uint8_t, 2> kEscapedEsc { kSlipEsc, kSlipEscEsc };

// A flash data frame with every byte escaped, and its two delimiters.
constexpr size_t kLargestFrame = 2 * (24 + kFlashBlockSize) + 2;

}  // namespace

Loader::Loader(serial::SerialPort& port, ProgressSink& progress, TargetOptions options, const StopRequest& stop)
    : port_(port)
    , progress_(progress)
    , options_(options)
    , stop_(stop)
    , budget_start_(port.clock().now())
{
    frame_.reserve(kLargestFrame);
}

void Loader::start_budget(std::chrono::milliseconds limit, BudgetScope scope)
{
    budget_start_ = port_.clock().now();
    budget_ = limit;
    budget_scope_ = scope;
}

std::chrono::milliseconds Loader::remaining_budget() const
{
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(port_.clock().now() - budget_start_);
    return std::max(budget_ - elapsed, std::chrono::milliseconds::zero());
}

bool Loader::budget_spent() const
{
    return remaining_budget() == std::chrono::milliseconds::zero();
}

// Adds the bytes to the frame under way; send_frame() writes it when it is closed.
int Loader::link_write(const uint8_t* bytes, uint16_t count)
{
    frame_.insert(frame_.end(), bytes, bytes + count);
    return ESP_LOADER_SUCCESS;
}

// One write and one drain per frame, so the frame is on the line before its answer
// is awaited. Behind a USB adapter every drain costs a round trip, and a frame of
// ordinary firmware holds a plain run and an escape every few dozen bytes: a write
// and a drain for each of them made the adapter, not the line, set the pace.
int Loader::send_frame()
{
    const int size = static_cast<int>(frame_.size());
    const int written = port_.serial_write(frame_.data(), size);
    frame_.clear();
    if (written != size) {
        // No answer can come to a frame that did not go out whole.
        return ESP_LOADER_FAIL;
    }
    port_.serial_drain_output();
    return ESP_LOADER_SUCCESS;
}

int Loader::link_read(uint8_t* buffer, uint16_t count)
{
    int got = 0;
    return read_bytes(buffer, count, got);
}

int Loader::read_bytes(uint8_t* buffer, uint16_t count, int& got)
{
    got = 0;
    if (stop_.requested()) {
        return ESP_LOADER_ERROR_TIMEOUT;
    }
    got = budget_scope_ == BudgetScope::BoundsReads ? port_.serial_read(buffer, count, remaining_budget())
                                                    : port_.serial_read(buffer, count);
    while (got == 0 && budget_scope_ == BudgetScope::AwaitsErase && !budget_spent() && !stop_.requested()
        && port_.line_error().empty()) {
        got = port_.serial_read(buffer, count, remaining_budget());
    }
    if (got == count) {
        return ESP_LOADER_SUCCESS;
    }
    // A port that failed will not answer later: no waiting out the budget.
    return port_.line_error().empty() ? ESP_LOADER_ERROR_TIMEOUT : ESP_LOADER_FAIL;
}

int Loader::SLIP_write_delimiter()
{
    return link_write(&kSlipEnd, 1);
}

// One run of plain bytes; link_write takes 16-bit counts, so a longer run goes out
// in pieces (no frame of this protocol comes near that).
int Loader::write_run(const uint8_t* bytes, uint32_t count)
{
    while (count > 0) {
        const auto piece = static_cast<uint16_t>(std::min<uint32_t>(count, std::numeric_limits<uint16_t>::max()));
        const int status = link_write(bytes, piece);
        if (status != ESP_LOADER_SUCCESS) {
            return status;
        }
        bytes += piece;
        count -= piece;
    }
    return ESP_LOADER_SUCCESS;
}

int Loader::SLIP_write_escaped(const uint8_t* bytes, uint32_t count)
{
    const uint8_t* run = bytes;
    for (const uint8_t* at = bytes; at != bytes + count; ++at) {
        if (*at != kSlipEnd && *at != kSlipEsc) {
            continue;
        }
        int status = write_run(run, static_cast<uint32_t>(at - run));
        if (status != ESP_LOADER_SUCCESS) {
            return status;
        }
        const auto& escape = *at == kSlipEnd ? kEscapedEnd : kEscapedEsc;
        status = link_write(escape.data(), escape.size());
        if (status != ESP_LOADER_SUCCESS) {
            return status;
        }
        run = at + 1;
    }
    return write_run(run, static_cast<uint32_t>(bytes + count - run));
}

// Every data byte takes at least one byte on the line, so as many bytes as data
// remain can be read at once without reaching past the frame: an answer comes in
// one read instead of one read per byte. The raw bytes land in the unfilled part
// of the buffer and are decoded in place; the decoded bytes never overtake them.
int Loader::SLIP_read_escaped(uint8_t* buffer, uint32_t count)
{
    uint32_t stored = 0;
    bool escape_pending = false;
    while (stored < count) {
        const auto want
            = static_cast<uint16_t>(std::min<uint32_t>(count - stored, std::numeric_limits<uint16_t>::max()));
        const uint8_t* const raw = buffer + stored;
        int got = 0;
        // A short read still has its bytes decoded: a bad escape among them is
        // reported as such, not as the silence after it.
        const int status = read_bytes(buffer + stored, want, got);
        for (int i = 0; i < got; ++i) {
            uint8_t byte = raw[i];
            if (escape_pending) {
                escape_pending = false;
                if (byte == kSlipEscEnd) {
                    byte = kSlipEnd;
                } else if (byte == kSlipEscEsc) {
                    byte = kSlipEsc;
                } else {
                    devlog::linef("ESP_LOADER_ERROR_INVALID_RESPONSE %d", byte);
                    return ESP_LOADER_ERROR_INVALID_RESPONSE;
                }
            } else if (byte == kSlipEsc) {
                escape_pending = true;
                continue;
            }
            buffer[stored++] = byte;
        }
        if (status != ESP_LOADER_SUCCESS) {
            return status;
        }
    }
    return ESP_LOADER_SUCCESS;
}

// Passes over everything up to the opening delimiter and any repeated delimiters
// after it, and hands back the frame's first byte.
int Loader::read_frame_start(uint8_t& first)
{
    bool opened = false;
    for (;;) {
        const int status = link_read(&first, 1);
        if (status != ESP_LOADER_SUCCESS) {
            return status;
        }
        if (opened && first != kSlipEnd) {
            return ESP_LOADER_SUCCESS;
        }
        if (!opened && first == kSlipEnd) {
            opened = true;
            continue;
        }
        if (budget_spent()) {
            return ESP_LOADER_ERROR_TIMEOUT;
        }
    }
}

int Loader::SLIP_receive_packet(uint8_t* buffer, uint32_t expected_length)
{
    // The first byte of a response is its direction 0x01, never escaped.
    int status = read_frame_start(buffer[0]);
    if (status != ESP_LOADER_SUCCESS) {
        return status;
    }
    status = SLIP_read_escaped(buffer + 1, expected_length - 1);
    if (status != ESP_LOADER_SUCCESS) {
        return status;
    }
    uint8_t closing = 0;
    status = link_read(&closing, 1);
    if (status != ESP_LOADER_SUCCESS) {
        return status;
    }
    return closing == kSlipEnd ? ESP_LOADER_SUCCESS : ESP_LOADER_ERROR_INVALID_RESPONSE;
}

int Loader::receive_frame(uint8_t* buffer, uint32_t max_length, uint32_t& length)
{
    length = 0;
    int status = read_frame_start(buffer[0]);
    if (status != ESP_LOADER_SUCCESS) {
        return status;
    }
    length = 1;
    for (;;) {
        uint8_t byte = 0;
        status = link_read(&byte, 1);
        if (status != ESP_LOADER_SUCCESS || byte == kSlipEnd) {
            return status;
        }
        if (byte == kSlipEsc) {
            status = link_read(&byte, 1);
            if (status != ESP_LOADER_SUCCESS) {
                return status;
            }
            if (byte != kSlipEscEnd && byte != kSlipEscEsc) {
                devlog::linef("ESP_LOADER_ERROR_INVALID_RESPONSE %d", byte);
                return ESP_LOADER_ERROR_INVALID_RESPONSE;
            }
            byte = byte == kSlipEscEnd ? kSlipEnd : kSlipEsc;
        }
        if (length == max_length) {
            return ESP_LOADER_ERROR_INVALID_RESPONSE;
        }
        buffer[length++] = byte;
    }
}

}  // namespace loader
