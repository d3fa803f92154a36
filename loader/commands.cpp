// Command packets of the ROM bootloader, and the exchange that sends one and
// waits for its answer.
#include <algorithm>

#include "loader.h"
#include "loader_timing.h"
#include "log.h"

namespace loader {
namespace {

constexpr uint8_t kDirectionRequest = 0x00;
constexpr uint8_t kDirectionResponse = 0x01;
constexpr size_t kHeaderLength = 8;
constexpr uint32_t kChecksumSeed = 0xEF;

// Response layout: direction, opcode, size, value, then the status bytes.
constexpr size_t kResponseDirection = 0;
constexpr size_t kResponseOpcode = 1;
constexpr size_t kResponseStatus = 8;
constexpr size_t kResponseError = 9;
// The longest status any row has.
constexpr size_t kMostStatusBytes = 4;
// The ROM's error code for a message it cannot take, a command it does not know among them.
constexpr uint8_t kInvalidMessage = 0x05;
// Its code for a data block whose checksum does not match its bytes.
constexpr uint8_t kInvalidCrc = 0x07;
// How often a data block garbled on the line goes again.
constexpr int kGarbledBlockResends = 2;
// The ROM answers a sync this many times.
constexpr int kSyncAnswers = 8;
// GET_SECURITY_INFO's answer: 32 bits of flags, the flash encryption count and
// seven key purposes; on most ROMs then the chip identifier and its ECO version.
constexpr size_t kSecurityInfoWithoutChipId = 12;
constexpr size_t kSecurityInfoChipId = 12;
constexpr size_t kSecurityInfoWithChipId = 20;

// The SPI flash geometry every supported chip's flash has.
constexpr uint32_t kFlashBlockEraseSize = 64 * 1024;
constexpr uint32_t kFlashSectorSize = 4096;
constexpr uint32_t kFlashPageSize = 256;

// Sync fields: a fixed preamble, then a run of 0x55 for the ROM to measure the rate.
constexpr std::array<uint8_t, 4> kSyncPreamble { 0x07, 0x07, 0x12, 0x20 };
constexpr size_t kSyncFillLength = 32;
constexpr uint8_t kSyncFill = 0x55;

void put_le16(uint8_t* at, uint16_t value)
{
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

void put_le32(uint8_t* at, uint32_t value)
{
    put_le16(at, static_cast<uint16_t>(value));
    put_le16(at + 2, static_cast<uint16_t>(value >> 16));
}

uint32_t get_le32(const uint8_t* at)
{
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16
        | static_cast<uint32_t>(at[3]) << 24;
}

// The 8-byte request header every command starts with.
void write_header(uint8_t* packet, Opcode opcode, uint16_t size, uint32_t checksum)
{
    packet[0] = kDirectionRequest;
    packet[1] = static_cast<uint8_t>(opcode);
    put_le16(packet + 2, size);
    put_le32(packet + 4, checksum);
}

// A command whose fields are 32-bit words.
template <size_t Words>
std::array<uint8_t, kHeaderLength + 4 * Words> word_command(
    Opcode opcode, const std::array<uint32_t, Words>& words, uint32_t checksum = 0)
{
    std::array<uint8_t, kHeaderLength + 4 * Words> packet {};
    write_header(packet.data(), opcode, static_cast<uint16_t>(4 * Words), checksum);
    for (size_t i = 0; i < Words; ++i) {
        put_le32(packet.data() + kHeaderLength + 4 * i, words[i]);
    }
    return packet;
}

uint32_t data_checksum(const uint8_t* data, uint32_t length)
{
    uint8_t sum = kChecksumSeed;
    for (uint32_t i = 0; i < length; ++i) {
        sum ^= data[i];
    }
    return sum;
}

}  // namespace

std::array<uint8_t, 24> flash_begin_packet(uint32_t erase_size, uint32_t blocks, uint32_t block_size, uint32_t offset)
{
    return word_command<4>(Opcode::FlashBegin, { erase_size, blocks, block_size, offset });
}

uint32_t Loader::response_length() const
{
    return static_cast<uint32_t>(kHeaderLength + options_.chip->status_bytes);
}

int Loader::command_exchange(const uint8_t* packet, size_t length)
{
    return command_exchange_with_data(packet, length, nullptr, 0);
}

int Loader::command_exchange_with_data(
    const uint8_t* header, size_t header_length, const uint8_t* data, size_t data_length)
{
    int status = send_command(header, header_length, data, data_length);
    if (status == ESP_LOADER_SUCCESS) {
        status = await_response(header[1]);
    } else {
        note_failure(header[1], status);
    }
    return status;
}

int Loader::send_command(const uint8_t* header, size_t header_length, const uint8_t* data, size_t data_length)
{
    int status = SLIP_write_delimiter();
    if (status == ESP_LOADER_SUCCESS) {
        status = SLIP_write_escaped(header, static_cast<uint32_t>(header_length));
    }
    if (status == ESP_LOADER_SUCCESS) {
        status = SLIP_write_escaped(data, static_cast<uint32_t>(data_length));
    }
    if (status == ESP_LOADER_SUCCESS) {
        status = SLIP_write_delimiter();
    }
    if (status == ESP_LOADER_SUCCESS) {
        status = send_frame();
    }
    return status;
}

int Loader::await_response(uint8_t opcode)
{
    return await_answer(opcode, 0, nullptr, nullptr);
}

int Loader::receive_answer(std::vector<uint8_t>& response, size_t& body_length, bool body_up_to)
{
    if (options_.chip_unknown) {
        // Two status bytes from an ESP8266, four from an ESP32: the first whole
        // answer tells which protocol the chip speaks.
        uint32_t length = 0;
        int status = receive_frame(response.data(), static_cast<uint32_t>(response.size()), length);
        const Chip* speaking = status == ESP_LOADER_SUCCESS && length >= kHeaderLength + body_length
            ? chip_speaking_with(length - kHeaderLength - body_length)
            : nullptr;
        if (status == ESP_LOADER_SUCCESS && speaking == nullptr) {
            status = ESP_LOADER_ERROR_INVALID_RESPONSE;
        }
        if (status == ESP_LOADER_SUCCESS) {
            options_.chip = speaking;
            options_.chip_unknown = false;
        }
        return status;
    }
    if (body_length == 0) {
        return SLIP_receive_packet(response.data(), response_length());
    }
    // An answer with a body may come without one: a refusal carries none.
    uint32_t length = 0;
    const int status = receive_frame(response.data(), static_cast<uint32_t>(response_length() + body_length), length);
    if (status != ESP_LOADER_SUCCESS) {
        return status;
    }
    const bool whole = length == response_length() + body_length;
    if (length < response_length() || (!whole && !body_up_to && length != response_length())) {
        return ESP_LOADER_ERROR_INVALID_RESPONSE;
    }
    body_length = length - response_length();
    return ESP_LOADER_SUCCESS;
}

int Loader::await_answer(
    uint8_t opcode, size_t body_length, uint32_t* value, std::vector<uint8_t>* body, bool body_up_to)
{
    std::vector<uint8_t> response(kHeaderLength + body_length + kMostStatusBytes);
    for (;;) {
        size_t received_body = body_length;
        int status = receive_answer(response, received_body, body_up_to);
        const bool answers = response[kResponseDirection] == kDirectionResponse && response[kResponseOpcode] == opcode;
        const bool failed = response[kResponseStatus + received_body] != 0;
        if (status == ESP_LOADER_SUCCESS && !answers) {
            // A ROM that does not know a command refuses it under the opcode of
            // its previous answer: that is this command's answer, not a stale one.
            if (response[kResponseDirection] == kDirectionResponse && failed
                && response[kResponseError + received_body] == kInvalidMessage) {
                note_rom_error(opcode, kInvalidMessage);
                drain_refusal_repeats();
                return ESP_LOADER_ERROR_INVALID_RESPONSE;
            }
            // Answers to earlier commands (the ROM sends eight per sync) are passed
            // over while this command's budget lasts.
            if (!budget_spent()) {
                continue;
            }
            status = ESP_LOADER_ERROR_TIMEOUT;
        }
        if (status != ESP_LOADER_SUCCESS) {
            devlog::linef("SLIP_receive_packet %d", status);
            note_failure(opcode, status);
            return status;
        }
        answer_repeats_ = opcode == static_cast<uint8_t>(Opcode::Sync) ? kSyncAnswers : 1;
        // Only the first status byte tells success: after a failed command the
        // ROM may leave the old error code in the second.
        if (failed) {
            note_rom_error(opcode, response[kResponseError + received_body]);
            return ESP_LOADER_ERROR_INVALID_RESPONSE;
        }
        if (value != nullptr) {
            *value = get_le32(response.data() + 4);
        }
        if (body != nullptr) {
            body->assign(response.begin() + kHeaderLength, response.begin() + kHeaderLength + received_body);
        }
        return ESP_LOADER_SUCCESS;
    }
}

void Loader::note_rom_error(uint8_t opcode, uint8_t code)
{
    devlog::line(rom_error_name(code));
    failure_ = {};
    failure_.cause = CommandFailure::Cause::RomError;
    failure_.opcode = opcode;
    failure_.rom_error = code;
}

// The ROM sends its refusal of a command it does not know as many times as its
// previous answer went out; the repeats are read here, so that the next command
// does not take one of them for its own refusal.
void Loader::drain_refusal_repeats()
{
    std::vector<uint8_t> frame(kHeaderLength + kMostStatusBytes);
    for (int repeat = 1; repeat < answer_repeats_; ++repeat) {
        start_budget(loader_timing::kRefusalRepeatWait, BudgetScope::BoundsReads);
        uint32_t length = 0;
        if (receive_frame(frame.data(), static_cast<uint32_t>(frame.size()), length) != ESP_LOADER_SUCCESS) {
            return;
        }
    }
}

int Loader::exchange_for_answer(
    const uint8_t* packet, size_t length, size_t body_length, uint32_t& value, std::vector<uint8_t>& body)
{
    const int status = send_command(packet, length, nullptr, 0);
    if (status != ESP_LOADER_SUCCESS) {
        note_failure(packet[1], status);
        return status;
    }
    return await_answer(packet[1], body_length, &value, &body);
}

void Loader::note_failure(uint8_t opcode, int status)
{
    if (status == ESP_LOADER_SUCCESS) {
        return;
    }
    failure_ = {};
    failure_.opcode = opcode;
    if (!port_.line_error().empty()) {
        failure_.cause = CommandFailure::Cause::LineFailed;
        failure_.detail = port_.line_error();
    } else if (status == ESP_LOADER_ERROR_TIMEOUT) {
        failure_.cause = CommandFailure::Cause::NoAnswer;
        failure_.budget = budget_;
        failure_.waited = std::chrono::duration_cast<std::chrono::milliseconds>(port_.clock().now() - budget_start_);
    } else {
        failure_.cause = CommandFailure::Cause::BadAnswer;
    }
}

int Loader::loader_begin_cmd(uint32_t offset, uint32_t erase_size, uint32_t block_size, uint32_t blocks)
{
    return begin_cmd(Opcode::FlashBegin, erase_size, blocks, block_size, offset);
}

int Loader::begin_cmd(Opcode opcode, uint32_t size, uint32_t blocks, uint32_t block_size, uint32_t offset)
{
    sequence_ = 0;
    if (options_.chip->begin_takes_encryption_word) {
        const auto packet = word_command<5>(opcode, { size, blocks, block_size, offset, 0 });
        return command_exchange(packet.data(), packet.size());
    }
    const auto packet = word_command<4>(opcode, { size, blocks, block_size, offset });
    return command_exchange(packet.data(), packet.size());
}

int Loader::loader_data_cmd(const uint8_t* data, uint32_t length)
{
    return data_block_cmd(Opcode::FlashData, data, length);
}

int Loader::loader_defl_data_cmd(const uint8_t* data, uint32_t length)
{
    return data_block_cmd(Opcode::FlashDeflData, data, length);
}

// A plain block the ROM received garbled (its checksum failed) has used up its
// sequence number there, and the ROM's write position has not moved: where the
// chip's ROM is known to take it, the block goes again under the next number.
// Not a deflated block: after one sent again so, the ESP32's ROM failed the
// stream's last block (error 0x0C); program_compressed sends the stream again.
int Loader::data_block_cmd(Opcode opcode, const uint8_t* data, uint32_t length)
{
    const std::chrono::milliseconds budget = budget_;
    const BudgetScope scope = budget_scope_;
    for (int resends = 0;; ++resends) {
        auto header = word_command<4>(opcode, { length, sequence_, 0, 0 }, data_checksum(data, length));
        // The ROM takes the size field as the length of everything after the header,
        // the data block included, and refuses a block whose size field says otherwise.
        put_le16(header.data() + 2, static_cast<uint16_t>(header.size() - kHeaderLength + length));
        ++sequence_;
        const int status = command_exchange_with_data(header.data(), header.size(), data, length);
        const bool garbled = status != ESP_LOADER_SUCCESS && failure_.cause == CommandFailure::Cause::RomError
            && failure_.rom_error == kInvalidCrc;
        if (!garbled || opcode != Opcode::FlashData || !options_.chip->resends_garbled_blocks
            || resends == kGarbledBlockResends) {
            return status;
        }
        devlog::linef("block %u arrived garbled (INVALID_CRC); sent again as block %u", sequence_ - 1, sequence_);
        start_budget(budget, scope);
    }
}

int Loader::loader_sync_cmd()
{
    std::array<uint8_t, kHeaderLength + kSyncPreamble.size() + kSyncFillLength> packet {};
    write_header(packet.data(), Opcode::Sync, static_cast<uint16_t>(packet.size() - kHeaderLength), 0);
    const auto fill = std::copy(kSyncPreamble.begin(), kSyncPreamble.end(), packet.begin() + kHeaderLength);
    std::fill(fill, packet.end(), kSyncFill);
    return command_exchange(packet.data(), packet.size());
}

int Loader::loader_spi_attach_cmd(uint32_t configuration)
{
    const auto packet = word_command<2>(Opcode::SpiAttach, { configuration, 0 });
    return command_exchange(packet.data(), packet.size());
}

int Loader::loader_spi_set_params_cmd(uint32_t flash_size)
{
    // Identifier (unused), total size, block, sector and page sizes, status mask.
    const auto packet = word_command<6>(
        Opcode::SpiSetParams, { 0, flash_size, kFlashBlockEraseSize, kFlashSectorSize, kFlashPageSize, 0xFFFF });
    return command_exchange(packet.data(), packet.size());
}

int Loader::loader_baud_cmd(uint32_t rate)
{
    const auto packet = word_command<2>(Opcode::ChangeBaudRate, { rate, 0 });
    return command_exchange(packet.data(), packet.size());
}

int Loader::loader_read_reg_cmd(uint32_t address, uint32_t& value)
{
    const auto packet = word_command<1>(Opcode::ReadReg, { address });
    std::vector<uint8_t> body;
    return exchange_for_answer(packet.data(), packet.size(), 0, value, body);
}

int Loader::read_register(uint32_t address, uint32_t& value)
{
    start_budget(loader_timing::kReadRegisterBudget, BudgetScope::BoundsReads);
    return loader_read_reg_cmd(address, value);
}

int Loader::loader_md5_cmd(uint32_t offset, uint32_t size, std::string& digits)
{
    const auto packet = word_command<4>(Opcode::SpiFlashMd5, { offset, size, 0, 0 });
    uint32_t value = 0;
    std::vector<uint8_t> body;
    const int status = exchange_for_answer(packet.data(), packet.size(), kMd5Digits, value, body);
    digits.assign(body.begin(), body.end());
    return status;
}

int Loader::send_read_request(uint32_t offset, uint32_t length)
{
    const auto packet = word_command<2>(Opcode::ReadFlashSlow, { offset, length });
    const int status = send_command(packet.data(), packet.size(), nullptr, 0);
    note_failure(packet[1], status);
    return status;
}

int Loader::await_read_answer(uint8_t* bytes, uint32_t length)
{
    const auto opcode = static_cast<uint8_t>(Opcode::ReadFlashSlow);
    std::vector<uint8_t> body;
    const int status = await_answer(opcode, kReadFlashSlowBytes, nullptr, &body);
    if (status != ESP_LOADER_SUCCESS) {
        return status;
    }
    if (body.size() < length) {
        devlog::linef("READ_FLASH_SLOW answered %lu bytes", static_cast<unsigned long>(body.size()));
        note_failure(opcode, ESP_LOADER_ERROR_INVALID_RESPONSE);
        return ESP_LOADER_ERROR_INVALID_RESPONSE;
    }
    std::copy_n(body.begin(), length, bytes);
    return ESP_LOADER_SUCCESS;
}

int Loader::loader_defl_begin_cmd(uint32_t offset, uint32_t size, uint32_t blocks, uint32_t block_size)
{
    return begin_cmd(Opcode::FlashDeflBegin, size, blocks, block_size, offset);
}

int Loader::loader_security_info_cmd(std::optional<uint32_t>& chip_id)
{
    std::array<uint8_t, kHeaderLength> packet {};
    write_header(packet.data(), Opcode::GetSecurityInfo, 0, 0);
    chip_id.reset();
    int status = send_command(packet.data(), packet.size(), nullptr, 0);
    if (status != ESP_LOADER_SUCCESS) {
        note_failure(packet[1], status);
        return status;
    }
    std::vector<uint8_t> body;
    status = await_answer(packet[1], kSecurityInfoWithChipId, nullptr, &body, true);
    if (status != ESP_LOADER_SUCCESS) {
        return status;
    }
    if (body.size() == kSecurityInfoWithChipId) {
        chip_id = get_le32(body.data() + kSecurityInfoChipId);
    } else if (body.size() != kSecurityInfoWithoutChipId) {
        devlog::linef("GET_SECURITY_INFO answered %lu bytes", static_cast<unsigned long>(body.size()));
        note_failure(packet[1], ESP_LOADER_ERROR_INVALID_RESPONSE);
        return ESP_LOADER_ERROR_INVALID_RESPONSE;
    }
    return ESP_LOADER_SUCCESS;
}

}  // namespace loader
