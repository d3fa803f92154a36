#include "info_command.h"

#include <algorithm>

#include "port_opening.h"
#include "port_runs.h"
#include "terminal.h"
#include "text_format.h"

namespace cli {
namespace {

// The ROM reads no flash ID, so the size is the one the user gave.
struct ModuleInfo {
    std::string chip;
    std::string revision;  // empty where the ROM shows none
    std::string mac;
};

struct NullObserver final : RunObserver {
    void sendst(int) override { }
    void sendmsg(const std::string&) override { }
};

RunOutcome read_info(ModuleSession& session, uint32_t baud, ModuleInfo& info)
{
    const loader::Chip* chip = nullptr;
    RunOutcome outcome = connect_and_identify(session, baud, chip);
    if (outcome == RunOutcome::Written) {
        info.chip = chip->name;
        outcome = session.read_revision(info.revision);
    }
    if (outcome == RunOutcome::Written) {
        outcome = session.read_mac(info.mac);
    }
    return outcome;
}

std::string info_text(const std::string& port, const ModuleInfo& info, const std::string& flash_size)
{
    return port + ": " + info.chip + (info.revision.empty() ? "" : ", revision " + info.revision) + ", MAC " + info.mac
        + ", flash " + flash_size + " (as given)\n";
}

std::string info_json(const std::string& port, const ModuleInfo& info, const std::string& flash_size)
{
    return "{\"port\":" + json_string(port) + ",\"event\":\"info\",\"chip\":" + json_string(info.chip)
        + ",\"revision\":" + (info.revision.empty() ? "null" : json_string(info.revision)) + ",\"mac\":"
        + json_string(info.mac) + ",\"flash_size\":" + json_string(flash_size) + ",\"flash_size_source\":\"given\"}\n";
}

}  // namespace

int run_info(const CommandLine& line, std::FILE* out, std::FILE* err)
{
    OpenedPorts opened = open_ports(line.ports, line.baud, opening_rate(expected_chip(line), line.baud));
    if (!opened.reason.empty()) {
        return refuse(
            { opened.reason, kExitPortNotOpened, "opening the port", opened.failed_port }, line.json, out, err);
    }
    int exit_code = kExitWritten;
    for (size_t i = 0; i < line.ports.size(); ++i) {
        const std::string& name = line.ports[i];
        serial::SerialPort& port = *opened.ports[i];
        NullObserver observer;
        loader::StopRequest stop;
        ModuleSession session(port, observer, stop, unknown_chip_target(line));
        ModuleInfo info;
        const RunOutcome outcome = session.leave(read_info(session, line.baud, info));
        if (outcome == RunOutcome::Written) {
            write_text(
                out, line.json ? info_json(name, info, line.flash_size) : info_text(name, info, line.flash_size));
            continue;
        }
        const int code = exit_code_of(outcome);
        exit_code = std::max(exit_code, code);
        refuse({ describe(outcome, session.failure()), code, "reading the module", name }, line.json, out, err);
    }
    return exit_code;
}

}  // namespace cli
