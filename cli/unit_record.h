// The record of one module's run for --report: what a station keeps of every
// unit it flashed, as one CSV row or one JSON object a line.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "flash_run.h"

namespace cli {

struct UnitRecord {
    // A run on port that starts now.
    explicit UnitRecord(std::string port_name);
    // The run ended with exit_code (see run_report.h); reason empty when written.
    void finish(int run_exit_code, std::string failure_reason);

    std::string port;
    std::chrono::system_clock::time_point started;
    std::chrono::steady_clock::time_point steady_started;
    double seconds = 0;
    std::string chip;  // "ESP32"; empty when the module was never identified
    std::string mac;  // "18:fe:34:a1:b2:c3"; empty when not read
    std::string mac_unreadable;  // why the module's ROM could not give the MAC; empty when it could
    std::vector<ImageResult> images;
    int exit_code = 0;
    std::string reason;
};

enum class RecordFormat { Csv, JsonLines };

// The format a report file's name asks for: .csv or .jsonl, else none.
std::optional<RecordFormat> record_format_for(const std::string& path);

// The line that heads a new file (CSV: the column names), empty for none.
std::string record_header(RecordFormat format);
// One whole line, newline included.
std::string record_line(const UnitRecord& record, RecordFormat format);

// 2026-12-15T16:20:53Z
std::string iso_utc(std::chrono::system_clock::time_point time);

}  // namespace cli
