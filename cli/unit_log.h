// The --report file: every run's record appended as the run ends, from any
// port's thread. Once a record could not be written, every later one is
// refused too, so that a station stops instead of flashing units it cannot
// account for.
#pragma once

#include <mutex>
#include <string>

#include "append_file.h"
#include "unit_record.h"

namespace cli {

class UnitLog {
public:
    // Opens path, whose name ends in .csv or .jsonl: the error, or empty.
    std::string open(const std::string& path);
    // Appends the record; false (see error()) when it was not written. Without
    // a file every record is taken and dropped.
    bool record(const UnitRecord& record);
    bool failed() const;
    // "cannot write the report /tmp/units.csv: No space left on device"
    std::string error() const;

private:
    mutable std::mutex mutex_;
    AppendFile file_;
    std::string path_;
    RecordFormat format_ = RecordFormat::Csv;
    bool open_ = false;
    std::string error_;
};

}  // namespace cli
