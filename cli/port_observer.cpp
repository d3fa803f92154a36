#include "port_observer.h"

#include <array>

namespace cli {
namespace {

// The loader names a ROM's failure answer by one of these, on a line of its own.
constexpr std::array<const char*, 8> kRomErrorNames { "INVALID_COMMAND", "COMMAND_FAILED", "INVALID_CRC",
    "FLASH_WRITE_ERR", "FLASH_READ_ERR", "READ_LENGTH_ERR", "DEFLATE_ERROR", "UNKNOWN ERROR" };

}  // namespace

int exit_code_of(RunOutcome outcome)
{
    switch (outcome) {
    case RunOutcome::Written:
        return kExitWritten;
    case RunOutcome::PortNotOpened:
        return kExitPortNotOpened;
    case RunOutcome::NotConnected:
        return kExitNotConnected;
    case RunOutcome::WriteFailed:
        return kExitWriteFailed;
    case RunOutcome::FileUnreadable:
        return kExitFileUnreadable;
    case RunOutcome::Stopped:
        break;
    }
    return kExitInterrupted;
}

PortObserver::PortObserver(Reporter& reporter, size_t port, const RunOptions& options)
    : reporter_(reporter)
    , port_(port)
    , options_(options)
{
}

void PortObserver::bytes_written(uint32_t done, uint32_t)
{
    reporter_.image_progress(port_, image_, done);
}

void PortObserver::port_failed(const std::string& reason)
{
    open_error_ = reason;
    reporter_.set_step(port_, "opening the port");
}

void PortObserver::connected()
{
    reporter_.connected(port_, options_.erase_first);
}

void PortObserver::image_started(size_t index, const ImagePlanStep&)
{
    image_ = index;
    reporter_.image_started(port_, index);
}

void PortObserver::image_done(size_t index)
{
    reporter_.image_done(port_, index);
}

void PortObserver::diagnostic(const std::string& line)
{
    for (const char* name : kRomErrorNames) {
        if (line == name) {
            rom_error_ = line;
        }
    }
}

void PortObserver::finish(RunOutcome outcome)
{
    reporter_.finished(port_, exit_code_of(outcome), reason(outcome));
}

std::string PortObserver::reason(RunOutcome outcome) const
{
    const std::string answered = rom_error_.empty() ? std::string() : "the module answered " + rom_error_;
    switch (outcome) {
    case RunOutcome::Written:
        return {};
    case RunOutcome::PortNotOpened:
        return "cannot open: " + open_error_;
    case RunOutcome::NotConnected:
        return answered.empty() ? "no answer from the module" : answered;
    case RunOutcome::WriteFailed:
        return answered.empty() ? "the module did not acknowledge" : answered;
    case RunOutcome::FileUnreadable:
        return "cannot read the image file";
    case RunOutcome::Stopped:
        break;
    }
    return "interrupted";
}

}  // namespace cli
