#include "port_runs.h"

#include <thread>

#include "interrupt.h"
#include "log.h"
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

}  // namespace

void run_port(size_t index, std::unique_ptr<serial::SerialPort> port, Reporter& reporter,
    const loader::StopRequest& stop, bool verbose, const loader::TargetOptions& target, const ModuleJob& job)
{
    PortObserver observer(reporter, index);
    const devlog::ThreadSink sink([&reporter, index, verbose](const std::string& text) {
        if (verbose) {
            reporter.log(index, text);
        }
    });
    reporter.started(index);
    port->set_flush_quiet(kQuietFlush);
    ModuleSession session(*port, observer, stop, target);
    const RunOutcome outcome = session.leave(job(session, observer, reporter, index));
    reporter.finished(index, exit_code_of(outcome), describe(outcome, session.failure()));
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
    return target;
}

RunOutcome connect_and_identify(ModuleSession& session, uint32_t baud, const loader::Chip*& chip)
{
    chip = nullptr;
    RunOutcome outcome = session.connect(baud);
    if (outcome == RunOutcome::Written) {
        outcome = session.identify(chip);
    }
    if (outcome == RunOutcome::NotConnected && chip == nullptr
        && session.failure().command.cause == loader::CommandFailure::Cause::None) {
        return session.refuse(outcome,
            format("the chip-detect register reads 0x%08X, which is no chip this flasher knows",
                session.detected_value()));
    }
    return outcome;
}

int run_on_ports(const CommandLine& line, const loader::TargetOptions& target, std::vector<PortProgress> ports,
    const ModuleJob& job, std::FILE* out, std::FILE* err)
{
    OpenedPorts opened = open_ports(line.ports, line.baud, opening_rate(expected_chip(line), line.baud));
    if (!opened.reason.empty()) {
        return refuse(
            { opened.reason, kExitPortNotOpened, "opening the port", opened.failed_port }, line.json, out, err);
    }

    const ViewKind kind = line.json ? ViewKind::Json : (prepare_terminal(out) ? ViewKind::Bars : ViewKind::Lines);
    Reporter reporter(std::move(ports), make_view(kind, out));

    loader::StopRequest stop;
    std::vector<std::thread> threads;
    for (size_t i = 0; i < line.ports.size(); ++i) {
        threads.emplace_back(run_port, i, std::move(opened.ports[i]), std::ref(reporter), std::cref(stop), line.verbose,
            std::cref(target), std::cref(job));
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
        }
    }
    return overall_exit_code(ports_after);
}

}  // namespace cli
