// Programming one image file into flash: flash begin, then the file in blocks,
// with the flash parameters patched into the first block where the image needs them.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

#include "deflate_cache.h"
#include "erase_plan.h"
#include "loader.h"
#include "loader_timing.h"
#include "log.h"
#include "md5.h"
#include "wide_text.h"

namespace loader {
namespace {

constexpr uint8_t kBlockFill = 0xFF;
// How often a deflated stream one of whose blocks arrived garbled goes again.
constexpr int kGarbledStreamResends = 2;
// The ROM's error code for a block whose checksum does not match its bytes.
constexpr uint8_t kRomInvalidCrc = 0x07;
// Progress in percent is reported for blocks 0, 10, 20, ...
constexpr uint32_t kProgressInterval = 10;
// The largest image whose size rounded up to whole blocks still fits the 32-bit
// erase size of flash begin.
constexpr uint64_t kLargestImage = uint64_t { UINT32_MAX } / kFlashBlockSize * kFlashBlockSize;

// Header bytes of the image at address 0 that carry the flash mode and size.
constexpr size_t kFlashModeByte = 2;
constexpr size_t kFlashSizeByte = 3;

const char* const kTextFileNotFound = "Файл не найден";

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

struct FileStatus {
    uint64_t size = 0;
    // Only a regular file is an image: a directory passes the open and fails
    // its read once flash begin has erased the region, and a FIFO or a device
    // may block the read or never end.
    bool regular = false;
};

#ifdef _WIN32
using serial::wide_path;

bool file_status(const std::string& path, FileStatus& file)
{
    struct _stat64 status { };
    const std::wstring wide = wide_path(path);
    if (wide.empty() || _wstat64(wide.c_str(), &status) != 0) {
        return false;
    }
    file = { static_cast<uint64_t>(status.st_size), (status.st_mode & _S_IFMT) == _S_IFREG };
    return true;
}

FileHandle open_for_reading(const std::string& path)
{
    return FileHandle(_wfopen(wide_path(path).c_str(), L"rb"));
}
#else
bool file_status(const std::string& path, FileStatus& file)
{
    struct stat status { };
    if (stat(path.c_str(), &status) != 0) {
        return false;
    }
    file = { static_cast<uint64_t>(status.st_size), S_ISREG(status.st_mode) };
    return true;
}

FileHandle open_for_reading(const std::string& path)
{
    return FileHandle(std::fopen(path.c_str(), "rb"));
}
#endif

// Share of the image sent before the block about to go out; 64-bit, as
// remaining × 100 passes 32 bits for images above 42 MB.
int percent_sent(uint32_t size, uint32_t remaining)
{
    return static_cast<int>(100 - uint64_t { remaining } * 100 / size);
}

// The image file at path, opened for reading, with its size; null (the reason
// logged) when it is missing, no regular file, too large or unreadable.
FileHandle open_image(const std::string& path, uint32_t& size, ProgressSink& progress)
{
    FileStatus image;
    const bool exists = file_status(path, image);
    if (!exists || !image.regular) {
        if (exists) {
            devlog::linef("not a regular file: %s", path.c_str());
        }
        progress.sendmsg(kTextFileNotFound);
        return nullptr;
    }
    if (image.size > kLargestImage) {
        devlog::linef("image too large: %llu bytes", static_cast<unsigned long long>(image.size));
        return nullptr;
    }
    size = static_cast<uint32_t>(image.size);
    return open_for_reading(path);
}

// How many of an image's first bytes may go as one deflated stream on a chip
// whose ROM, where a stream ends, programs up to the end of its current piece
// of piece bytes (a whole piece when the last one was full): all of them where
// it does not; else as many as leave that overrun inside the image's last
// sectors, which the plain write of the rest erases first. A region that
// starts off a sector boundary goes plain: its rest's erase would take the
// deflated bytes' sector with it.
uint32_t deflatable_head(uint32_t offset, uint32_t size, uint32_t piece)
{
    if (piece == 0) {
        return size;
    }
    if (offset % kFlashSectorSize != 0) {
        return 0;
    }
    const uint64_t sectors = (uint64_t { size } + kFlashSectorSize - 1) / kFlashSectorSize * kFlashSectorSize;
    const uint64_t pieces = sectors / piece;
    return pieces == 0 ? 0 : static_cast<uint32_t>(pieces * piece - kFlashSectorSize);
}

}  // namespace

int Loader::program_file(const std::string& path, int32_t offset)
{
    failure_ = {};
    failure_.cause = CommandFailure::Cause::FileUnreadable;
    failure_.detail = path;
    uint32_t size = 0;
    const FileHandle file = open_image(path, size, progress_);
    if (!file) {
        return ESP_LOADER_FAIL;
    }
    failure_ = {};
    if (options_.compress && options_.chip->rom.compressed_write) {
        return program_compressed(file.get(), size, offset);
    }
    return program_image(file.get(), size, offset);
}

int Loader::image_digest(const std::string& path, int32_t offset, std::string& digest, uint32_t& size)
{
    failure_ = {};
    failure_.cause = CommandFailure::Cause::FileUnreadable;
    failure_.detail = path;
    size = 0;
    const FileHandle file = open_image(path, size, progress_);
    std::vector<uint8_t> image;
    if (!file || read_image(file.get(), size, offset, image) != ESP_LOADER_SUCCESS) {
        return ESP_LOADER_FAIL;
    }
    failure_ = {};
    Md5 md5;
    md5.update(image.data(), image.size());
    digest = md5.hex_digest();
    return ESP_LOADER_SUCCESS;
}

int Loader::read_image(std::FILE* file, uint32_t size, int32_t offset, std::vector<uint8_t>& image)
{
    image.resize(size);
    if (size > 0 && std::fread(image.data(), 1, size, file) != size) {
        devlog::line("Error occurred while reading file.");
        note_unreadable();
        return ESP_LOADER_FAIL;
    }
    Block first;
    const size_t head = std::min<size_t>(size, first.size());
    std::copy_n(image.begin(), head, first.begin());
    patch_first_block(first, offset);
    std::copy_n(first.begin(), head, image.begin());
    return ESP_LOADER_SUCCESS;
}

int Loader::program_image(std::FILE* file, uint32_t size, int32_t offset)
{
    if (start_flash_write(static_cast<uint32_t>(offset), size) != ESP_LOADER_SUCCESS) {
        devlog::line("Flash start operation failed.");
        return ESP_LOADER_FAIL;
    }
    devlog::line("Start programming");
    progress_.sendst(0);
    Md5 sent;
    if (upload_blocks(file, size, 0, offset, sent) != ESP_LOADER_SUCCESS) {
        return ESP_LOADER_FAIL;
    }
    return finish_image(static_cast<uint32_t>(offset), size, sent.hex_digest());
}

int Loader::start_flash_write(uint32_t offset, uint32_t size)
{
    const uint32_t blocks = size / kFlashBlockSize + (size % kFlashBlockSize != 0 ? 1 : 0);
    return begin_flash_region(offset, blocks * kFlashBlockSize, blocks, kFlashBlockSize);
}

int Loader::begin_flash_region(uint32_t offset, uint32_t size, uint32_t blocks, uint32_t block_size)
{
    if (!options_.chip->erases_past_region) {
        start_budget(loader_timing::erase_wait(size), BudgetScope::AwaitsErase);
        return loader_begin_cmd(offset, size, block_size, blocks);
    }
    for (const EraseStep& step : esp8266_erase_steps(offset, size)) {
        const uint64_t erased_end = uint64_t { step.offset } + step.erased_size;
        const uint64_t region_end
            = (uint64_t { offset } + size + kFlashSectorSize - 1) / kFlashSectorSize * kFlashSectorSize;
        if (erased_end > region_end) {
            devlog::linef("the ESP8266 ROM also erases 0x%llx-0x%llx, after the region at 0x%x",
                static_cast<unsigned long long>(region_end), static_cast<unsigned long long>(erased_end - 1), offset);
        }
        const bool data_follows = step.offset == offset;
        start_budget(loader_timing::erase_wait(step.erased_size), BudgetScope::AwaitsErase);
        const int status = loader_begin_cmd(
            step.offset, step.announced_size, block_size, data_follows ? blocks : step.announced_size / block_size);
        if (status != ESP_LOADER_SUCCESS) {
            return status;
        }
    }
    return ESP_LOADER_SUCCESS;
}

// The image's bytes from byte from on (where the file stands) in FLASH_DATA
// blocks, after a flash begin of their region.
int Loader::upload_blocks(std::FILE* file, uint32_t size, uint32_t from, int32_t offset, Md5& sent)
{
    Block block;
    uint32_t remaining = size - from;
    for (uint32_t index = 0; remaining > 0; ++index) {
        const uint32_t valid = std::min(remaining, kFlashBlockSize);
        if (stop_.requested()) {
            devlog::line("Programming stopped on request");
            return ESP_LOADER_FAIL;
        }
        if (std::fread(block.data(), 1, valid, file) != valid) {
            devlog::line("Error occurred while reading file.");
            note_unreadable();
            return ESP_LOADER_FAIL;
        }
        if (remaining == size) {
            patch_first_block(block, offset);
        }
        sent.update(block.data(), valid);
        if (write_flash_block(block, valid) != ESP_LOADER_SUCCESS) {
            devlog::line("Packet could not be written");
            return ESP_LOADER_FAIL;
        }
        if (index % kProgressInterval == 0) {
            progress_.sendst(percent_sent(size, remaining));
        }
        remaining -= valid;
        progress_.bytes_written(size - remaining, size);
    }
    return ESP_LOADER_SUCCESS;
}

int Loader::finish_image(uint32_t offset, uint32_t size, const std::string& sent_digest)
{
    progress_.sendst(100);
    devlog::line("Finished programming");
    return options_.verify && options_.chip->rom.flash_md5 ? verify_region(offset, size, sent_digest)
                                                           : ESP_LOADER_SUCCESS;
}

// The image as one zlib stream in FLASH_DEFL_DATA blocks; the ROM inflates it
// into the region as the blocks arrive. Progress counts uncompressed bytes.
// Where the chip's ROM programs past the stream's end, the image's last bytes
// go plain after it, their flash begin erasing what the ROM spoilt.
int Loader::program_compressed(std::FILE* file, uint32_t size, int32_t offset)
{
    std::vector<uint8_t> image;
    if (read_image(file, size, offset, image) != ESP_LOADER_SUCCESS) {
        return ESP_LOADER_FAIL;
    }
    const uint32_t head = deflatable_head(static_cast<uint32_t>(offset), size, options_.chip->deflate_overrun_piece);
    if (head == 0) {
        std::rewind(file);
        return program_image(file, size, offset);
    }
    Md5 whole;
    whole.update(image.data(), image.size());
    Md5 deflated_part;
    deflated_part.update(image.data(), head);
    const Deflated deflated = DeflateCache::shared().deflated(deflated_part.hex_digest(), image.data(), head);
    if (!deflated) {
        return ESP_LOADER_FAIL;
    }
    const std::vector<uint8_t>& packed = *deflated;
    devlog::linef("Compressed %u bytes to %u", head, static_cast<unsigned>(packed.size()));

    devlog::line("Start programming");
    progress_.sendst(0);
    for (int attempt = 0;; ++attempt) {
        const int status = send_deflated(packed, static_cast<uint32_t>(offset), head, size);
        const bool garbled = status != ESP_LOADER_SUCCESS && failure_.cause == CommandFailure::Cause::RomError
            && failure_.rom_error == kRomInvalidCrc;
        if (status == ESP_LOADER_SUCCESS) {
            break;
        }
        if (!garbled || !options_.chip->resends_garbled_blocks || attempt == kGarbledStreamResends) {
            return status;
        }
        devlog::line("a block of the stream arrived garbled (INVALID_CRC); the stream goes again");
    }
    // No FLASH_DEFL_END: it ends the ROM's loader session, and the data is in
    // flash once the block that completes the stream is acknowledged.
    if (head < size) {
        devlog::linef("the last %u bytes go plain: the %s ROM programs past a deflated stream's end", size - head,
            options_.chip->name);
        if (start_flash_write(static_cast<uint32_t>(offset) + head, size - head) != ESP_LOADER_SUCCESS
            || std::fseek(file, static_cast<long>(head), SEEK_SET) != 0) {
            devlog::line("Flash start operation failed.");
            return ESP_LOADER_FAIL;
        }
        Md5 tail;
        if (upload_blocks(file, size, head, offset, tail) != ESP_LOADER_SUCCESS) {
            return ESP_LOADER_FAIL;
        }
    }
    return finish_image(static_cast<uint32_t>(offset), size, whole.hex_digest());
}

// One deflated stream of head bytes into the region at offset: its begin, then
// its blocks; progress over the image's size bytes.
int Loader::send_deflated(const std::vector<uint8_t>& packed, uint32_t offset, uint32_t head, uint32_t size)
{
    const auto packed_length = static_cast<uint32_t>(packed.size());
    const uint32_t blocks = (packed_length + kFlashBlockSize - 1) / kFlashBlockSize;
    start_budget(loader_timing::erase_wait(head), BudgetScope::AwaitsErase);
    if (loader_defl_begin_cmd(offset, head, blocks, kFlashBlockSize) != ESP_LOADER_SUCCESS) {
        devlog::line("Flash start operation failed.");
        return ESP_LOADER_FAIL;
    }
    for (uint32_t index = 0; index < blocks; ++index) {
        if (stop_.requested()) {
            devlog::line("Programming stopped on request");
            return ESP_LOADER_FAIL;
        }
        const uint32_t done = index * kFlashBlockSize;
        const uint32_t length = std::min(kFlashBlockSize, packed_length - done);
        start_budget(loader_timing::kFlashDataBudget, BudgetScope::ResponseHuntOnly);
        if (loader_defl_data_cmd(packed.data() + done, length) != ESP_LOADER_SUCCESS) {
            devlog::line("Packet could not be written");
            return ESP_LOADER_FAIL;
        }
        const auto inflated = static_cast<uint32_t>(uint64_t { done + length } * head / packed_length);
        if (index % kProgressInterval == 0) {
            progress_.sendst(percent_sent(size, size - inflated));
        }
        progress_.bytes_written(inflated, size);
    }
    return ESP_LOADER_SUCCESS;
}

int Loader::flash_digest(uint32_t offset, uint32_t size, std::string& digest)
{
    // The ROM reads the whole region before it answers; as long as erasing it.
    start_budget(loader_timing::erase_wait(size), BudgetScope::AwaitsErase);
    if (loader_md5_cmd(offset, size, digest) != ESP_LOADER_SUCCESS) {
        if (failure_.cause == CommandFailure::Cause::NoAnswer || failure_.cause == CommandFailure::Cause::BadAnswer) {
            failure_.detail = "no MD5 answer from the module";
        }
        return ESP_LOADER_FAIL;
    }
    const bool hex = digest.size() == kMd5Digits && std::all_of(digest.begin(), digest.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c));
    });
    if (!hex) {
        note_mismatch(CommandFailure::Cause::BadAnswer, "the module's MD5 answer is not 32 hexadecimal digits");
        return ESP_LOADER_FAIL;
    }
    std::transform(digest.begin(), digest.end(), digest.begin(),
        [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return ESP_LOADER_SUCCESS;
}

// Holds the ROM's MD5 of the region against the digest of the bytes sent there.
int Loader::verify_region(uint32_t offset, uint32_t size, const std::string& sent_digest)
{
    std::string digits;
    if (flash_digest(offset, size, digits) != ESP_LOADER_SUCCESS) {
        return ESP_LOADER_FAIL;
    }
    if (digits != sent_digest) {
        note_mismatch(CommandFailure::Cause::DigestMismatch,
            "verify failed: the flash holds MD5 " + digits + ", the image " + sent_digest);
        return ESP_LOADER_FAIL;
    }
    devlog::linef("Verified MD5 %s", digits.c_str());
    return ESP_LOADER_SUCCESS;
}

void Loader::note_unreadable()
{
    failure_.cause = CommandFailure::Cause::FileUnreadable;
}

void Loader::note_mismatch(CommandFailure::Cause cause, const std::string& reason)
{
    failure_ = {};
    failure_.cause = cause;
    failure_.opcode = static_cast<uint8_t>(Opcode::SpiFlashMd5);
    failure_.detail = reason;
    devlog::line(reason);
}

// The chosen flash mode and size replace those of the image at address 0 and of
// a bootloader that takes them (the ESP32-S2's at 0x1000); the file on disk is
// never changed.
void Loader::patch_first_block(Block& block, int32_t offset) const
{
    if (!options_.patch_headers) {
        return;
    }
    const bool bootloader = static_cast<uint32_t>(offset) == options_.chip->bootloader_address;
    if (offset == 0 || (bootloader && !options_.chip->bootloader_size_code)) {
        block[kFlashModeByte] = options_.image_header[kFlashModeByte];
        block[kFlashSizeByte] = options_.image_header[kFlashSizeByte];
    } else if (bootloader) {
        block[kFlashSizeByte] = *options_.chip->bootloader_size_code;
    }
}

int Loader::write_flash_block(Block& block, uint32_t valid)
{
    std::fill(block.begin() + valid, block.end(), kBlockFill);
    start_budget(loader_timing::kFlashDataBudget, BudgetScope::ResponseHuntOnly);
    return loader_data_cmd(block.data(), static_cast<uint32_t>(block.size()));
}

}  // namespace loader
