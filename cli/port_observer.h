// Turns what one run reports into the command line's events for its port, and
// works out the reason a failed run gives.
#pragma once

#include <string>

#include "flash_run.h"
#include "run_report.h"

namespace cli {

class PortObserver final : public RunObserver {
public:
    PortObserver(Reporter& reporter, size_t port, const RunOptions& options);

    void sendst(int) override { }
    void sendmsg(const std::string&) override { }
    void bytes_written(uint32_t done, uint32_t total) override;
    void port_failed(const std::string& reason) override;
    void connected() override;
    void image_started(size_t index, const ImagePlanStep& step) override;
    void image_done(size_t index) override;

    // A diagnostic line of this port's run: the ROM's error names are kept for
    // the reason of a failure.
    void diagnostic(const std::string& line);
    // Reports the end of the run.
    void finish(RunOutcome outcome);

private:
    std::string reason(RunOutcome outcome) const;

    Reporter& reporter_;
    size_t port_;
    const RunOptions& options_;
    size_t image_ = 0;
    std::string open_error_;
    std::string rom_error_;
};

int exit_code_of(RunOutcome outcome);

}  // namespace cli
