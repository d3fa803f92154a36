#include "unit_record.h"

#include <ctime>
#include <utility>

#include "run_report.h"
#include "text_format.h"

namespace cli {
namespace {

bool ends_with(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A field as RFC 4180 has it: quoted when it holds a comma, a quote or a line break.
std::string csv_field(const std::string& text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (char c : text) {
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return quoted + "\"";
}

// What became of an image, in one word: written, verified (written and
// checked), skipped (the flash held it, checked) or unwritten.
const char* image_state(const ImageResult& image)
{
    switch (image.state) {
    case ImageResult::State::Written:
        return image.verified ? "verified" : "written";
    case ImageResult::State::Skipped:
        return "skipped";
    case ImageResult::State::NotWritten:
        break;
    }
    return "unwritten";
}

// ADDRESS:SIZE:MD5:STATE for each image, separated by spaces.
std::string csv_images(const std::vector<ImageResult>& images)
{
    std::string text;
    for (const ImageResult& image : images) {
        text += (text.empty() ? "" : " ") + hex(image.address) + ":" + std::to_string(image.size) + ":" + image.md5
            + ":" + image_state(image);
    }
    return text;
}

std::string json_images(const std::vector<ImageResult>& images)
{
    std::string text;
    for (const ImageResult& image : images) {
        const bool written = image.state == ImageResult::State::Written;
        const bool skipped = image.state == ImageResult::State::Skipped;
        text += std::string(text.empty() ? "" : ",") + "{\"address\":" + std::to_string(image.address)
            + ",\"size\":" + std::to_string(image.size) + ",\"md5\":" + json_string(image.md5)
            + ",\"written\":" + (written ? "true" : "false") + ",\"skipped\":" + (skipped ? "true" : "false")
            + ",\"verified\":" + (image.verified ? "true" : "false") + "}";
    }
    return "[" + text + "]";
}

}  // namespace

UnitRecord::UnitRecord(std::string port_name)
    : port(std::move(port_name))
    , started(std::chrono::system_clock::now())
    , steady_started(std::chrono::steady_clock::now())
{
}

void UnitRecord::finish(int run_exit_code, std::string failure_reason)
{
    exit_code = run_exit_code;
    reason = std::move(failure_reason);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - steady_started).count();
}

std::optional<RecordFormat> record_format_for(const std::string& path)
{
    if (ends_with(path, ".csv")) {
        return RecordFormat::Csv;
    }
    if (ends_with(path, ".jsonl")) {
        return RecordFormat::JsonLines;
    }
    return std::nullopt;
}

std::string record_header(RecordFormat format)
{
    return format == RecordFormat::Csv ? "time,port,chip,mac,result,reason,seconds,images\n" : std::string();
}

std::string record_line(const UnitRecord& record, RecordFormat format)
{
    const std::string seconds = cli::format("%.1f", record.seconds);
    if (format == RecordFormat::Csv) {
        return iso_utc(record.started) + "," + csv_field(record.port) + "," + csv_field(record.chip) + "," + record.mac
            + "," + result_name(record.exit_code) + "," + csv_field(record.reason) + "," + seconds + ","
            + csv_images(record.images) + "\n";
    }
    return "{\"time\":" + json_string(iso_utc(record.started)) + ",\"port\":" + json_string(record.port)
        + ",\"chip\":" + json_string(record.chip)
        + (record.mac_unreadable.empty() ? ",\"mac\":" + json_string(record.mac)
                                         : ",\"mac\":null,\"mac_unreadable\":" + json_string(record.mac_unreadable))
        + ",\"result\":" + json_string(result_name(record.exit_code)) + ",\"reason\":" + json_string(record.reason)
        + ",\"seconds\":" + seconds + ",\"images\":" + json_images(record.images) + "}\n";
}

std::string iso_utc(std::chrono::system_clock::time_point time)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc {};
#ifdef _WIN32
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

}  // namespace cli
