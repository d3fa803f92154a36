#include "rom_device.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "romsim_constants.h"

namespace romsim {
namespace {

using namespace command_trait;

// FLASH_DATA and FLASH_DEFL_DATA: length, sequence number and two zero words before the block.
constexpr size_t kBlockHeaderBytes = 16;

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
        appendLe32(body, traits.ecoVersion);
    }
    return body;
}

}  // namespace

Reply RomDevice::handle(const Request& request)
{
    const CommandInfo* command = findCommand(request.opcode);
    // The secure download ROM refuses what it does not take like a command it does not know.
    if (command == nullptr || command->since > traitsOf(chip_).rom
        || (secureDownload_ && !command->has(kInSecureDownload))) {
        return refuseUnknown();
    }
    return answer(request, command, carryOut(*command, request));
}

Reply RomDevice::fail(const Request& request, uint8_t error)
{
    return answer(request, findCommand(request.opcode), failureReply(error));
}

Reply RomDevice::syncAnswer() const
{
    Reply reply;
    reply.opcode = static_cast<uint8_t>(Opcode::Sync);
    reply.value = keepsAnswerState() ? readLe32(syncPattern().data()) : 0;
    return reply;
}

void RomDevice::reset()
{
    spiAttached_ = false;
    romFlashSize_ = constants::kRomDefaultFlashSize;
    writing_ = false;
    loaderLeft_ = false;
    deaf_ = false;
    lastOpcode_ = 0;
    lastFrames_ = 1;
    value_ = 0;
    error_ = 0;
    answerBuffer_.fill(0);
}

Reply RomDevice::answer(const Request& request, const CommandInfo* command, Reply reply)
{
    reply.opcode = request.opcode;
    if (keepsAnswerState()) {
        if (command != nullptr && command->has(kSetsValue)) {
            value_ = reply.value;
        }
        reply.value = value_;
        if (reply.status != 0) {
            error_ = reply.error;
        } else if (command == nullptr || !command->has(kKeepsError)) {
            error_ = 0;
        }
        reply.error = error_;
        reply.tail = storeInAnswerBuffer(reply);
    } else {
        value_ = reply.value;
    }
    if (reply.frames > 0) {
        lastOpcode_ = reply.opcode;
        lastFrames_ = reply.frames;
    }
    return reply;
}

Reply RomDevice::refuseUnknown()
{
    // Not under the request's opcode: the ROM sends its last answer's opcode
    // and value again, as many times as that answer went out, with status 1,
    // error 0x05 and no body. A host waiting for its own opcode never sees it.
    Reply reply = failureReply(rom_error::kInvalidMessage);
    reply.opcode = lastOpcode_;
    reply.frames = lastFrames_;
    reply.value = value_;
    if (keepsAnswerState()) {
        error_ = reply.error;
        reply.tail = storeInAnswerBuffer(reply);
    }
    return reply;
}

StatusTail RomDevice::storeInAnswerBuffer(const Reply& reply)
{
    // The ROM writes the body, status and error into the same buffer for every
    // answer and sends four status bytes: the last two are whatever an earlier,
    // longer answer (an MD5's digits) left there.
    const size_t length = std::min(reply.body.size(), answerBuffer_.size() - 4);
    std::copy_n(reply.body.begin(), length, answerBuffer_.begin());
    answerBuffer_[length] = reply.status;
    answerBuffer_[length + 1] = reply.error;
    return { answerBuffer_[length + 2], answerBuffer_[length + 3] };
}

Reply RomDevice::carryOut(const CommandInfo& command, const Request& request)
{
    const size_t fieldBytes = requestFieldBytes(command, chip_);
    const size_t have = request.data.size();
    const bool lengthFits
        = request.carriesBlock() ? have >= kBlockHeaderBytes : have == fieldBytes || !command.has(kExactLength);
    if (request.sizeField != have || !lengthFits) {
        return failureReply(rom_error::kInvalidMessage);
    }
    if (traitsOf(chip_).rom != RomGeneration::Esp8266 && command.has(kUsesFlash) && !spiAttached_) {
        return failureReply(rom_error::kFailedToAct);
    }
    // The ROM reads the words it expects whether they came or not; missing ones read 0 here.
    if (have < fieldBytes && !request.carriesBlock()) {
        Request padded = request;
        padded.data.resize(fieldBytes, 0);
        return dispatch(command, padded);
    }
    return dispatch(command, request);
}

