#include "efuse.h"

#include <cstdio>

#include "loader.h"

namespace loader {
namespace {

// The OUIs an ESP8266 without one of its own in DATA3 takes, by the index in
// bits 16-23 of DATA1.
constexpr std::array<std::array<uint8_t, 3>, 2> kEsp8266MakerOuis { {
    { 0x18, 0xFE, 0x34 },
    { 0xAC, 0xD0, 0x74 },
} };

constexpr uint32_t kEsp32ChipVerRev1 = 1u << 15;
constexpr uint32_t kEsp32ChipVerRev2 = 1u << 20;

uint8_t byte_of(uint32_t word, int index)
{
    return static_cast<uint8_t>(word >> (8 * index));
}

MacDecoding decode_esp8266(uint32_t data0, uint32_t data1, uint32_t data3)
{
    MacDecoding mac;
    if ((data3 & 0xFFFFFF) != 0) {
        mac.address = { byte_of(data3, 2), byte_of(data3, 1), byte_of(data3, 0), 0, 0, 0 };
    } else {
        const uint8_t index = byte_of(data1, 2);
        if (index >= kEsp8266MakerOuis.size()) {
            char text[64];
            std::snprintf(text, sizeof text, "the eFuses name no known OUI (index %u)", index);
            mac.problem = text;
            return mac;
        }
        const auto& oui = kEsp8266MakerOuis[index];
        mac.address = { oui[0], oui[1], oui[2], 0, 0, 0 };
    }
    mac.address[3] = byte_of(data1, 1);
    mac.address[4] = byte_of(data1, 0);
    mac.address[5] = byte_of(data0, 3);
    return mac;
}

MacDecoding decode_word_pair(uint32_t low, uint32_t high, bool with_crc)
{
    MacDecoding mac;
    mac.address
        = { byte_of(high, 1), byte_of(high, 0), byte_of(low, 3), byte_of(low, 2), byte_of(low, 1), byte_of(low, 0) };
    const uint8_t kept = byte_of(high, 2);
    const uint8_t computed = mac_crc8(mac.address);
    if (with_crc && kept != computed) {
        char text[96];
        std::snprintf(text, sizeof text, "the MAC %s fails its CRC in the eFuses (0x%02x kept, 0x%02x computed)",
            mac_text(mac.address).c_str(), kept, computed);
        mac.problem = text;
    }
    return mac;
}

}  // namespace

MacDecoding decode_mac(MacEncoding encoding, const std::array<uint32_t, kMacWords>& words)
{
    switch (encoding) {
    case MacEncoding::Esp8266Otp:
        return decode_esp8266(words[0], words[1], words[2]);
    case MacEncoding::WordPair:
        return decode_word_pair(words[0], words[1], false);
    case MacEncoding::WordPairWithCrc:
        return decode_word_pair(words[0], words[1], true);
    }
    return {};
}

uint8_t mac_crc8(const MacAddress& address)
{
    uint8_t crc = 0;
    for (uint8_t byte : address) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<uint8_t>((crc & 1) != 0 ? (crc >> 1) ^ 0x8C : crc >> 1);
        }
    }
    return crc;
}

std::string mac_text(const MacAddress& address)
{
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", address[0], address[1], address[2], address[3],
        address[4], address[5]);
    return text;
}

std::string decode_revision(RevisionEncoding encoding, const std::array<uint32_t, kRevisionWords>& words)
{
    switch (encoding) {
    case RevisionEncoding::None:
        return {};
    case RevisionEncoding::Esp32VersionBits:
        if ((words[0] & kEsp32ChipVerRev1) == 0) {
            return "0";
        }
        // Telling revision 2 from 3 takes a register outside the eFuses.
        return (words[1] & kEsp32ChipVerRev2) == 0 ? "1" : "2 or later";
    }
    return {};
}

int read_efuse_words(Loader& loader, const uint32_t* addresses, size_t count, uint32_t* words)
{
    for (size_t i = 0; i < count; ++i) {
        words[i] = 0;
        if (addresses[i] == 0) {
            continue;
        }
        const int status = loader.read_register(addresses[i], words[i]);
        if (status != ESP_LOADER_SUCCESS) {
            return status;
        }
    }
    return ESP_LOADER_SUCCESS;
}

}  // namespace loader
