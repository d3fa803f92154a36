// Reading flash through the ROM: READ_FLASH_SLOW's 64 bytes a request, several
// requests in flight, and each piece held against the ROM's MD5 of it.
#include <algorithm>
#include <array>
#include <cstdio>

#include "loader.h"
#include "loader_timing.h"
#include "log.h"
#include "md5.h"

namespace loader {
namespace {

// The ROM answers the requests in the order they came, one after the other; the
// next ones go out while an answer is on the line, so that the line back is
// never idle. This many requests (18 bytes each) fit the chip's UART receive
// FIFO of 128 bytes.
constexpr int kReadRequestsAhead = 4;
// A request lost on the way would shift every answer after it onto the wrong
// bytes: each piece of this size is checked against the ROM's MD5 of it before
// it is taken.
constexpr uint32_t kReadCheckPiece = 16 * 1024;
// A piece that came wrong, or whose answers stopped coming, is read again one
// request at a time, this many times in all.
constexpr int kReadPieceAttempts = 3;

// Room for the mismatch's text: its address and two digests.
constexpr size_t kMismatchTextLength = 128;

bool retry_helps(const CommandFailure& failure)
{
    return failure.cause == CommandFailure::Cause::NoAnswer || failure.cause == CommandFailure::Cause::BadAnswer
        || failure.cause == CommandFailure::Cause::DigestMismatch;
}

}  // namespace

int Loader::read_flash(uint32_t offset, uint32_t size, FlashReadSink& sink)
{
    std::vector<uint8_t> piece;
    for (uint32_t done = 0; done < size;) {
        const uint32_t length = std::min(kReadCheckPiece, size - done);
        if (read_checked_piece(offset + done, length, piece) != ESP_LOADER_SUCCESS) {
            return ESP_LOADER_FAIL;
        }
        if (!sink.take(piece.data(), piece.size())) {
            devlog::line("the bytes read could not be kept");
            return ESP_LOADER_FAIL;
        }
        done += length;
        progress_.bytes_written(done, size);
    }
    return ESP_LOADER_SUCCESS;
}

int Loader::read_checked_piece(uint32_t offset, uint32_t size, std::vector<uint8_t>& bytes)
{
    for (int attempt = 1;; ++attempt) {
        int status = read_piece(offset, size, attempt == 1 ? kReadRequestsAhead : 1, bytes);
        std::string held;
        if (status == ESP_LOADER_SUCCESS) {
            status = flash_digest(offset, size, held);
        }
        if (status == ESP_LOADER_SUCCESS) {
            Md5 came;
            came.update(bytes.data(), bytes.size());
            const std::string digest = came.hex_digest();
            if (digest == held) {
                return ESP_LOADER_SUCCESS;
            }
            std::array<char, kMismatchTextLength> text {};
            std::snprintf(text.data(), text.size(), "the flash at 0x%x holds MD5 %s, the bytes read %s", offset,
                held.c_str(), digest.c_str());
            note_mismatch(CommandFailure::Cause::DigestMismatch, text.data());
            status = ESP_LOADER_FAIL;
        }
        if (stop_.requested() || !retry_helps(failure_) || attempt == kReadPieceAttempts) {
            return status;
        }
        devlog::linef("reading 0x%x again, one request at a time", offset);
        // Answers still under way belong to the attempt given up.
        port_.serial_flush();
    }
}

int Loader::read_piece(uint32_t offset, uint32_t size, int requests_ahead, std::vector<uint8_t>& bytes)
{
    bytes.assign(size, 0);
    const uint32_t requests = (size + kReadFlashSlowBytes - 1) / kReadFlashSlowBytes;
    const auto length_of
        = [size](uint32_t request) { return std::min(kReadFlashSlowBytes, size - request * kReadFlashSlowBytes); };
    uint32_t sent = 0;
    for (uint32_t answered = 0; answered < requests; ++answered) {
        for (; sent < requests && sent < answered + static_cast<uint32_t>(requests_ahead); ++sent) {
            if (stop_.requested()) {
                devlog::line("Reading stopped on request");
                return ESP_LOADER_FAIL;
            }
            if (send_read_request(offset + sent * kReadFlashSlowBytes, length_of(sent)) != ESP_LOADER_SUCCESS) {
                return ESP_LOADER_FAIL;
            }
        }
        start_budget(loader_timing::kReadAnswerBudget, BudgetScope::BoundsReads);
        if (await_read_answer(bytes.data() + answered * kReadFlashSlowBytes, length_of(answered))
            != ESP_LOADER_SUCCESS) {
            return ESP_LOADER_FAIL;
        }
    }
    return ESP_LOADER_SUCCESS;
}

}  // namespace loader
