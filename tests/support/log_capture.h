// Captures the device-side diagnostic log for the lifetime of the object.
#pragma once

#include <mutex>
#include <string>
#include <vector>

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    bool contains(const std::string& line) const;
    int count(const std::string& line) const;
    // Index of the first line equal to text at or after from, or -1.
    int indexOf(const std::string& text, int from = 0) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};
