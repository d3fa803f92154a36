/*
 * Turns the program's arguments into one finished run and its exit code. run_command parses them,
 * answers help and version itself, settles which port to use and then calls the function held in
 * the command's row of a static table. That same table records which options a command takes and
 * whether it needs a module, so dispatch, option checks and port choice read from one place.
 * Writing images is the one command implemented here: it settles its files, folder and report
 * before handing over to the port runs.
 */
#include "commands.h"

#include <algorithm>

#include "backup.h"
#include "erase_command.h"
#include "flash_command.h"
#include "info_command.h"
#include "interrupt.h"
#include "log.h"
#include "monitor.h"
#include "port_choice.h"
#include "port_runs.h"
#include "ports_command.h"
#include "read_command.h"
#include "staged_file.h"
#include "station.h"
#include "terminal.h"

#ifndef ORVANTA_VERSION
#error "ORVANTA_VERSION is set by the build"
#endif

namespace cli {
namespace {

// The images checked and the report opened before any port is touched; then
// the ports given, or with --watch those that appear.
int write_images(const CommandLine& given, std::FILE* out, std::FILE* err)
{
    // A working copy, since a restore has to settle the images before planned_images reads the
    // line.
    CommandLine line = given;
    if (!line.restore.empty()) {
        int exit_code = kExitWritten;
        const std::string error = restore_from_manifest(line, exit_code);
        if (!error.empty()) {
            return refuse({ error, exit_code, "reading the backup", {} }, line.json, out, err);
        }
    }
    // Checked up front so that a missing folder ends the run with exit code 8 while the modules
    // are still untouched.
    if (!line.backup.empty() && !StagedFile::is_folder(line.backup)) {
        return refuse({ "the backup folder " + line.backup + " is not there", kExitFileUnwritable,
                          "checking the backup folder", {} },
            line.json, out, err);
    }
    // Comes before the report is opened, so a refused image set leaves the report file alone.
    const ImageSet set = check_images(planned_images(line), family_chip(line.family), line.flash_size);
    if (!set.error.empty()) {
        return refuse({ set.error, set.exit_code, "checking the images", {} }, line.json, out, err);
    }
    // Stays unopened without --report, and is handed on either way. It lives in this frame, so it
    // outlasts the run below.
    UnitLog log;
    if (!line.report.empty()) {
        const std::string error = log.open(line.report);
        if (!error.empty()) {
            return refuse({ error, kExitReportFailed, "opening the report", {} }, line.json, out, err);
        }
    }
    return line.watch ? run_station(line, set, log, out, err) : flash_ports(line, set, log, out, err);
}

}  // namespace

const std::vector<Command>& commands()
{
    // Built on the first call and kept until the program ends, so references to its rows stay
    // valid. Flash has an empty word because it is what runs when no command word is given. The
    // final flag of a row makes run_command find a port when none was named; only ports leaves it
    // false.
    static const std::vector<Command> table {
        { Subcommand::Flash, "", write_images,
            { "--port", "--baud", "--family", "--before", "--after", "--flash-size", "--flash-mode", "--erase",
                "--verify", "--compress", "--no-compress", "--skip-unchanged", "--report", "--backup", "--restore",
                "--watch", "--monitor", "--monitor-baud", "--monitor-time", "--json", "--verbose", "--help",
                "--version", "--" },
            { "FILE", "|", "ADDR:FILE", "...", "|", "--restore", "MANIFEST" }, true },
        { Subcommand::Ports, "ports", run_ports, { "--json", "--help" }, {}, false },
        { Subcommand::Info, "info", run_info,
            { "--port", "--baud", "--family", "--before", "--after", "--flash-size", "--json", "--verbose", "--help" },
            {}, true },
        { Subcommand::Erase, "erase", run_erase,
            { "--port", "--baud", "--family", "--before", "--after", "--flash-size", "--json", "--verbose", "--help",
                "--" },
            { "[ADDR:SIZE ...]" }, true },
        { Subcommand::Read, "read", run_read,
            { "--port", "--baud", "--family", "--before", "--after", "--flash-size", "--json", "--verbose", "--help",
                "--" },
            { "ADDR:SIZE", "FILE", "...", "|", "FILE" }, true },
        { Subcommand::Monitor, "monitor", monitor_ports,
            { "--port", "--family", "--monitor-baud", "--monitor-time", "--json", "--help" }, {}, true },
    };
    return table;
}

const Command& command_of(Subcommand command)
{
    // The result of the search is dereferenced unchecked, so each Subcommand must have a row: a
    // new enumerator needs one in the table too.
    const std::vector<Command>& table = commands();
    return *std::find_if(table.begin(), table.end(), [command](const Command& row) { return row.command == command; });
}

// Matches the whole long name, dashes included: "--port" is found for info but not for ports,
// whose row lists just --json and --help. The bare "--" counts as an option here as well.
bool takes_option(const Command& command, const std::string& long_name)
{
    return std::find(command.options.begin(), command.options.end(), long_name) != command.options.end();
}

int run_command(const std::vector<std::string>& args, std::FILE* out, std::FILE* err)
{
    // The runs' diagnostics reach the user through their ports' sinks (-v);
    // nothing else of the device side is shown.
    devlog::set_sink([](const std::string&) {});

    // From the start: even a usage message may meet a closed pipe.
    catch_interrupts();
    const ParsedCommandLine parsed = parse_command_line(args);
    if (!parsed.command_line) {
        // There is no command line to consult at this point, so the output form and the usage line
        // come from the fields the parser fills even on failure.
        return refuse({ parsed.error, kExitUsage, "checking the arguments", {},
                          usage_line(parsed.command) + "\nTry 'orvanta-flash --help' for more.\n" },
            parsed.json, out, err);
    }
    CommandLine line = *parsed.command_line;
    // Help and version return before a port is looked for, so they work with no module attached;
    // given both, help wins.
    if (line.help) {
        write_text(out, help_text());
        return kExitWritten;
    }
    if (line.version) {
        write_text(out, std::string("orvanta-flash ") + ORVANTA_VERSION + "\n");
        return kExitWritten;
    }
    const Command& command = command_of(line.command);
    // With --watch an empty port list is left as it is, because the ports are taken as they
    // appear.
    if (command.speaks_to_modules && line.ports.empty() && !line.watch) {
        const PortChoice choice = choose_port(serial::list_serial_ports());
        if (choice.port.empty()) {
            return refuse({ choice.message, kExitUsage, "choosing the port", {}, choice.listing }, line.json, out, err);
        }
        // Goes to err, keeping out for the command's own output, such as its JSON.
        write_text(err, "orvanta-flash: " + choice.message + "\n");
        line.ports.push_back(choice.port);
    }
    // Rates between and above the usual ones reach the port and the module as asked.
    serial::SerialPort::accept_any_rate_up_to(kHighestRate);
    return command.run(line, out, err);
}

}  // namespace cli
