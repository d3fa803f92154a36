#include "flash_command.h"

#include <algorithm>
#include <thread>

#include "command_line.h"
#include "flash_params.h"
#include "flash_run.h"
#include "image_set.h"
#include "interrupt.h"
#include "log.h"
#include "opened_backend.h"
#include "port_observer.h"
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

void print(std::FILE* stream, const std::string& text)
{
    std::fputs(text.c_str(), stream);
    std::fflush(stream);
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

// Opens every port before anything is sent; on a refusal closes them all again
// and says which port and why.
struct OpenedPorts {
    std::vector<std::unique_ptr<serial::SerialBackend>> backends;
    std::string error;
};

OpenedPorts open_ports(const std::vector<std::string>& names)
{
    OpenedPorts opened;
    for (const std::string& name : names) {
        std::unique_ptr<serial::SerialBackend> device = serial::make_system_backend();
        if (!device->open_device(name)) {
            opened.error = "port " + name + ": cannot open: " + device->last_error();
            for (auto& backend : opened.backends) {
                backend->close_device();
            }
            opened.backends.clear();
            return opened;
        }
        opened.backends.push_back(std::make_unique<OpenedBackend>(std::move(device), name));
    }
    return opened;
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
    OpenedPorts opened = open_ports(line.ports);
    if (!opened.error.empty()) {
        print(err, "orvanta-flash: " + opened.error + "\n");
        return kExitPortNotOpened;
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
    catch_interrupts();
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

    int exit_code = kExitWritten;
    for (const PortProgress& port : reporter.ports()) {
        if (port.exit_code != kExitWritten) {
            print(err, "orvanta-flash: " + failure_message(port) + "\n");
        }
        exit_code = std::max(exit_code, port.exit_code);
    }
    return exit_code;
}

}  // namespace

int run_command(const std::vector<std::string>& args, std::FILE* out, std::FILE* err)
{
    // The runs' diagnostics reach the user through their ports' sinks (-v);
    // nothing else of the device side is shown.
    devlog::set_sink([](const std::string&) {});

    const ParsedCommandLine parsed = parse_command_line(args);
    if (!parsed.command_line) {
        print(err, "orvanta-flash: " + parsed.error + "\n" + usage_line() + "\nTry 'orvanta-flash --help' for more.\n");
        return kExitUsage;
    }
    const CommandLine& line = *parsed.command_line;
    if (line.help) {
        print(out, help_text());
        return kExitWritten;
    }
    if (line.version) {
        print(out, std::string("orvanta-flash ") + ORVANTA_VERSION + "\n");
        return kExitWritten;
    }

    const ImageSet set = check_images(planned_images(line));
    if (!set.error.empty()) {
        print(err, "orvanta-flash: " + set.error + "\n");
        return set.exit_code;
    }
    return flash(line, set, out, err);
}

}  // namespace cli
