#include "erase_command.h"

#include <algorithm>

#include "flash_params.h"
#include "interrupt.h"
#include "port_runs.h"

namespace cli {
namespace {

// A ROM has no erase command: each FLASH_BEGIN erases a piece of at most this
// much, never across a 64 KiB boundary, so that progress shows between them.
constexpr uint32_t kErasePiece = 64 * 1024;

std::vector<ImageInfo> regions_of(const CommandLine& line)
{
    std::vector<EraseRegion> regions = line.regions;
    if (regions.empty()) {
        regions.push_back({ 0, flash_size_bytes(family_chip(line.family), line.flash_size) });
    }
    std::vector<ImageInfo> infos;
    for (const EraseRegion& region : regions) {
        ImageInfo info;
        info.address = region.address;
        info.size = region.size;
        info.work = RegionWork::Erase;
        infos.push_back(info);
    }
    return infos;
}

RunOutcome erase_region(ModuleSession& session, Reporter& reporter, size_t index, size_t image, const ImageInfo& info)
{
    reporter.image_started(index, image);
    const uint64_t end = info.address + info.size;
    for (uint64_t at = info.address; at < end;) {
        if (interrupted()) {
            return RunOutcome::Stopped;
        }
        const uint64_t piece_end = std::min<uint64_t>(end, (at / kErasePiece + 1) * kErasePiece);
        WritePlan plan;
        plan.erase_address = static_cast<uint32_t>(at);
        plan.erase_size = static_cast<uint32_t>(piece_end - at);
        const RunOutcome outcome = session.write(plan);
        if (outcome != RunOutcome::Succeeded) {
            return outcome;
        }
        at = piece_end;
        reporter.image_progress(index, image, at - info.address);
    }
    reporter.image_done(index, image, false);
    return RunOutcome::Succeeded;
}

}  // namespace

int run_erase(const CommandLine& line, std::FILE* out, std::FILE* err)
{
    const std::vector<ImageInfo> regions = regions_of(line);
    std::vector<PortProgress> ports;
    for (const std::string& name : line.ports) {
        PortProgress port;
        port.port = name;
        port.images = regions;
        ports.push_back(port);
    }
    return run_on_ports(
        line, unknown_chip_target(line), std::move(ports),
        [&regions, &line](ModuleSession& session, PortObserver&, Reporter& reporter, size_t index) {
            const loader::Chip* chip = nullptr;
            RunOutcome outcome = connect_and_identify(session, line.baud, chip);
            if (outcome != RunOutcome::Succeeded) {
                return outcome;
            }
            reporter.connected(index, false, chip->name);
            for (size_t i = 0; i < regions.size() && outcome == RunOutcome::Succeeded; ++i) {
                outcome = erase_region(session, reporter, index, i, regions[i]);
            }
            return outcome;
        },
        progress_view(line, out), out, err);
}

}  // namespace cli
