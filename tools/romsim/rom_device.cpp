#include "rom_device.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "romsim_constants.h"

namespace romsim {
namespace {

bool isValidSync(const Request& request)
{
    const auto& pattern = syncPattern();
    return request.sizeField == pattern.size() && request.data.size() == pattern.size()
        && std::equal(pattern.begin(), pattern.end(), request.data.begin());
}

std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

// The MD5 digest of the bytes as 32 lowercase hexadecimal digits, as the ROM sends it.
std::vector<uint8_t> md5Digits(const uint8_t* bytes, size_t count)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
    unsigned int length = 0;
    EVP_Digest(bytes, count, digest.data(), &length, EVP_md5(), nullptr);
    std::vector<uint8_t> digits;
    constexpr const char* kHexDigits = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
        digits.push_back(static_cast<uint8_t>(kHexDigits[digest[i] >> 4]));
        digits.push_back(static_cast<uint8_t>(kHexDigits[digest[i] & 0x0F]));
    }
    return digits;
}

// GET_SECURITY_INFO's answer: the security flags, the flash encryption count
// and seven key purposes (all 0: no security feature is simulated), then on
// the chips after the S2 the chip identifier and the ECO version.
std::vector<uint8_t> securityInfo(const ChipTraits& traits, std::optional<uint32_t> chipId)
{
    constexpr size_t kFlagsAndKeys = 4 + 1 + 7;
    std::vector<uint8_t> body(kFlagsAndKeys, 0);
    if (traits.securityChipId) {
        appendLe32(body, chipId.value_or(*traits.securityChipId));
        appendLe32(body, 0);
    }
    return body;
}

}  // namespace

bool RomDevice::listensTo(const Request& request) const
{
    if (loaderLeft_) {
        return false;
    }
    return synchronised_ || (request.is(Opcode::Sync) && isValidSync(request));
}

Reply RomDevice::handle(const Request& request)
{
    const ChipTraits& traits = traitsOf(chip_);
    const CommandInfo* command = findCommand(request.opcode);
    if (command == nullptr || command->since > traits.rom) {
        return failureReply(rom_error::kInvalidMessage);
    }
    // The secure download ROM refuses what it does not take like a command it does not know.
    if (secureDownload_ && !command->inSecureDownload) {
        return failureReply(rom_error::kInvalidMessage);
    }
    const size_t fieldBytes = requestFieldBytes(*command, chip_);
    const bool lengthFits
        = request.carriesBlock() ? request.data.size() >= fieldBytes : request.data.size() == fieldBytes;
    if (request.sizeField != request.data.size() || !lengthFits) {
        return failureReply(rom_error::kInvalidMessage);
    }
    if (traits.rom != RomGeneration::Esp8266 && command->usesFlash && !spiAttached_) {
        return failureReply(rom_error::kFailedToAct);
    }
    Reply reply;
    switch (command->opcode) {
    case Opcode::Sync:
        return sync(request);
    case Opcode::FlashBegin:
        return flashBegin(request);
    case Opcode::FlashData:
        return flashData(request);
    case Opcode::FlashEnd:
    case Opcode::FlashDeflEnd:
        return flashEnd(request);
    case Opcode::FlashDeflBegin:
        return flashDeflBegin(request);
    case Opcode::FlashDeflData:
        return flashDeflData(request);
    case Opcode::SpiFlashMd5:
        return spiFlashMd5(request);
    case Opcode::ChangeBaudrate:
        return changeBaudrate(request);
    case Opcode::GetSecurityInfo:
        reply.body = securityInfo(traits, chipId_);
        return reply;
    case Opcode::ReadReg:
        reply.value = registers_.read(request.word(0));
        return reply;
    case Opcode::SpiAttach:
        spiAttached_ = true;
        return reply;
    case Opcode::WriteReg:
    case Opcode::SpiSetParams:
        return reply;
    }
    return failureReply(rom_error::kInvalidMessage);
}

void RomDevice::reset()
{
    synchronised_ = false;
    spiAttached_ = false;
    writing_ = false;
    loaderLeft_ = false;
}

