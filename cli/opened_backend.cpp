#include "opened_backend.h"

namespace cli {

OpenedBackend::OpenedBackend(std::unique_ptr<serial::SerialBackend> device, std::string name)
    : ForwardingBackend(std::move(device))
    , name_(std::move(name))
{
}

bool OpenedBackend::open_device(const std::string& name)
{
    if (open_ && name == name_) {
        return true;
    }
    open_ = inner().open_device(name);
    name_ = name;
    return open_;
}

void OpenedBackend::close_device()
{
    inner().close_device();
    open_ = false;
}

OpenedPorts open_ports(const std::vector<std::string>& names, uint32_t rate, const BackendFactory& make)
{
    OpenedPorts opened;
    for (const std::string& name : names) {
        std::unique_ptr<serial::SerialBackend> device = make();
        if (!device->open_device(name)) {
            opened.reason = "cannot open: " + device->last_error();
        } else if (!device->apply_line_settings(rate)) {
            // An adapter whose driver refuses the rate would otherwise fail the
            // run later as a module that does not answer.
            opened.reason = "cannot be set to " + std::to_string(rate) + " baud: " + device->last_error();
            device->close_device();
        }
        if (!opened.reason.empty()) {
            opened.failed_port = name;
            for (auto& backend : opened.backends) {
                backend->close_device();
            }
            opened.backends.clear();
            return opened;
        }
        opened.backends.push_back(std::make_unique<OpenedBackend>(std::move(device), name));
    }
    return opened;
}

}  // namespace cli
