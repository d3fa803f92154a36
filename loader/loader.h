// The ESP8266/ESP32 ROM serial bootloader protocol over a SerialPort: SLIP framing,
// command packets and their responses, connecting to the target, and programming
// an image file into flash.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "chip.h"
#include "command_failure.h"
#include "serial_port.h"
#include "stop_request.h"

namespace loader {

class Md5;

// Result of every protocol operation; 0 is success.
enum LoaderStatus : int {
    ESP_LOADER_SUCCESS = 0,
    ESP_LOADER_FAIL = 1,
    ESP_LOADER_ERROR_TIMEOUT = 3,
    ESP_LOADER_ERROR_INVALID_RESPONSE = 6,
};

enum class Opcode : uint8_t {
    FlashBegin = 0x02,
    FlashData = 0x03,
    Sync = 0x08,
    ReadReg = 0x0A,
    SpiSetParams = 0x0B,
    SpiAttach = 0x0D,
    ReadFlashSlow = 0x0E,
    ChangeBaudRate = 0x0F,
    FlashDeflBegin = 0x10,
    FlashDeflData = 0x11,
    SpiFlashMd5 = 0x13,
    GetSecurityInfo = 0x14,
};

// An MD5 as the ROM answers it: 32 hexadecimal digits.
constexpr size_t kMd5Digits = 32;

// Every image goes to the ROM in blocks of this size.
constexpr uint32_t kFlashBlockSize = 1024;

// READ_FLASH_SLOW reads at most this many bytes a request; its answer always
// carries this many, the bytes asked for first.
constexpr uint32_t kReadFlashSlowBytes = 64;

// Where read_flash hands the flash's bytes, in order, each piece once the ROM's
// MD5 of it matched.
class FlashReadSink {
public:
    virtual ~FlashReadSink() = default;
    // false: the bytes could not be kept, and the read ends.
    virtual bool take(const uint8_t* bytes, size_t count) = 0;
};

// What a run reports while it programs: progress in percent and status texts.
class ProgressSink {
public:
    virtual ~ProgressSink() = default;
    virtual void sendst(int percent) = 0;
    virtual void sendmsg(const std::string& text) = 0;
    // Bytes of the current image sent and acknowledged so far, after every block.
    virtual void bytes_written(uint32_t /*done*/, uint32_t /*total*/) { }
};

// How a command's budget bounds its reads. During the connection a silent module
// is given up on when the budget runs out (BoundsReads); a flash data block may
// need a moment, so its reads wait as long as the port allows (ResponseHuntOnly);
// an erase may need far longer than the port waits, so reads that got nothing go
// on waiting until the budget is spent (AwaitsErase).
// In every scope a response hunt stops passing over bytes and frames that are not
// the awaited answer once the budget is spent, so a chattering line cannot hold a
// run forever; that ends the exchange as a time-out (3).
enum class BudgetScope { BoundsReads, ResponseHuntOnly, AwaitsErase };

struct TargetOptions {
    // The chip the run expects to speak to.
    const Chip* chip = &kEsp8266;
    std::array<uint8_t, 4> image_header = kDefaultImageHeader;  // bytes 2 and 3 are patched at address 0
    // What the command line uses of the ROMs beyond the window's protocol:
    // the chip not known yet (the longest reset of any row, and any row's answer
    // length until the first answer shows which protocol the chip speaks) ...
    bool chip_unknown = false;
    // ... and, where the chip's ROM can, images sent as one deflated stream, and
    // each image's flash hashed by the ROM and held against what was sent.
    bool compress = false;
    bool verify = false;
    // A cut or corrupt answer to a sync is noise on the line: the attempt goes on
    // hunting for a good answer within its budget, and a spoilt attempt is retried.
    bool sync_through_noise = false;
    // The reset into the bootloader when the port calls for its own (the
    // chip's USB Serial/JTAG controller) rather than the chip's.
    std::optional<serial::ResetSequence> reset = std::nullopt;
    // false: the module is in its bootloader already, and is synchronised with as
    // it is, without a reset.
    bool reset_into_bootloader = true;
    // The flash size told to a ROM that attaches its flash (SPI_SET_PARAMS):
    // until told, it takes its flash for 2 MiB and refuses any region past that.
    // 0: not told.
    uint32_t flash_size = 0;
    // The flash mode and size of image_header go into the first block of an
    // image at address 0 (and of the bootloader, as the chip's row says).
    bool patch_headers = true;
};

// The DTR/RTS sequence that resets the module options name into its bootloader.
serial::ResetSequence bootloader_reset(const TargetOptions& options);

class Loader {
public:
    // stop ends the exchange early when requested: no further block or sync
    // attempt is sent and a pending wait for an answer gives up.
    Loader(serial::SerialPort& port, ProgressSink& progress, TargetOptions options, const StopRequest& stop);

