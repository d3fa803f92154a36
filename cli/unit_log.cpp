#include "unit_log.h"

namespace cli {

std::string UnitLog::open(const std::string& path)
{
    path_ = path;
    format_ = record_format_for(path).value_or(RecordFormat::Csv);
    const std::string error = file_.open(path);
    open_ = error.empty();
    return open_ ? std::string() : "cannot open the report " + path + ": " + error;
}

bool UnitLog::record(const UnitRecord& record)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) {
        return true;
    }
    if (!error_.empty()) {
        return false;
    }
    const std::string error = file_.append(record_header(format_), record_line(record, format_));
    if (!error.empty()) {
        error_ = "cannot write the report " + path_ + ": " + error;
    }
    return error.empty();
}

bool UnitLog::failed() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return !error_.empty();
}

std::string UnitLog::error() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

}  // namespace cli