Reply RomDevice::dispatch(const CommandInfo& command, const Request& request)
{
    Reply reply;
    switch (command.opcode) {
    case Opcode::Sync:
        return sync(request);
    case Opcode::FlashBegin:
        return beginRegion(request, false);
    case Opcode::FlashData:
        return flashData(request);
    case Opcode::FlashEnd:
        return flashEnd(request);
    case Opcode::FlashDeflEnd:
        return flashDeflEnd(request);
    case Opcode::FlashDeflBegin:
        inflater_.restart();
        return beginRegion(request, true);
    case Opcode::FlashDeflData:
        return flashDeflData(request);
    case Opcode::SpiFlashMd5:
        return spiFlashMd5(request);
    case Opcode::ReadFlashSlow:
        return readFlashSlow(request);
    case Opcode::ChangeBaudrate:
        return changeBaudrate(request);
    case Opcode::GetSecurityInfo:
        reply.body = securityInfo(traitsOf(chip_), chipId_);
        return reply;
    case Opcode::ReadReg:
        reply.value = registers_.read(request.word(0));
        return reply;
    case Opcode::SpiAttach:
        spiAttached_ = true;
        return reply;
    case Opcode::WriteReg:
        registers_.write(request.word(0), request.word(1), request.word(2));
        return reply;
    case Opcode::SpiSetParams:
        romFlashSize_ = request.word(1);
        return reply;
    }
    return failureReply(rom_error::kInvalidMessage);
}

Reply RomDevice::sync(const Request& request) const
{
    // The ROM measures the host's rate on the 0x55 bytes and does not check
    // the pattern: any SYNC is answered, its first word as the value (the
    // ESP8266's answers 0, as the protocol documentation has it).
    Reply reply;
    reply.frames = kSyncResponses;
    reply.value = keepsAnswerState() ? request.word(0) : 0;
    return reply;
}

