#include "manifest.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "text_format.h"

namespace cli {
namespace {

constexpr const char* kHeading = "# orvanta-flash backup: orvanta-flash --restore with this file puts it back";
constexpr size_t kMd5Digits = 32;

// The fields of one line each; the regions between them and the restore line.
struct TextField {
    const char* name;
    std::string Manifest::*member;
};
const std::array<TextField, 6> kFields { { { "time", &Manifest::time }, { "chip", &Manifest::chip },
    { "family", &Manifest::family }, { "mac", &Manifest::mac }, { "flash-size", &Manifest::flash_size },
    { "restore", &Manifest::restore } } };

bool is_md5(const std::string& digits)
{
    return digits.size() == kMd5Digits && digits.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// "0x10000" or a decimal number, all of it.
bool parse_number(const std::string& text, uint32_t& value)
{
    if (text.empty() || text[0] == '-' || text[0] == '+') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
    value = static_cast<uint32_t>(parsed);
    return errno == 0 && *end == '\0' && parsed <= UINT32_MAX;
}

}  // namespace

std::string manifest_text(const Manifest& manifest)
{
    std::string text = std::string(kHeading) + "\n";
    for (const TextField& field : kFields) {
        if (field.member != &Manifest::restore) {
            text += std::string(field.name) + " " + manifest.*(field.member) + "\n";
        }
    }
    for (const BackedUpRegion& region : manifest.regions) {
        text += "region " + hex(region.address) + " " + hex(region.size) + " " + region.md5 + " " + region.file + "\n";
    }
    text += "restore " + manifest.restore + "\n";
    return text;
}

std::string parse_manifest(const std::string& text, Manifest& manifest)
{
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const size_t space = line.find(' ');
        const std::string name = line.substr(0, space);
        const std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (name == "region") {
            std::istringstream fields(value);
            std::string address;
            std::string size;
            BackedUpRegion region;
            fields >> address >> size >> region.md5;
            std::getline(fields >> std::ws, region.file);
            if (!parse_number(address, region.address) || !parse_number(size, region.size) || region.size == 0
                || !is_md5(region.md5) || region.file.empty()) {
                return "line " + std::to_string(number) + " is not 'region ADDR SIZE MD5 FILE'";
            }
            manifest.regions.push_back(region);
        } else {
            const auto field = std::find_if(
                kFields.begin(), kFields.end(), [&name](const TextField& candidate) { return name == candidate.name; });
            if (field == kFields.end()) {
                return "line " + std::to_string(number) + " holds no field of a backup manifest";
            }
            manifest.*(field->member) = value;
        }
    }
    if (manifest.family.empty() || manifest.regions.empty()) {
        return "it names no family or no region";
    }
    return {};
}

}  // namespace cli
