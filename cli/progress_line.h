// One port's progress line on a terminal, fitted to the terminal's width so a
// redraw always lands in place: a long port name is shortened from the left,
// and the bar, the byte counts and the rate give way before the status does.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "run_report.h"

namespace cli {

// Columns assumed when the terminal does not say.
constexpr size_t kDefaultTerminalColumns = 80;

// The columns of the port names' column: the longest name, shortened on a
// narrow terminal.
size_t port_columns(const std::vector<PortProgress>& ports, size_t terminal_columns);

// The line, at most terminal_columns - 1 columns wide (a full-width line makes
// some terminals wrap at once).
std::string progress_line(
    const PortProgress& port, size_t port_columns, size_t terminal_columns, Clock::time_point now);

}  // namespace cli
