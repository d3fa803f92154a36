#include "boot_text.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "chip.h"

namespace {

// Of all bytes, at least this share are printable or line ends in readable text.
constexpr size_t kReadablePercent = 90;

// The decimal number after marker; nullopt when no digit follows it.
std::optional<unsigned long> number_after(const std::string& text, const std::string& marker)
{
    const size_t at = text.find(marker);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    unsigned long number = 0;
    size_t digits = 0;
    for (size_t i = at + marker.size(); i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0;
         ++i, ++digits) {
        number = number * 10 + static_cast<unsigned long>(text[i] - '0');
    }
    return digits > 0 ? std::optional<unsigned long>(number) : std::nullopt;
}

// The ESP8266 ROM: " ets Jan  8 2013,rst cause:2, boot mode:(1,7)". The first
// number's low three bits are the pins MTDO, GPIO0 and GPIO2 as sampled.
std::optional<BootSymptom> esp8266_boot(const std::string& text, uint32_t rate)
{
    constexpr unsigned long kGpio0High = 0x2;
    const std::optional<unsigned long> mode = number_after(text, "boot mode:(");
    if (!mode) {
        return std::nullopt;
    }
    if ((*mode & kGpio0High) != 0) {
        return BootSymptom::FirmwareBoot;
    }
    // Its text is readable at another rate than its own only when its clock is off by as much.
    return rate == loader::kEsp8266.boot_text_rate ? BootSymptom::DownloadMode : BootSymptom::FastCrystal;
}

// The ESP32 and later ROMs: "rst:0x1 (POWERON_RESET),boot:0x3 (DOWNLOAD_BOOT(UART0/...))",
// then "waiting for download"; from flash "boot:0x13 (SPI_FAST_FLASH_BOOT)".
std::optional<BootSymptom> esp32_boot(const std::string& text)
{
    if (text.find("waiting for download") != std::string::npos) {
        return BootSymptom::DownloadMode;
    }
    const size_t boot = text.find(",boot:0x");
    if (boot == std::string::npos) {
        return std::nullopt;
    }
    const size_t mode_end = text.find('\n', boot);
    const std::string mode = text.substr(boot, mode_end == std::string::npos ? std::string::npos : mode_end - boot);
    return mode.find("(DOWNLOAD") != std::string::npos ? BootSymptom::DownloadMode : BootSymptom::FirmwareBoot;
}

bool readable(const std::string& bytes)
{
    const auto printable = std::count_if(bytes.begin(), bytes.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u >= 0x20 && u < 0x7F) || u == '\r' || u == '\n' || u == '\t';
    });
    return static_cast<size_t>(printable) * 100 >= bytes.size() * kReadablePercent;
}

}  // namespace

BootSymptom classify_boot_text(const std::string& bytes, uint32_t rate)
{
    if (bytes.empty()) {
        return BootSymptom::Nothing;
    }
    if (const std::optional<BootSymptom> symptom = esp8266_boot(bytes, rate)) {
        return *symptom;
    }
    if (const std::optional<BootSymptom> symptom = esp32_boot(bytes)) {
        return *symptom;
    }
    return readable(bytes) ? BootSymptom::OtherText : BootSymptom::Garbage;
}
