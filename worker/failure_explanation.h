// Why a run failed and what to do about it, said to a person: the command line
// says it in English, the window in Russian, from the same failure values and
// connection diagnosis.
#pragma once

#include <optional>
#include <string>

#include "boot_text.h"
#include "flash_run.h"

enum class Language { English, Russian };

struct FailureExplanation {
    std::string cause;  // "the module booted its firmware, not its bootloader"
    std::string hint;  // what to do; empty where there is nothing to suggest
};

// A module that did not answer, by what it printed after a reset.
FailureExplanation explain_symptom(BootSymptom symptom, Language language);

// A run that ended with outcome: its failure, and where its sync went
// unanswered what the diagnosis saw. Empty for a run written or stopped.
FailureExplanation explain_failure(
    RunOutcome outcome, const RunFailure& failure, std::optional<BootSymptom> symptom, Language language);