    // Time budget of the command about to be sent.
    void start_budget(std::chrono::milliseconds limit, BudgetScope scope);

    // SLIP framing and timed packet I/O. Writes assemble the frame under way;
    // the exchange sends it whole once it is closed.
    int link_write(const uint8_t* bytes, uint16_t count);
    int link_read(uint8_t* buffer, uint16_t count);
    int SLIP_write_delimiter();
    int SLIP_write_escaped(const uint8_t* bytes, uint32_t count);
    int SLIP_read_escaped(uint8_t* buffer, uint32_t count);
    // expected_length is at least 1; the buffer holds that many bytes.
    int SLIP_receive_packet(uint8_t* buffer, uint32_t expected_length);

    // Command packets.
    int command_exchange(const uint8_t* packet, size_t length);
    int command_exchange_with_data(
        const uint8_t* header, size_t header_length, const uint8_t* data, size_t data_length);
    // Reads responses of response_length() bytes until one answers opcode.
    int await_response(uint8_t opcode);
    int loader_begin_cmd(uint32_t offset, uint32_t erase_size, uint32_t block_size, uint32_t blocks);
    // Flash begin over [offset, offset + size), announcing the blocks that follow;
    // the ROM erases that region and, on an ESP8266, no sector beyond it where
    // that can be avoided. Waits as long as the erase takes.
    int begin_flash_region(uint32_t offset, uint32_t size, uint32_t blocks, uint32_t block_size);
    int loader_data_cmd(const uint8_t* data, uint32_t length);
    int loader_sync_cmd();
    int loader_spi_attach_cmd(uint32_t configuration);
    int loader_spi_set_params_cmd(uint32_t flash_size);
    int loader_baud_cmd(uint32_t rate);
    int loader_read_reg_cmd(uint32_t address, uint32_t& value);
    // READ_REG in a budget of its own, whatever the commands before it spent.
    int read_register(uint32_t address, uint32_t& value);
    // GET_SECURITY_INFO: the chip identifier where the answer carries one.
    int loader_security_info_cmd(std::optional<uint32_t>& chip_id);
    // The ROM's MD5 of a flash range, as its 32 hexadecimal digits.
    int loader_md5_cmd(uint32_t offset, uint32_t size, std::string& digits);
    int loader_defl_begin_cmd(uint32_t offset, uint32_t size, uint32_t blocks, uint32_t block_size);
    // READ_FLASH_SLOW of length bytes (at most kReadFlashSlowBytes) at offset,
    // sent without awaiting its answer; await_read_answer takes the answers in
    // the order the requests went.
    int send_read_request(uint32_t offset, uint32_t length);
    int await_read_answer(uint8_t* bytes, uint32_t length);
    int loader_defl_data_cmd(const uint8_t* data, uint32_t length);
    uint32_t response_length() const;
    // The chip spoken to: the expected one, or once an unknown chip first
    // answered, the first row that answers as it does, until set_chip names it.
    const Chip& chip() const { return *options_.chip; }
    void set_chip(const Chip& chip) { options_.chip = &chip; }
    void set_image_header(const std::array<uint8_t, 4>& header) { options_.image_header = header; }
    // Images go as they are, whatever was asked: a ROM in secure download
    // mode takes no compressed writes.
    void send_uncompressed() { options_.compress = false; }
    // Images go byte for byte as their files hold them: no flash mode or size
    // patched into a header (a backup put back).
    void keep_image_headers() { options_.patch_headers = false; }

    // Connection: 0 connected, 1 not connected.
    int sync_target(std::chrono::milliseconds sync_time, int attempts);
    int connect_target(uint32_t baud_rate);
    // Asks a ROM whose rate connect_target raised for the rate it synchronised
    // at again, where a next run that does not reset the module looks for it.
    int restore_sync_rate();

    // Programming: 0 success, 1 failure.
    int program_file(const std::string& path, int32_t offset);
    // The MD5 of the bytes program_file sends for the image at offset (the file
    // with the flash parameters patched in), as 32 lowercase hexadecimal digits.
    int image_digest(const std::string& path, int32_t offset, std::string& digest, uint32_t& size);
    // The ROM's MD5 of a flash range, checked and in lowercase (ESP32).
    int flash_digest(uint32_t offset, uint32_t size, std::string& digest);
    // The flash range's bytes into sink, each piece checked against the ROM's
    // MD5 of it (ESP32 and later); progress counts the bytes taken. 1 on a
    // failure, the reason in last_failure().
    int read_flash(uint32_t offset, uint32_t size, FlashReadSink& sink);

