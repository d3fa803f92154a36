#include "opened_backend.h"

namespace cli {

OpenedBackend::OpenedBackend(std::unique_ptr<serial::SerialBackend> device, std::string name)
    : device_(std::move(device))
    , name_(std::move(name))
{
}

bool OpenedBackend::open_device(const std::string& name)
{
    if (open_ && name == name_) {
        return true;
    }
    open_ = device_->open_device(name);
    name_ = name;
    return open_;
}

void OpenedBackend::close_device()
{
    device_->close_device();
    open_ = false;
}

}  // namespace cli
