#include "flash_command.h"

#include <thread>

#include "command_line.h"
#include "connection_diagnosis.h"
#include "connection_hint.h"
#include "flash_params.h"
#include "flash_run.h"
#include "image_set.h"
#include "interrupt.h"
#include "log.h"
#include "port_choice.h"
#include "port_observer.h"
#include "port_opening.h"
#include "ports_command.h"
#include "run_report.h"
#include "terminal.h"
#include "text_format.h"

#ifndef ORVANTA_VERSION
#error "ORVANTA_VERSION is set by the build"
#endif

namespace cli {
namespace {

// The boot output is taken as over once the line has been quiet this long,
// rather than after the window's full second.
constexpr std::chrono::milliseconds kQuietFlush { 50 };
// How often the main thread looks for Ctrl+C while the runs go on.
constexpr std::chrono::milliseconds kInterruptPoll { 50 };

// A failure before any port is flashed: its message on err (with what follows
// it there, as the usage), and with --json its one event on out as well.
struct Refusal {
    std::string reason;
    int exit_code;
    std::string step;  // "checking the images"
    std::string port;  // the port it concerns, if any
    std::string after = {};
};

int refuse(const Refusal& refusal, bool json, std::FILE* out, std::FILE* err)
{
    const std::string subject = refusal.port.empty() ? std::string() : "port " + refusal.port + ": ";
    write_text(err, "orvanta-flash: " + subject + refusal.reason + "\n" + refusal.after);
    if (json) {
        write_text(out, json_failure(refusal.port, refusal.step, refusal.reason, refusal.exit_code));
    }
    return refusal.exit_code;
}

std::vector<ImageInfo> image_infos(const ImageSet& set)
{
    std::vector<ImageInfo> infos;
    for (const ImageFile& image : set.images) {
        infos.push_back({ image.step.file, image.step.address, image.size });
    }
    return infos;
}

// The chip the user named through --family, or nullptr for --family auto.
const loader::Chip* expected_chip(const CommandLine& line)
{
    return line.auto_family ? nullptr : &family_chip(line.family);
}

// A user's name for a chip: "an ESP32".
std::string a_chip(const loader::Chip& chip)
{
    return std::string("an ") + chip.name;
}

// What the module found is to receive, or a refusal before anything is erased:
// a chip of another family than the one named; with --family auto, a chip whose
// ROM cannot do what was asked, or whose plan's files are unusable.
RunOutcome plan_for(
    ModuleSession& session, const loader::Chip& chip, const CommandLine& line, WritePlan& plan, ImageSet& set)
{
    const loader::Chip* expected = expected_chip(line);
    const std::optional<FirmwareFamily> found = family_for_chip(chip);
    const std::optional<FirmwareFamily> family = line.auto_family ? found : line.family;
    if (expected != nullptr && expected != &chip) {
        const std::string suggestion = found ? std::string(" (use --family ") + family_name(*found) + ")" : "";
        return session.refuse(
            RunOutcome::NotConnected, "the module is " + a_chip(chip) + ", not " + a_chip(*expected) + suggestion);
    }
    if (!family) {
        return session.refuse(RunOutcome::NotConnected, "the module is " + a_chip(chip) + ", which no family flashes");
    }
    if (line.auto_family) {
        if (line.verify && !chip.rom.flash_md5) {
            return session.refuse(RunOutcome::NotConnected,
                "the module is " + a_chip(chip) + ", whose ROM cannot hash its flash (--verify needs an ESP32)");
        }
        if (line.compress.value_or(false) && !chip.rom.compressed_write) {
            return session.refuse(RunOutcome::NotConnected,
                "the module is " + a_chip(chip) + ", whose ROM takes no compressed data (--compress needs an ESP32)");
        }
        CommandLine resolved = line;
        resolved.family = *family;
        set = check_images(planned_images(resolved), chip, line.flash_size);
        if (!set.error.empty()) {
            return session.refuse(
                set.exit_code == kExitFileUnreadable ? RunOutcome::FileUnreadable : RunOutcome::NotConnected,
                "the module is " + a_chip(chip) + ", and " + set.error);
        }
    }
    FlashParameters parameters(chip);
    parameters.set_flash_size(line.flash_size);
    parameters.set_flash_mode(line.flash_mode);
    plan.image_header = parameters.image_header;
    plan.erase_size = line.erase ? flash_size_bytes(chip, line.flash_size) : 0;
    plan.images.clear();
    for (const ImageFile& image : set.images) {
        plan.images.push_back(image.step);
    }
    return RunOutcome::Written;
}

// Connects, identifies the chip, plans and writes: the outcome of all but leaving.
RunOutcome flash_module(ModuleSession& session, PortObserver& observer, Reporter& reporter, size_t index,
    const CommandLine& line, ImageSet set)
{
    RunOutcome outcome = session.connect(line.baud);
    const loader::Chip* chip = nullptr;
    if (outcome == RunOutcome::Written) {
        outcome = session.identify(chip);
    }
    if (outcome != RunOutcome::Written) {
        if (outcome == RunOutcome::NotConnected && chip == nullptr
            && session.failure().command.cause == loader::CommandFailure::Cause::None) {
            reporter.set_step(index, "");
            return session.refuse(outcome,
                format("the chip-detect register reads 0x%08X, which is no chip this flasher knows",
                    session.detected_value()));
        }
        return outcome;
    }
    WritePlan plan;
    outcome = plan_for(session, *chip, line, plan, set);
    if (outcome != RunOutcome::Written) {
        reporter.set_step(index, "");
        return outcome;
    }
    if (line.auto_family) {
        reporter.set_images(index, image_infos(set));
    }
    observer.set_verifying(line.verify && chip->rom.flash_md5);
    reporter.connected(index, plan.erase_size != 0, chip->name);
    return session.write(plan);
}

// Whether the module never answered the sync: what it prints after a reset can tell why.
bool sync_unanswered(RunOutcome outcome, const RunFailure& failure)
{
    using Cause = loader::CommandFailure::Cause;
    return outcome == RunOutcome::NotConnected && failure.step == RunStep::Connecting
        && (failure.command.cause == Cause::None || failure.command.cause == Cause::NoAnswer);
}

// Why the sync went unanswered, as the module shows it after one more reset;
// with --before no-reset, which rules that reset out, only what to check.
ConnectionHint explain_unanswered_sync(serial::SerialPort& port, const std::string& port_name,
    const loader::TargetOptions& target, const loader::StopRequest& stop, const std::string& reason)
{
    if (!target.reset_into_bootloader) {
        return { reason, not_reset_hint() };
    }
    const std::optional<BootSymptom> symptom = diagnose_connection(port, port_name, target, stop);
    return symptom ? connection_hint(*symptom) : ConnectionHint { reason, {} };
}

void flash_port(size_t index, std::unique_ptr<serial::SerialPort> port, Reporter& reporter,
    const loader::StopRequest& stop, const CommandLine& line, const ImageSet& set)
{
    PortObserver observer(reporter, index);
    const devlog::ThreadSink sink([&reporter, index, verbose = line.verbose](const std::string& text) {
        if (verbose) {
            reporter.log(index, text);
        }
    });
    reporter.started(index);
    port->set_flush_quiet(kQuietFlush);
    loader::TargetOptions target;
    const loader::Chip* expected = expected_chip(line);
    target.chip = expected != nullptr ? expected : loader::known_chips().front();
    // The answer length of another chip would end the connection before the
    // chip-detect register could tell the user what is there.
    target.chip_unknown = true;
    target.compress = line.compress.value_or(true);
    target.verify = line.verify;
    target.sync_through_noise = true;
    target.reset_into_bootloader = line.reset_before;
    ModuleSession session(*port, observer, stop, target);
    RunOutcome outcome = flash_module(session, observer, reporter, index, line, set);
    std::string reason = describe(outcome, session.failure());
    if (sync_unanswered(outcome, session.failure())) {
        const ConnectionHint hint = explain_unanswered_sync(*port, line.ports[index], target, stop, reason);
        if (stop.requested()) {
            outcome = RunOutcome::Stopped;
            reason = describe(outcome, session.failure());
        } else {
            reason = hint.reason;
            reporter.set_hint(index, hint.hint);
        }
    }
    outcome = session.leave(outcome, line.reset_after ? AfterRun::HardReset : AfterRun::NoReset);
    reporter.finished(index, exit_code_of(outcome), reason);
}

int flash(const CommandLine& line, const ImageSet& set, std::FILE* out, std::FILE* err)
{
    OpenedPorts opened = open_ports(line.ports, line.baud, opening_rate(expected_chip(line), line.baud));
    if (!opened.reason.empty()) {
        return refuse(
            { opened.reason, kExitPortNotOpened, "opening the port", opened.failed_port }, line.json, out, err);
    }

    std::vector<PortProgress> ports;
    for (const std::string& name : line.ports) {
        PortProgress port;
        port.port = name;
        port.images = image_infos(set);
        ports.push_back(port);
    }
    const ViewKind kind = line.json ? ViewKind::Json : (prepare_terminal(out) ? ViewKind::Bars : ViewKind::Lines);
    Reporter reporter(std::move(ports), make_view(kind, out));

    loader::StopRequest stop;
    std::vector<std::thread> threads;
    for (size_t i = 0; i < line.ports.size(); ++i) {
        threads.emplace_back(flash_port, i, std::move(opened.ports[i]), std::ref(reporter), std::cref(stop),
            std::cref(line), std::cref(set));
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

}  // namespace

int run_command(const std::vector<std::string>& args, std::FILE* out, std::FILE* err)
{
    // The runs' diagnostics reach the user through their ports' sinks (-v);
    // nothing else of the device side is shown.
    devlog::set_sink([](const std::string&) {});

    // From the start: even a usage message may meet a closed pipe.
    catch_interrupts();
    if (!args.empty() && args.front() == "ports") {
        return run_ports_command({ args.begin() + 1, args.end() }, out, err);
    }

    const ParsedCommandLine parsed = parse_command_line(args);
    if (!parsed.command_line) {
        return refuse({ parsed.error, kExitUsage, "checking the arguments", {},
                          usage_line() + "\nTry 'orvanta-flash --help' for more.\n" },
            parsed.json, out, err);
    }
    CommandLine line = *parsed.command_line;
    if (line.help) {
        write_text(out, help_text());
        return kExitWritten;
    }
    if (line.version) {
        write_text(out, std::string("orvanta-flash ") + ORVANTA_VERSION + "\n");
        return kExitWritten;
    }
    if (line.ports.empty()) {
        const PortChoice choice = choose_port(serial::list_serial_ports());
        if (choice.port.empty()) {
            return refuse({ choice.message, kExitUsage, "choosing the port", {}, choice.listing }, line.json, out, err);
        }
        write_text(err, "orvanta-flash: " + choice.message + "\n");
        line.ports.push_back(choice.port);
    }

    const ImageSet set = check_images(planned_images(line), family_chip(line.family), line.flash_size);
    if (!set.error.empty()) {
        return refuse({ set.error, set.exit_code, "checking the images", {} }, line.json, out, err);
    }
    // Rates between and above the usual ones reach the port and the module as asked.
    serial::SerialPort::accept_any_rate_up_to(kHighestRate);
    return flash(line, set, out, err);
}

}  // namespace cli
