#include "flash_command.h"

#include <thread>

#include "command_line.h"
#include "flash_params.h"
#include "flash_run.h"
#include "image_set.h"
#include "interrupt.h"
#include "log.h"
#include "opened_backend.h"
#include "port_choice.h"
#include "port_observer.h"
#include "ports_command.h"
#include "run_report.h"
#include "terminal.h"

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

RunOptions run_options(const CommandLine& line, const ImageSet& set)
{
    FlashParameters parameters;
    parameters.set_flash_size(line.flash_size);
    parameters.set_flash_mode(line.flash_mode);
    RunOptions options;
    options.baud_rate = line.baud;
    options.family = line.family;
    options.erase_size = line.erase ? flash_size_bytes(line.flash_size) : 0;
    options.image_header = parameters.image_header;
    options.check_chip = true;
    options.detect_family = line.auto_family;
    options.compress = line.compress.value_or(true);
    options.verify = line.verify;
    options.sync_through_noise = true;
    options.flush_quiet = kQuietFlush;
    for (const ImageFile& image : set.images) {
        options.images.push_back(image.step);
    }
    return options;
}

void flash_port(size_t index, RunOptions options, std::unique_ptr<serial::SerialBackend> backend, Reporter& reporter,
    const loader::StopRequest& stop, const CommandLine& line)
{
    PortObserver observer(reporter, index, options, line);
    const devlog::ThreadSink sink([&observer, &reporter, index, verbose = line.verbose](const std::string& text) {
        observer.diagnostic(text);
        if (verbose) {
            reporter.log(index, text);
        }
    });
    reporter.started(index);
    const RunOutcome outcome = run_flash(options, observer, stop, std::move(backend));
    observer.finish(outcome);
}

int flash(const CommandLine& line, const ImageSet& set, std::FILE* out, std::FILE* err)
{
    OpenedPorts opened = open_ports(line.ports, line.baud);
    if (!opened.reason.empty()) {
        return refuse(
            { opened.reason, kExitPortNotOpened, "opening the port", opened.failed_port }, line.json, out, err);
    }

    const RunOptions common = run_options(line, set);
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
        RunOptions options = common;
        options.port_name = line.ports[i];
        threads.emplace_back(flash_port, i, std::move(options), std::move(opened.backends[i]), std::ref(reporter),
            std::cref(stop), std::cref(line));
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

    const ImageSet set = check_images(planned_images(line), line.flash_size);
    if (!set.error.empty()) {
        return refuse({ set.error, set.exit_code, "checking the images", {} }, line.json, out, err);
    }
    // Rates between and above the usual ones reach the port and the module as asked.
    serial::SerialPort::accept_any_rate_up_to(kHighestRate);
    return flash(line, set, out, err);
}

}  // namespace cli
