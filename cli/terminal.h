// The output stream: whether it is a terminal that can redraw progress bars in
// place, how wide that terminal is, and writes that survive a closed reader.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace cli {

// true for a terminal that takes ANSI cursor movement (switched on where the
// console needs it, as Windows 10's does); false for files, pipes and old consoles.
bool prepare_terminal(std::FILE* out);

// Columns of the terminal out writes to, asked anew each time (the user may
// resize it); 0 when out is no terminal or does not say.
size_t terminal_columns(std::FILE* out);

// Writes and flushes text. A reader that has gone away (a pipe closed by
// `head`) stops the runs as Ctrl+C does; the process never dies of it.
void write_text(std::FILE* out, const std::string& text);

}  // namespace cli
