// Ctrl+C, a polite kill, a closed terminal (SIGHUP) and a closed output pipe
// (SIGPIPE) while ports are being flashed: the handler only notes the request;
// the main thread passes it on to the runs, which stop at the next block and
// put their modules back into the firmware.
#pragma once

namespace cli {

// From here on the first Ctrl+C, SIGTERM or SIGHUP is noted instead of ending
// the process; a second one ends it at once. A broken pipe is noted every time
// and never ends the process: the write that met it fails instead.
void catch_interrupts();
// From here on no Ctrl+C, SIGTERM or SIGHUP ends the process: each is noted,
// so a station stops its runs cleanly however often it is asked.
void keep_catching_interrupts();
// For a stop that no signal announces, as a pipe closed on Windows.
void note_interrupt();
bool interrupted();

}  // namespace cli