Reply RomDevice::sync(const Request& request)
{
    if (!isValidSync(request)) {
        return failureReply(rom_error::kInvalidMessage);
    }
    synchronised_ = true;
    Reply reply;
    reply.frames = kSyncResponses;
    return reply;
}

Reply RomDevice::flashBegin(const Request& request)
{
    return beginRegion(request, false);
}

Reply RomDevice::flashDeflBegin(const Request& request)
{
    inflater_.restart();
    return beginRegion(request, true);
}

Reply RomDevice::beginRegion(const Request& request, bool compressed)
{
    const uint32_t size = request.word(0);
    const uint32_t blockSize = request.word(2);
    const uint32_t offset = request.word(3);
    if (!flash_.contains(offset, size)) {
        return failureReply(rom_error::kFailedToAct);
    }
    Reply reply;
    reply.busy = eraseFor(offset, size);
    region_ = WriteRegion { offset, size, blockSize, 0, compressed, 0 };
    writing_ = true;
    return reply;
}

std::chrono::microseconds RomDevice::eraseFor(uint32_t offset, uint32_t size)
{
    // N sectors from S: those the region touches.
    const uint32_t first = offset / constants::kSectorSize;
    const auto end
        = static_cast<uint32_t>((uint64_t { offset } + size + constants::kSectorSize - 1) / constants::kSectorSize);
    const uint32_t announced = size == 0 ? 0 : end - first;
    uint32_t surplus = 0;
    if (chip_ == Chip::Esp8266 && eraseRule_ == EraseRule::AsTheRom) {
        // The ESP8266 ROM erases H = min(N, 16 - S mod 16) sectors more.
        surplus = std::min(announced, constants::kSectorsPerBlock - first % constants::kSectorsPerBlock);
    }
    return flash_.eraseSectors(first, announced + surplus);
}

std::optional<Reply> RomDevice::refuseBlock(const Request& request, bool compressed) const
{
    const uint32_t length = request.word(0);
    const uint32_t sequence = request.word(1);
    const size_t present = request.data.size() - 16;
    if (length != present || length > constants::kMaxDataBlock) {
        return failureReply(rom_error::kInvalidMessage);
    }
    if (request.checksum != flashDataChecksum(request.data.data() + 16, present)) {
        return failureReply(rom_error::kInvalidCrc);
    }
    if (!writing_ || region_.compressed != compressed || sequence != region_.nextSequence) {
        return failureReply(rom_error::kFailedToAct);
    }
    return std::nullopt;
}

Reply RomDevice::flashData(const Request& request)
{
    if (const std::optional<Reply> refusal = refuseBlock(request, false)) {
        return *refusal;
    }
    const uint32_t length = request.word(0);
    const uint32_t sequence = request.word(1);
    const uint8_t* block = request.data.data() + 16;
    const uint64_t at = region_.offset + uint64_t { sequence } * region_.blockSize;
    // The ESP8266 ROM writes wherever the flash reaches, whatever size was announced.
    const uint64_t limit = chip_ == Chip::Esp8266 ? flash_.size() : uint64_t { region_.offset } + region_.size;
    if (length > region_.blockSize || at + length > limit) {
        return failureReply(rom_error::kFailedToAct);
    }
    const std::chrono::microseconds busy = flash_.program(static_cast<uint32_t>(at), block, length);
    ++region_.nextSequence;
    // The ROM reads the block back and compares its checksum with the block's:
    // flash left unerased, or a bad cell, usually fails here.
    const bool readBack = flashDataChecksum(flash_.at(static_cast<uint32_t>(at)), length) == request.checksum;
    Reply reply = readBack ? Reply {} : failureReply(rom_error::kFlashWriteError);
    reply.busy = busy;
    return reply;
}

