// A USB-serial adapter in front of the serial back-end: every drain waits for the
// adapter to report its buffer sent, which costs about one USB round trip.
#pragma once

#include <chrono>
#include <memory>

#include "forwarding_backend.h"

class AdapterModel final : public serial::ForwardingBackend {
public:
    AdapterModel(std::unique_ptr<serial::SerialBackend> port, std::chrono::microseconds drainDelay)
        : ForwardingBackend(std::move(port))
        , drainDelay_(drainDelay)
    {
    }

    void drain_output() override;

    // Drains made since the adapter was created; shared with whoever reads them
    // after the run has consumed the adapter.
    std::shared_ptr<const long> drains() const { return drains_; }

private:
    std::chrono::microseconds drainDelay_;
    std::shared_ptr<long> drains_ = std::make_shared<long>(0);
};
