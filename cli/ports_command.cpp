#include "ports_command.h"

#include "port_list.h"
#include "port_table.h"
#include "run_report.h"
#include "terminal.h"

namespace cli {
namespace {

constexpr const char* kPortsUsage = "usage: orvanta-flash ports [--json]\n";

}  // namespace

int run_ports_command(const std::vector<std::string>& args, std::FILE* out, std::FILE* err)
{
    bool json = false;
    for (const std::string& arg : args) {
        if (arg == "--json") {
            json = true;
        } else if (arg == "--help" || arg == "-h") {
            write_text(out,
                std::string(kPortsUsage)
                    + "\nLists the serial ports: the adapter behind each (from its USB IDs), its\n"
                      "VID:PID and serial number, and whether it can be opened now (free, denied,\n"
                      "busy), with what helps when not. --json prints a JSON array instead.\n");
            return kExitWritten;
        } else {
            write_text(err, "orvanta-flash: ports: unknown argument '" + arg + "'\n" + kPortsUsage);
            return kExitUsage;
        }
    }
    const std::vector<serial::PortInfo> ports = serial::list_serial_ports();
    write_text(out, json ? ports_json(ports) : ports_table(ports));
    return kExitWritten;
}

}  // namespace cli
