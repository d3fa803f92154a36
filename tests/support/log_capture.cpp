#include "log_capture.h"

#include <algorithm>

#include "log.h"

LogCapture::LogCapture()
{
    devlog::set_sink([this](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
    });
}

LogCapture::~LogCapture()
{
    devlog::set_sink({});
}

std::vector<std::string> LogCapture::lines() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

bool LogCapture::contains(const std::string& line) const
{
    return indexOf(line) >= 0;
}

int LogCapture::count(const std::string& line) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
}

int LogCapture::indexOf(const std::string& text, int from) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = static_cast<size_t>(std::max(from, 0)); i < lines_.size(); ++i) {
        if (lines_[i] == text) {
            return static_cast<int>(i);
        }
    }
    return -1;
}