Reply RomDevice::beginRegion(const Request& request, bool compressed)
{
    const uint32_t size = request.word(0);
    const uint32_t blockSize = request.word(2);
    const uint32_t offset = request.word(3);
    // A refused region also ends the write begun before it.
    writing_ = false;
    const bool withinRomSize
        = traitsOf(chip_).rom == RomGeneration::Esp8266 || uint64_t { offset } + size <= romFlashSize_;
    if (!flash_.contains(offset, size) || !withinRomSize) {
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

std::optional<Reply> RomDevice::takeBlock(const Request& request, bool compressed)
{
    const uint32_t length = request.word(0);
    const uint32_t sequence = request.word(1);
    const size_t present = request.data.size() - kBlockHeaderBytes;
    const bool begun = writing_ && region_.compressed == compressed;
    // Refused and not counted: a length the ROM does not take.
    if (length != present || length > constants::kMaxDataBlock || (begun && length > region_.blockSize)) {
        return failureReply(rom_error::kInvalidMessage);
    }
    if (!begun) {
        // No such write begun: the ESP32's ROM refuses the block, the later
        // ones acknowledge it and write nothing.
        return traitsOf(chip_).rom == RomGeneration::Later ? Reply {} : failureReply(rom_error::kInvalidMessage);
    }
    if (sequence != region_.nextSequence) {
        return failureReply(rom_error::kInvalidMessage);
    }
    // From here on the block has its number, failed or not: after a bad
    // checksum the ROM wants the next one, and a resent block is out of sequence.
    ++region_.nextSequence;
    if (request.checksum != flashDataChecksum(request.data.data() + kBlockHeaderBytes, present)) {
        return failureReply(rom_error::kInvalidCrc);
    }
    return std::nullopt;
}

Reply RomDevice::flashData(const Request& request)
{
    if (std::optional<Reply> settled = takeBlock(request, false)) {
        return *settled;
    }
    const uint32_t length = request.word(0);
    const uint8_t* block = request.data.data() + kBlockHeaderBytes;
    // The block goes right after the last one written, wherever the flash
    // reaches: the announced size limits no write.
    const uint64_t at = region_.offset + region_.written;
    if (!flash_.contains(at, length)) {
        return failureReply(rom_error::kFailedToAct);
    }
    const std::chrono::microseconds busy = flash_.program(static_cast<uint32_t>(at), block, length);
    region_.written += length;
    // The ROM reads the block back and compares its checksum with the block's:
    // flash left unerased, or a bad cell, usually fails here.
    const bool readBack = flashDataChecksum(flash_.at(static_cast<uint32_t>(at)), length) == request.checksum;
    Reply reply = readBack ? Reply {} : failureReply(rom_error::kFlashWriteError);
    reply.busy = busy;
    return reply;
}

Reply RomDevice::flashDeflData(const Request& request)
{
    if (std::optional<Reply> settled = takeBlock(request, true)) {
        return *settled;
    }
    Reply reply;
    bool outside = false;
    const auto program = [this, &reply, &outside](const uint8_t* bytes, size_t count) {
        const uint64_t at = region_.offset + region_.written;
        if (!flash_.contains(at, count)) {
            outside = true;
            return false;
        }
        reply.busy += flash_.program(static_cast<uint32_t>(at), bytes, count);
        region_.written += count;
        return true;
    };
    const Inflater::Result result
        = inflater_.feed(request.data.data() + kBlockHeaderBytes, request.data.size() - kBlockHeaderBytes, program);
    if (outside) {
        return failureReply(rom_error::kFailedToAct);
    }
    if (result == Inflater::Result::Broken) {
        return failureReply(rom_error::kDeflateError);
    }
    if (result == Inflater::Result::Finished && traitsOf(chip_).rom == RomGeneration::Esp32) {
        reply.busy += programInflateOverrun();
    }
    return reply;
}

// The ESP32's ROM inflates into a buffer of kInflatePiece bytes, counted from
// the region's address, and programs it out as it fills. Where the stream ends
// it programs the buffer's unused rest too, after the image, over flash it did
// not erase: stale bytes, 0x00 from a ROM that has inflated nothing before
// (a whole buffer more when the image filled its last one).
std::chrono::microseconds RomDevice::programInflateOverrun()
{
    const uint64_t at = region_.offset + region_.written;
    const uint64_t rest = constants::kInflatePiece - region_.written % constants::kInflatePiece;
    const uint64_t inside = at < flash_.size() ? std::min<uint64_t>(rest, flash_.size() - at) : 0;
    const std::vector<uint8_t> stale(inside, 0x00);
    return flash_.program(static_cast<uint32_t>(at), stale.data(), stale.size());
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

// The ROM reads whole 32-bit words into its answer buffer and always sends the
// buffer's first kReadFlashSlowBytes: bytes past the words read, and the whole
// buffer of a refused read, are what earlier answers left there.
Reply RomDevice::readFlashSlow(const Request& request)
{
    const uint32_t offset = request.word(0);
    const uint32_t length = request.word(1);
    Reply reply;
    reply.body.assign(answerBuffer_.begin(), answerBuffer_.begin() + constants::kReadFlashSlowBytes);
    if (length > constants::kReadFlashSlowBytes) {
        reply.status = 1;
        reply.error = rom_error::kReadLengthError;
    } else if (!flash_.contains(offset, length) || uint64_t { offset } + length > romFlashSize_) {
        reply.status = 1;
        reply.error = rom_error::kFlashReadError;
    } else {
        const uint64_t words = (uint64_t { length } + 3) / 4 * 4;
        std::copy_n(flash_.at(offset), std::min<uint64_t>(words, flash_.size() - offset), reply.body.begin());
    }
    return reply;
}

Reply RomDevice::flashEnd(const Request& request)
{
    // It ends a plain write: without one whose announced size has all been
    // written, the answer is a failure. Either way the chip then reboots
    // (flag 0) or runs the firmware, and the loader is gone until the next
    // reset into it.
    const bool complete = writing_ && !region_.compressed && region_.written >= region_.size;
    Reply reply = complete ? Reply {} : failureReply(rom_error::kFailedToAct);
    writing_ = false;
    loaderLeft_ = true;
    reply.exit = request.word(0) == 0 ? LoaderExit::Reboot : LoaderExit::RunFirmware;
    return reply;
}

Reply RomDevice::flashDeflEnd(const Request& request)
{
    // Flag 0 reboots the chip; any other leaves it in the loader.
    Reply reply;
    if (request.word(0) == 0) {
        writing_ = false;
        loaderLeft_ = true;
        reply.exit = LoaderExit::Reboot;
    }
    return reply;
}

Reply RomDevice::changeBaudrate(const Request& request)
{
    const uint32_t rate = request.word(0);
    Reply reply;
    if (rate == 0) {
        // The ROM divides its clock by the rate: the ESP32's stops there
        // unanswered; the later ones answer, their UART then at no rate a host
        // can reach. Nothing is heard until the next reset.
        deaf_ = true;
        reply.frames = traitsOf(chip_).rom == RomGeneration::Esp32 ? 0 : 1;
        return reply;
    }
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
    case Opcode::ReadFlashSlow:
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
