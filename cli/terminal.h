// Whether the output is a terminal that can redraw progress bars in place.
#pragma once

#include <cstdio>

namespace cli {

// true for a terminal that takes ANSI cursor movement (switched on where the
// console needs it, as Windows 10's does); false for files, pipes and old consoles.
bool prepare_terminal(std::FILE* out);

}  // namespace cli
