// Ctrl+C (and a polite kill) while ports are being flashed: the handler only
// notes the request; the main thread passes it on to the runs, which stop at the
// next block and put their modules back into the firmware.
#pragma once

namespace cli {

// From here on the first Ctrl+C is noted instead of ending the process; a
// second one ends it at once.
void catch_interrupts();
bool interrupted();

}  // namespace cli
