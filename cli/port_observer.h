// Turns what one run reports into the command line's events for its port, and
// works out the reason a failed run gives.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "command_line.h"
#include "flash_run.h"
#include "run_report.h"

namespace cli {

class PortObserver final : public RunObserver {
public:
    PortObserver(Reporter& reporter, size_t port, const RunOptions& options, const CommandLine& line);

    void sendst(int) override { }
    void sendmsg(const std::string&) override { }
    void bytes_written(uint32_t done, uint32_t total) override;
    void port_failed(const std::string& reason) override;
    void port_lost(const std::string& reason) override;
    void connected() override;
    void image_started(size_t index, const ImagePlanStep& step) override;
    void image_done(size_t index) override;
    void chip_detected(uint32_t value) override;
    bool family_found(FirmwareFamily family, std::vector<ImagePlanStep>& images, RunOutcome& refusal) override;
    void image_failed(size_t index, const std::string& reason) override;

    // A diagnostic line of this port's run: the ROM's error names are kept for
    // the reason of a failure.
    void diagnostic(const std::string& line);
    // Reports the end of the run.
    void finish(RunOutcome outcome);

private:
    std::string reason(RunOutcome outcome) const;
    bool module_is_esp32() const;

    Reporter& reporter_;
    size_t port_;
    void refuse(const std::string& reason);

    const RunOptions& options_;
    const CommandLine& line_;
    size_t image_ = 0;
    std::string open_error_;
    std::string lost_reason_;
    std::string rom_error_;
    std::optional<uint32_t> chip_value_;
    std::string refusal_;  // a reason the run's outcome alone does not give
};

int exit_code_of(RunOutcome outcome);

}  // namespace cli