Reply RomDevice::flashDeflData(const Request& request)
{
    if (const std::optional<Reply> refusal = refuseBlock(request, true)) {
        return *refusal;
    }
    Reply reply;
    bool outside = false;
    const auto program = [this, &reply, &outside](const uint8_t* bytes, size_t count) {
        if (uint64_t { region_.inflated } + count > region_.size) {
            outside = true;
            return false;
        }
        reply.busy += flash_.program(region_.offset + region_.inflated, bytes, count);
        region_.inflated += static_cast<uint32_t>(count);
        return true;
    };
    const Inflater::Result result = inflater_.feed(request.data.data() + 16, request.data.size() - 16, program);
    if (outside) {
        return failureReply(rom_error::kFailedToAct);
    }
    if (result == Inflater::Result::Broken) {
        return failureReply(rom_error::kDeflateError);
    }
    ++region_.nextSequence;
    return reply;
}

Reply RomDevice::spiFlashMd5(const Request& request)
{
    const uint32_t offset = request.word(0);
    const uint32_t size = request.word(1);
    if (!flash_.contains(offset, size)) {
        return failureReply(rom_error::kFailedToAct);
    }
    Reply reply;
    reply.body = md5Digits(flash_.at(offset), size);
    return reply;
}

Reply RomDevice::flashEnd(const Request& request)
{
    // The answer still goes out; then the chip reboots (flag 0) or runs the
    // firmware, and the loader is gone until the next reset into it.
    writing_ = false;
    loaderLeft_ = true;
    Reply reply;
    reply.exit = request.word(0) == 0 ? LoaderExit::Reboot : LoaderExit::RunFirmware;
    return reply;
}

Reply RomDevice::changeBaudrate(const Request& request)
{
    const uint32_t rate = request.word(0);
    if (rate == 0) {
        return failureReply(rom_error::kFailedToAct);
    }
    Reply reply;
    reply.newRate = rate;
    return reply;
}

Reply failureReply(uint8_t error)
{
    Reply reply;
    reply.status = 1;
    reply.error = error;
    return reply;
}

std::string describeRequest(const Request& request, Chip chip)
{
    const CommandInfo* command = findCommand(request.opcode);
    if (command == nullptr) {
        return "UNKNOWN opcode=" + hex(request.opcode) + " size=" + std::to_string(request.data.size());
    }
    std::string text = command->logName;
    const size_t have = request.data.size();
    const size_t fieldBytes = requestFieldBytes(*command, chip);
    const bool readable = request.carriesBlock() ? have >= fieldBytes : have == fieldBytes;
    if (!readable) {
        return text + " datasize=" + std::to_string(have);
    }
    switch (command->opcode) {
    case Opcode::FlashBegin:
    case Opcode::FlashDeflBegin:
        text += " size=" + std::to_string(request.word(0)) + " blocks=" + std::to_string(request.word(1))
            + " blocksize=" + std::to_string(request.word(2)) + " offset=" + hex(request.word(3));
        if (fieldBytes > command->fieldBytes) {
            text += " encrypted=" + std::to_string(request.word(4));
        }
        break;
    case Opcode::FlashData:
    case Opcode::FlashDeflData:
        text += " seq=" + std::to_string(request.word(1)) + " len=" + std::to_string(request.word(0));
        break;
    case Opcode::FlashEnd:
    case Opcode::FlashDeflEnd:
        text += " flag=" + std::to_string(request.word(0));
        break;
    case Opcode::WriteReg:
        text += " " + hex(request.word(0)) + "=" + hex(request.word(1)) + " mask=" + hex(request.word(2));
        break;
    case Opcode::ReadReg:
        text += " " + hex(request.word(0));
        break;
    case Opcode::SpiSetParams:
        text += " size=" + std::to_string(request.word(1));
        break;
    case Opcode::ChangeBaudrate:
        text += " " + std::to_string(request.word(0));
        break;
    case Opcode::SpiFlashMd5:
        text += " offset=" + hex(request.word(0)) + " size=" + std::to_string(request.word(1));
        break;
    case Opcode::Sync:
    case Opcode::SpiAttach:
    case Opcode::GetSecurityInfo:
        break;
    }
    if (request.sizeField != have) {
        text += " sizefield=" + std::to_string(request.sizeField) + " datasize=" + std::to_string(have);
    }
    return text;
}

}  // namespace romsim
