#include "port_observer.h"

namespace cli {

int exit_code_of(RunOutcome outcome)
{
    switch (outcome) {
    case RunOutcome::Succeeded:
        return kExitWritten;
    case RunOutcome::PortNotOpened:
        return kExitPortNotOpened;
    case RunOutcome::NotConnected:
        return kExitNotConnected;
    case RunOutcome::WriteFailed:
        return kExitWriteFailed;
    case RunOutcome::FileUnreadable:
        return kExitFileUnreadable;
    case RunOutcome::ReadFailed:
        return kExitReadFailed;
    case RunOutcome::FileUnwritable:
        return kExitFileUnwritable;
    case RunOutcome::Stopped:
        break;
    }
    return kExitInterrupted;
}

PortObserver::PortObserver(Reporter& reporter, size_t port)
    : reporter_(reporter)
    , port_(port)
{
}

void PortObserver::bytes_written(uint32_t done, uint32_t)
{
    reporter_.image_progress(port_, image_, done);
}

void PortObserver::image_started(size_t index, const ImagePlanStep&)
{
    image_ = first_image_ + index;
    reporter_.image_started(port_, image_);
}

void PortObserver::image_done(size_t index)
{
    // A verifying run fails an image whose flash does not match: done is verified.
    reporter_.image_done(port_, first_image_ + index, verifying_);
}

}  // namespace cli
