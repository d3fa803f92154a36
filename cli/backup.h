// --backup DIR: before a plan erases anything on a module, each region it will
// erase is read into DIR, one file per module and region named by the
// module's MAC, with a manifest that puts them back (--restore).
#pragma once

#include <cstddef>

#include "command_line.h"
#include "flash_run.h"
#include "image_set.h"
#include "port_observer.h"
#include "run_report.h"

namespace cli {

// Reads what plan will erase on chip into line.backup, every file complete,
// checked against the ROM's MD5 and on the disk before it returns; any failure
// is the module's outcome, and nothing on it has changed. With
// --skip-unchanged, an image the flash holds already is left out.
RunOutcome back_up(ModuleSession& session, PortObserver& observer, Reporter& reporter, size_t index,
    const CommandLine& line, const loader::Chip& chip, const WritePlan& plan, const ImageSet& set);

// --restore: line with the manifest's regions as its ADDR:FILE images (each
// file beside the manifest, checked against the size and MD5 the manifest
// gives) and verified; the error and its exit code, or empty.
std::string restore_from_manifest(CommandLine& line, int& exit_code);

}  // namespace cli