    // Why the last command or program_file that failed did so.
    const CommandFailure& last_failure() const { return failure_; }

private:
    using Block = std::array<uint8_t, kFlashBlockSize>;

    std::chrono::milliseconds remaining_budget() const;
    bool budget_spent() const;
    // link_read that also tells how many bytes did arrive.
    int read_bytes(uint8_t* buffer, uint16_t count, int& got);
    int write_run(const uint8_t* bytes, uint32_t count);
    int send_frame();
    // Keeps why the exchange for opcode ended with status.
    void note_failure(uint8_t opcode, int status);
    void note_rom_error(uint8_t opcode, uint8_t code);
    void drain_refusal_repeats();
    void keep_refusal(CommandFailure& refusal) const;
    int read_frame_start(uint8_t& first);
    // One command frame: header and data escaped between delimiters, sent whole.
    int send_command(const uint8_t* header, size_t header_length, const uint8_t* data, size_t data_length);
    // A whole frame of up to max_length bytes, whatever its length.
    int receive_frame(uint8_t* buffer, uint32_t max_length, uint32_t& length);
    // Sends a command and waits for the answer, with body_length bytes between
    // its value and its status bytes; hands back value and body.
    int exchange_for_answer(
        const uint8_t* packet, size_t length, size_t body_length, uint32_t& value, std::vector<uint8_t>& body);
    // One answer frame; body_length becomes the length of the body it carries.
    int receive_answer(std::vector<uint8_t>& response, size_t& body_length, bool body_up_to);
    // With body_up_to, a shorter body is an answer too (body holds what came).
    // A failure answer with error 0x05 under another opcode is this command's
    // refusal by a ROM that does not know it.
    int await_answer(
        uint8_t opcode, size_t body_length, uint32_t* value, std::vector<uint8_t>* body, bool body_up_to = false);
    // FLASH_BEGIN or FLASH_DEFL_BEGIN, with the chip's fifth word where it takes one.
    int begin_cmd(Opcode opcode, uint32_t size, uint32_t blocks, uint32_t block_size, uint32_t offset);
    int data_block_cmd(Opcode opcode, const uint8_t* data, uint32_t length);
    // CHANGE_BAUDRATE to rate (or the port's fallback for a rate it cannot
    // apply), then the port follows.
    int change_rate(uint32_t rate);

    // The whole image at offset, its first block patched.
    int read_image(std::FILE* file, uint32_t size, int32_t offset, std::vector<uint8_t>& image);
    int program_compressed(std::FILE* file, uint32_t size, int32_t offset);
    int send_deflated(const std::vector<uint8_t>& packed, uint32_t offset, uint32_t head, uint32_t size);
    int verify_region(uint32_t offset, uint32_t size, const std::string& sent_digest);
    void note_unreadable();
    void note_mismatch(CommandFailure::Cause cause, const std::string& reason);

    // One piece of read_flash: its requests kept requests_ahead in flight.
    int read_piece(uint32_t offset, uint32_t size, int requests_ahead, std::vector<uint8_t>& bytes);
    // read_piece until the ROM's MD5 of the piece matches what came.
    int read_checked_piece(uint32_t offset, uint32_t size, std::vector<uint8_t>& bytes);

    int program_image(std::FILE* file, uint32_t size, int32_t offset);
    int start_flash_write(uint32_t offset, uint32_t size);
    int upload_blocks(std::FILE* file, uint32_t size, uint32_t from, int32_t offset, Md5& sent);
    // The image's last progress, then its check by the ROM's MD5 where asked.
    int finish_image(uint32_t offset, uint32_t size, const std::string& sent_digest);
    void patch_first_block(Block& block, int32_t offset) const;
    int write_flash_block(Block& block, uint32_t valid);

    serial::SerialPort& port_;
    ProgressSink& progress_;
    TargetOptions options_;
    const StopRequest& stop_;
    std::chrono::steady_clock::time_point budget_start_;
    std::chrono::milliseconds budget_ { 0 };
    BudgetScope budget_scope_ = BudgetScope::ResponseHuntOnly;
    uint32_t sequence_ = 0;  // of the next flash data block
    int answer_repeats_ = 1;  // how many times the ROM sent its last answer
    uint32_t sync_rate_ = 0;  // while the ROM talks at a rate raised from it
    std::vector<uint8_t> frame_;  // escaped bytes of the frame under way
    CommandFailure failure_;
};

// Flash begin packet (24 bytes) with the given fields; also used for the erase.
std::array<uint8_t, 24> flash_begin_packet(uint32_t erase_size, uint32_t blocks, uint32_t block_size, uint32_t offset);

}  // namespace loader
