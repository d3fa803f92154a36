/*
 * Copies regions of a module's flash into files. run_read stages every output file first, then
 * gives run_on_ports a callback that connects, identifies the chip and reads the regions in order,
 * stopping at the first that does not succeed. read_region streams one region into its staged file
 * and commits it only after the session reports success, so a failed read leaves the final name
 * untouched.
 */
#include "read_command.h"

#include <memory>

#include "file_sink.h"
#include "port_runs.h"
#include "staged_file.h"

namespace cli {
namespace {

// Keeps the order of line.reads: run_read uses one index for the region, its target and its staged
// file.
std::vector<ImageInfo> regions_of(const CommandLine& line)
{
    std::vector<ImageInfo> infos;
    for (const ReadTarget& read : line.reads) {
        ImageInfo info;
        info.file = read.file;
        info.address = read.address;
        info.size = read.size;
        info.work = RegionWork::Read;
        infos.push_back(info);
    }
    return infos;
}

RunOutcome read_region(ModuleSession& session, PortObserver& observer, Reporter& reporter, size_t index, size_t region,
    const ReadTarget& read, StagedFile& file)
{
    observer.image_started(region, {});
    FileSink sink(file);
    const RunOutcome outcome = session.read(read.address, read.size, sink);
    // Checked before the outcome, so a file that could not be written is reported as such,
    // whatever the read itself returned.
    if (!sink.error().empty()) {
        return session.refuse(RunOutcome::FileUnwritable, "cannot write " + file.staged_path() + ": " + sink.error());
    }
    if (outcome != RunOutcome::Succeeded) {
        return outcome;
    }
    const std::string error = file.commit();
    if (!error.empty()) {
        return session.refuse(RunOutcome::FileUnwritable, "cannot write " + read.file + ": " + error);
    }
    reporter.image_done(index, region, true);
    return RunOutcome::Succeeded;
}

}  // namespace

int run_read(const CommandLine& line, std::FILE* out, std::FILE* err)
{
    // Each file is created before the port is opened: one that cannot be
    // written stops the command before the module is touched.
    std::vector<std::unique_ptr<StagedFile>> files;
    for (const ReadTarget& read : line.reads) {
        files.push_back(std::make_unique<StagedFile>());
        const std::string error = files.back()->open(read.file);
        if (!error.empty()) {
            // Returning destroys files, which removes the staged files already created.
            return refuse({ "cannot write " + read.file + StagedFile::kStagedSuffix + ": " + error, kExitFileUnwritable,
                              "creating the file", {} },
                line.json, out, err);
        }
    }
    PortProgress port;
    port.port = line.ports.front();
    port.images = regions_of(line);
    return run_on_ports(
        line, unknown_chip_target(line), { port },
        [&line, &files](ModuleSession& session, PortObserver& observer, Reporter& reporter, size_t index) {
            const loader::Chip* chip = nullptr;
            RunOutcome outcome = connect_and_identify(session, line.baud, chip);
            if (outcome != RunOutcome::Succeeded) {
                return outcome;
            }
            reporter.connected(index, false, chip->name);
            // Regions committed before a failure keep their files; the staged files of the rest go
            // when files is destroyed.
            for (size_t i = 0; i < line.reads.size() && outcome == RunOutcome::Succeeded; ++i) {
                outcome = read_region(session, observer, reporter, index, i, line.reads[i], *files[i]);
            }
            return outcome;
        },
        progress_view(line, out), out, err);
}

}  // namespace cli
