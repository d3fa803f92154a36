// Turns what one run reports into the command line's events for its port.
#pragma once

#include <string>

#include "flash_run.h"
#include "run_report.h"

namespace cli {

class PortObserver final : public QuietObserver {
public:
    PortObserver(Reporter& reporter, size_t port);

    void bytes_written(uint32_t done, uint32_t total) override;
    void image_started(size_t index, const ImagePlanStep& step) override;
    void image_done(size_t index) override;

    // Images done from now on have had their flash checked against them.
    void set_verifying(bool verifying) { verifying_ = verifying; }
    // The run's images follow this many of the port's (read before them).
    void set_first_image(size_t first) { first_image_ = first; }

private:
    Reporter& reporter_;
    size_t port_;
    size_t image_ = 0;
    size_t first_image_ = 0;
    bool verifying_ = false;
};

int exit_code_of(RunOutcome outcome);

}  // namespace cli
