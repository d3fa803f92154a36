// What every command that speaks to modules shares: its ports opened before any
// module is touched, one thread per port with the run's views, Ctrl+C passed
// on, each module left in its firmware, and the failures told at the end.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "command_line.h"
#include "flash_run.h"
#include "port_list.h"
#include "port_observer.h"
#include "run_report.h"

namespace cli {

// A failure before any port is worked on: its message on err (with what follows
// it there, as the usage), and with --json its one event on out as well.
struct Refusal {
    std::string reason;
    int exit_code;
    std::string step;  // "checking the images"
    std::string port;  // the port it concerns, if any
    std::string after = {};
};
int refuse(const Refusal& refusal, bool json, std::FILE* out, std::FILE* err);

// The chip the user named through --family, or nullptr for --family auto.
const loader::Chip* expected_chip(const CommandLine& line);

// The session's target before the chip is known: any chip may answer, so that
// the chip-detect register can tell the user what is there.
loader::TargetOptions unknown_chip_target(const CommandLine& line);

// Connects at the line's rate and identifies the chip; a chip no row knows is
// refused with the value its register reads.
RunOutcome connect_and_identify(ModuleSession& session, uint32_t baud, const loader::Chip*& chip);

// A port's work between opening and leaving: its outcome.
using ModuleJob
    = std::function<RunOutcome(ModuleSession& session, PortObserver& observer, Reporter& reporter, size_t index)>;

// chip_target for the port of that name among the system's ports: with the
// USB Serial/JTAG reset on a chip's own USB device, or where line asks for it.
loader::TargetOptions port_target(const loader::TargetOptions& chip_target, const CommandLine& line,
    const std::string& name, const std::vector<serial::PortInfo>& system_ports);

// One port's run, on the port of that name opened for it and reported to
// reporter as its port index: job between a session's start and the module's
// leaving (as line says), and why a module that never answered did not.
void run_port(size_t index, const std::string& name, std::unique_ptr<serial::SerialPort> port, Reporter& reporter,
    const loader::StopRequest& stop, const CommandLine& line, const loader::TargetOptions& target,
    const ModuleJob& job);

// How line asks a run to be shown on out: JSON objects, or progress bars on a
// terminal and plain lines elsewhere.
std::unique_ptr<RunView> progress_view(const CommandLine& line, std::FILE* out);

// Opens every port of line (ports: their rows, in that order), runs job on
// each in a thread of its own, shown through view, and leaves each module; the
// overall exit code.
int run_on_ports(const CommandLine& line, const loader::TargetOptions& target, std::vector<PortProgress> ports,
    const ModuleJob& job, std::unique_ptr<RunView> view, std::FILE* out, std::FILE* err);

}  // namespace cli
