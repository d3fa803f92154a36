#include "line_recording_backend.h"

#include <utility>

void LineLog::add(const std::string& event)
{
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
}

std::vector<std::string> LineLog::events() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

LineRecordingBackend::LineRecordingBackend(std::shared_ptr<LineLog> log)
    : log_(std::move(log))
{
}

void LineRecordingBackend::set_dtr(bool on)
{
    log_->add(on ? "dtr 1" : "dtr 0");
    inner().set_dtr(on);
}

void LineRecordingBackend::set_rts(bool on)
{
    log_->add(on ? "rts 1" : "rts 0");
    inner().set_rts(on);
}

void LineRecordingBackend::close_device()
{
    log_->add("close");
    inner().close_device();
}
