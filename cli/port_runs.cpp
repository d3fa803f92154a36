#include "port_runs.h"

#include <algorithm>
#include <optional>
#include <thread>

#include "connection_diagnosis.h"
#include "failure_explanation.h"
#include "flash_params.h"
#include "interrupt.h"
#include "log.h"
#include "port_list.h"
#include "port_opening.h"
#include "terminal.h"
#include "text_format.h"

namespace cli {
namespace {

// The boot output is taken as over once the line has been quiet this long,
// rather than after the window's full second.
constexpr std::chrono::milliseconds kQuietFlush { 50 };
// How often the main thread looks for Ctrl+C while the runs go on.
constexpr std::chrono::milliseconds kInterruptPoll { 50 };

// Why the sync went unanswered, as the module shows it after one more reset;
// with --before no-reset, which rules that reset out, only what to check.
FailureExplanation explain_unanswered_sync(serial::SerialPort& port, const std::string& port_name,
    const loader::TargetOptions& target, const loader::StopRequest& stop, const std::string& reason)
{
    if (!target.reset_into_bootloader) {
        return { reason,
            "with --before no-reset the module must be in its bootloader already: "
            "hold BOOT (IO0) while pressing RESET (EN), or leave out --before no-reset" };
    }
    const std::optional<BootSymptom> symptom = diagnose_connection(port, port_name, target, stop);
    return symptom ? explain_symptom(*symptom, Language::English) : FailureExplanation { reason, {} };
}

// The step a failed run names, from the run's failure: none for a module
// refused for what it is; an erase or a write keeps the reporter's, which names
// the image.
std::optional<std::string> failed_step(const RunFailure& failure)
{
    if (!failure.refusal.empty()) {
        return std::string();
    }
    switch (failure.step) {
    case RunStep::Opening:
        return std::string("opening the port");
    case RunStep::Connecting:
        return std::string("connecting");
    case RunStep::Identifying:
        return std::string("identifying the chip");
    case RunStep::Erasing:
    case RunStep::Writing:
    case RunStep::Reading:
        break;
    }
    return std::nullopt;
}

}  // namespace

loader::TargetOptions port_target(const loader::TargetOptions& chip_target, const CommandLine& line,
    const std::string& name, const std::vector<serial::PortInfo>& system_ports)
{
    loader::TargetOptions target = chip_target;
    const auto own_usb = std::find_if(system_ports.begin(), system_ports.end(),
        [&name](const serial::PortInfo& port) { return port.name == name && serial::is_chips_own_usb(port); });
    if (line.before == Before::UsbReset || own_usb != system_ports.end()) {
        target.reset = serial::ResetSequence::UsbSerialJtag;
    }
    return target;
}

void run_port(size_t index, const std::string& name, std::unique_ptr<serial::SerialPort> port, Reporter& reporter,
    const loader::StopRequest& stop, const CommandLine& line, const loader::TargetOptions& target, const ModuleJob& job)
{
    PortObserver observer(reporter, index);
    const devlog::ThreadSink sink([&reporter, index, verbose = line.verbose](const std::string& text) {
        if (verbose) {
            reporter.log(index, text);
        }
    });
    reporter.started(index);
    port->set_flush_quiet(kQuietFlush);
    ModuleSession session(*port, observer, stop, target);
    RunOutcome outcome = job(session, observer, reporter, index);
    const std::optional<std::string> step = failed_step(session.failure());
    if (outcome != RunOutcome::Succeeded && step) {
        reporter.set_step(index, *step);
    }
    std::string reason = describe(outcome, session.failure());
    if (sync_unanswered(outcome, session.failure())) {
        const FailureExplanation hint = explain_unanswered_sync(*port, name, target, stop, reason);
        if (stop.requested()) {
            outcome = RunOutcome::Stopped;
            reason = describe(outcome, session.failure());
        } else {
            reason = hint.cause;
            reporter.set_hint(index, hint.hint);
        }
    }
    outcome = session.leave(outcome, line.reset_after ? AfterRun::HardReset : AfterRun::NoReset);
    reporter.finished(index, exit_code_of(outcome), reason);
}

int refuse(const Refusal& refusal, bool json, std::FILE* out, std::FILE* err)
{
    const std::string subject = refusal.port.empty() ? std::string() : "port " + refusal.port + ": ";
    write_text(err, "orvanta-flash: " + subject + refusal.reason + "\n" + refusal.after);
    if (json) {
        write_text(out, json_failure(refusal.port, refusal.step, refusal.reason, refusal.exit_code));
    }
    return refusal.exit_code;
}

const loader::Chip* expected_chip(const CommandLine& line)
{
    return line.auto_family ? nullptr : &family_chip(line.family);
}

loader::TargetOptions unknown_chip_target(const CommandLine& line)
{
    loader::TargetOptions target;
    const loader::Chip* expected = expected_chip(line);
    target.chip = expected != nullptr ? expected : loader::known_chips().front();
    // The answer length of another chip would end the connection before the
    // chip-detect register could tell the user what is there.
    target.chip_unknown = true;
    target.sync_through_noise = true;
    target.reset_into_bootloader = line.before != Before::NoReset;
    target.flash_size = flash_size_bytes(family_chip(line.family), line.flash_size);
    return target;
}

RunOutcome connect_and_identify(ModuleSession& session, uint32_t baud, const loader::Chip*& chip)
{
    chip = nullptr;
    RunOutcome outcome = session.connect(baud);
    if (outcome == RunOutcome::Succeeded) {
        outcome = session.identify(chip);
    }
    if (outcome == RunOutcome::NotConnected && chip == nullptr
        && session.failure().command.cause == loader::CommandFailure::Cause::None) {
        const std::optional<uint32_t> id = session.chip_id();
        return session.refuse(outcome,
            id ? format("the module's ROM names chip id %u, which is no chip this flasher knows", *id)
               : format("the chip-detect register reads 0x%08X, which is no chip this flasher knows",
                   session.detected_value()));
    }
    return outcome;
}

std::unique_ptr<RunView> progress_view(const CommandLine& line, std::FILE* out)
{
    return make_view(line.json ? ViewKind::Json : (prepare_terminal(out) ? ViewKind::Bars : ViewKind::Lines), out);
}

int run_on_ports(const CommandLine& line, const loader::TargetOptions& target, std::vector<PortProgress> ports,
    const ModuleJob& job, std::unique_ptr<RunView> view, std::FILE* out, std::FILE* err)
{
    OpenedPorts opened = open_ports(line.ports, line.baud, opening_rate(expected_chip(line), line.baud));
    if (!opened.reason.empty()) {
        return refuse(
            { opened.reason, kExitPortNotOpened, "opening the port", opened.failed_port }, line.json, out, err);
    }

    Reporter reporter(std::move(ports), std::move(view));

    const std::vector<serial::PortInfo> system_ports = serial::list_serial_ports();
    std::vector<loader::TargetOptions> targets;
    for (const std::string& name : line.ports) {
        targets.push_back(port_target(target, line, name, system_ports));
    }
    loader::StopRequest stop;
    std::vector<std::thread> threads;
    for (size_t i = 0; i < line.ports.size(); ++i) {
        threads.emplace_back(run_port, i, std::cref(line.ports[i]), std::move(opened.ports[i]), std::ref(reporter),
            std::cref(stop), std::cref(line), std::cref(targets[i]), std::cref(job));
    }
    while (!reporter.all_done()) {
        if (interrupted()) {
            stop.request();
        }
        std::this_thread::sleep_for(kInterruptPoll);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    reporter.close();

    const std::vector<PortProgress> ports_after = reporter.ports();
    for (const PortProgress& port : ports_after) {
        if (port.exit_code != kExitWritten) {
            write_text(err, "orvanta-flash: " + failure_message(port) + "\n");
            if (!port.hint.empty()) {
                write_text(err, "orvanta-flash: port " + port.port + ": hint: " + port.hint + "\n");
            }
        }
    }
    return overall_exit_code(ports_after);
}

}  // namespace cli
