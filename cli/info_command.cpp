#include "info_command.h"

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
    std::string mac_unreadable;  // why there is no MAC, where the ROM cannot read it
};

std::string info_text(const std::string& port, const ModuleInfo& info, const std::string& flash_size)
{
    const std::string mac = info.mac_unreadable.empty() ? info.mac : "unknown (" + info.mac_unreadable + ")";
    return port + ": " + info.chip + (info.revision.empty() ? "" : ", revision " + info.revision) + ", MAC " + mac
        + ", flash " + flash_size + " (as given)\n";
}

std::string info_json(const std::string& port, const ModuleInfo& info, const std::string& flash_size)
{
    return "{\"port\":" + json_string(port) + ",\"event\":\"info\",\"chip\":" + json_string(info.chip)
        + ",\"revision\":" + (info.revision.empty() ? "null" : json_string(info.revision))
        + (info.mac_unreadable.empty() ? ",\"mac\":" + json_string(info.mac)
                                       : ",\"mac\":null,\"mac_unreadable\":" + json_string(info.mac_unreadable))
        + ",\"flash_size\":" + json_string(flash_size) + ",\"flash_size_source\":\"given\"}\n";
}

// info shows no progress: each module's facts are its line. With --json a port
// that failed is one failure object; every failure, with its hint, is told on
// err at the end as for every command.
class InfoView final : public RunView {
public:
    InfoView(std::FILE* out, bool json)
        : out_(out)
        , json_(json)
    {
    }

    void show(const std::vector<PortProgress>& ports, size_t index, Event event, const std::string&) override
    {
        const PortProgress& port = ports[index];
        if (json_ && event == Event::Finished && port.exit_code != kExitWritten) {
            write_text(out_, json_failure(port.port, port.step, port.reason, port.exit_code));
        }
    }
    void close(const std::vector<PortProgress>&) override { }

private:
    std::FILE* out_;
    bool json_;
};

RunOutcome read_info(ModuleSession& session, Reporter& reporter, size_t index, uint32_t baud, ModuleInfo& info)
{
    const loader::Chip* chip = nullptr;
    RunOutcome outcome = connect_and_identify(session, baud, chip);
    if (outcome == RunOutcome::Succeeded) {
        info.chip = chip->name;
        reporter.connected(index, false, info.chip);
        info.mac_unreadable = session.efuses_unreadable();
    }
    if (outcome == RunOutcome::Succeeded && info.mac_unreadable.empty()) {
        outcome = session.read_revision(info.revision);
        if (outcome == RunOutcome::Succeeded) {
            outcome = session.read_mac(info.mac);
        }
    }
    return outcome;
}

}  // namespace

int run_info(const CommandLine& line, std::FILE* out, std::FILE* err)
{
    std::vector<PortProgress> ports(line.ports.size());
    for (size_t i = 0; i < ports.size(); ++i) {
        ports[i].port = line.ports[i];
    }
    return run_on_ports(
        line, unknown_chip_target(line), std::move(ports),
        [&line, out](ModuleSession& session, PortObserver&, Reporter& reporter, size_t index) {
            ModuleInfo info;
            const RunOutcome outcome = read_info(session, reporter, index, line.baud, info);
            if (outcome == RunOutcome::Succeeded) {
                const std::string& name = line.ports[index];
                write_text(
                    out, line.json ? info_json(name, info, line.flash_size) : info_text(name, info, line.flash_size));
            }
            return outcome;
        },
        std::make_unique<InfoView>(out, line.json), out, err);
}

}  // namespace cli
