/*
 * Lists the serial ports once and writes them as JSON or a table; an empty list still returns
 * kExitWritten.
 */
#include "ports_command.h"

#include "port_list.h"
#include "port_table.h"
#include "run_report.h"
#include "terminal.h"

namespace cli {

int run_ports(const CommandLine& line, std::FILE* out, std::FILE* /*err*/)
{
    const std::vector<serial::PortInfo> ports = serial::list_serial_ports();
    write_text(out, line.json ? ports_json(ports) : ports_table(ports));
    return kExitWritten;
}

}  // namespace cli
