#include "chip_registers.h"

namespace romsim {
namespace {

// ESP8266 OTP words from 0x3FF00050: the MAC's last byte in the first word's top byte, its
// fourth and fifth in the second word's low half, the OUI in the fourth word;
// a zero fourth word stands for an Espressif OUI, chosen by the second word's
// bits 16-23 (0: 18:FE:34, 1: AC:D0:74).
constexpr std::array<uint32_t, 2> kEsp8266KnownOuis = { 0x18FE34, 0xACD074 };
// Bits of the other fuses in these words, fixed so that a reader must mask them off.
constexpr uint32_t kEsp8266Otp0Others = 0x0012D687;
constexpr uint32_t kEsp8266Otp1Others = 0x02000000;
constexpr uint32_t kEsp8266Otp2Others = 0x70001000;

// ESP32 EFUSE_BLK0: the MAC in words 1 and 2 as below, its CRC in bits 16-23
// of word 2; CHIP_VER_REV1 (bit 15 of word 3) set and CHIP_VER_REV2 (bit 20 of
// word 5) clear make chip revision 1. The other words read 0.
constexpr uint32_t kEsp32ChipVersionWord = 0x3FF5A00C;
constexpr uint32_t kEsp32ChipVerRev1 = 1u << 15;

uint32_t bytesBigEndian(uint8_t a, uint8_t b, uint8_t c)
{
    return uint32_t { a } << 16 | uint32_t { b } << 8 | c;
}

// CRC-8 as the ESP32 keeps it beside the factory MAC (polynomial 0x31 reflected, initial 0).
uint8_t macCrc8(const MacAddress& mac)
{
    uint8_t crc = 0;
    for (uint8_t byte : mac) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) != 0 ? static_cast<uint8_t>((crc >> 1) ^ 0x8C) : static_cast<uint8_t>(crc >> 1);
        }
    }
    return crc;
}

void layOutEsp8266(uint32_t otp0, const MacAddress& mac, std::map<uint32_t, uint32_t>& words)
{
    const uint32_t oui = bytesBigEndian(mac[0], mac[1], mac[2]);
    uint32_t ouiIndex = 0;
    uint32_t customOui = oui;
    for (uint32_t i = 0; i < kEsp8266KnownOuis.size(); ++i) {
        if (kEsp8266KnownOuis[i] == oui) {
            ouiIndex = i;
            customOui = 0;
        }
    }
    words[otp0] = uint32_t { mac[5] } << 24 | kEsp8266Otp0Others;
    words[otp0 + 4] = kEsp8266Otp1Others | ouiIndex << 16 | uint32_t { mac[3] } << 8 | mac[4];
    words[otp0 + 8] = kEsp8266Otp2Others;
    words[otp0 + 12] = customOui;
}

// The factory MAC as the ESP32 and later chips keep it in two eFuse words:
// bytes 2-5 in the first (byte 2 on top), bytes 0-1 in the low half of the second.
void layOutMac(uint32_t firstWord, const MacAddress& mac, std::map<uint32_t, uint32_t>& words)
{
    words[firstWord] = uint32_t { mac[2] } << 24 | bytesBigEndian(mac[3], mac[4], mac[5]);
    words[firstWord + 4] = uint32_t { mac[0] } << 8 | mac[1];
}

}  // namespace

ChipRegisters::ChipRegisters(Chip chip, const MacAddress& mac)
{
    const ChipTraits& traits = traitsOf(chip);
    words_[kChipDetectRegister] = traits.detectValue;
    switch (traits.rom) {
    case RomGeneration::Esp8266:
        layOutEsp8266(traits.macEfuseWord, mac, words_);
        break;
    case RomGeneration::Esp32:
        layOutMac(traits.macEfuseWord, mac, words_);
        words_[traits.macEfuseWord + 4] |= uint32_t { macCrc8(mac) } << 16;
        words_[kEsp32ChipVersionWord] = kEsp32ChipVerRev1;
        break;
    case RomGeneration::Later:
        layOutMac(traits.macEfuseWord, mac, words_);
        break;
    }
}

uint32_t ChipRegisters::read(uint32_t address) const
{
    const auto word = words_.find(address);
    if (word != words_.end()) {
        return word->second;
    }
    const auto written = written_.find(address);
    return written == written_.end() ? 0 : written->second;
}

void ChipRegisters::write(uint32_t address, uint32_t value, uint32_t mask)
{
    if (words_.count(address) == 0) {
        written_[address] = (read(address) & ~mask) | (value & mask);
    }
}

}  // namespace romsim
