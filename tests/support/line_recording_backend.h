// The system's serial back-end with a record of what the far side of a
// pseudo-terminal cannot see: the modem line changes and the close, in order
// ("dtr 0", "rts 1", "close"). Everything else passes through unchanged.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "forwarding_backend.h"

// Written by the run's thread, read by the test's.
class LineLog {
public:
    void add(const std::string& event);
    std::vector<std::string> events() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

class LineRecordingBackend final : public serial::ForwardingBackend {
public:
    explicit LineRecordingBackend(std::shared_ptr<LineLog> log);

    void set_dtr(bool on) override;
    void set_rts(bool on) override;
    void close_device() override;

private:
    std::shared_ptr<LineLog> log_;
};
