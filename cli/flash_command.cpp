#include "flash_command.h"

#include <algorithm>
#include <thread>

#include "command_line.h"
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
#include "station.h"
#include "terminal.h"
#include "text_format.h"
#include "unit_log.h"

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

}  // namespace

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

namespace {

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
    plan.skip_unchanged = line.skip_unchanged;
    plan.images.clear();
    for (const ImageFile& image : set.images) {
        plan.images.push_back(image.step);
    }
    return RunOutcome::Written;
}

// Connects, identifies the chip (with --report, its MAC address too: no unit is
// flashed without its whole record), plans and writes: the outcome of all but
// leaving.
RunOutcome flash_module(ModuleSession& session, PortObserver& observer, Reporter& reporter, size_t index,
    const CommandLine& line, ImageSet set, UnitRecord& record)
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
    if (!line.report.empty()) {
        outcome = session.read_mac(record.mac);
        if (outcome != RunOutcome::Written) {
            return outcome;
        }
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

}  // namespace

UnitRecord flash_port(size_t index, std::unique_ptr<serial::SerialPort> port, Reporter& reporter,
    const loader::StopRequest& stop, const CommandLine& line, const ImageSet& set)
{
    UnitRecord record(reporter.ports()[index].port);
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
    ModuleSession session(*port, observer, stop, target);
    const RunOutcome outcome = session.leave(flash_module(session, observer, reporter, index, line, set, record));
    reporter.finished(index, exit_code_of(outcome), describe(outcome, session.failure()));
    const loader::Chip* chip = loader::chip_by_detect_value(session.detected_value());
    record.chip = chip != nullptr ? chip->name : "";
    record.images = session.images();
    record.finish(exit_code_of(outcome), describe(outcome, session.failure()));
    return record;
}

namespace {

int flash(const CommandLine& line, const ImageSet& set, UnitLog& log, std::FILE* out, std::FILE* err)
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
        threads.emplace_back([&, i, port = std::move(opened.ports[i])]() mutable {
            log.record(flash_port(i, std::move(port), reporter, stop, line, set));
        });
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
    if (log.failed()) {
        write_text(err, "orvanta-flash: " + log.error() + "\n");
        return std::max<int>(overall_exit_code(ports_after), kExitReportFailed);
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
    if (line.ports.empty() && !line.watch) {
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
    UnitLog log;
    if (!line.report.empty()) {
        const std::string error = log.open(line.report);
        if (!error.empty()) {
            return refuse({ error, kExitReportFailed, "opening the report", {} }, line.json, out, err);
        }
    }
    // Rates between and above the usual ones reach the port and the module as asked.
    serial::SerialPort::accept_any_rate_up_to(kHighestRate);
    return line.watch ? run_station(line, set, log, out, err) : flash(line, set, log, out, err);
}

}  // namespace cli
