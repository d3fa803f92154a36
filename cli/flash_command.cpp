#include "flash_command.h"

#include <algorithm>

#include "backup.h"
#include "command_line.h"
#include "flash_params.h"
#include "flash_run.h"
#include "image_set.h"
#include "monitor.h"
#include "port_runs.h"
#include "run_report.h"
#include "terminal.h"
#include "text_format.h"

namespace cli {
namespace {

// A user's name for a chip: "an ESP32".
std::string a_chip(const loader::Chip& chip)
{
    return std::string("an ") + chip.name;
}

// What the module found is to receive, or a refusal before anything is erased:
// a chip of another family than the one named; with --family auto, a chip whose
// ROM cannot do what was asked, or whose plan's files are unusable.
RunOutcome plan_for(
    ModuleSession& session, const loader::Chip& chip, const CommandLine& line, WritePlan& plan, ImageSet& set)
{
    const loader::Chip* expected = expected_chip(line);
    const std::optional<FirmwareFamily> found = family_for_chip(chip);
    const std::optional<FirmwareFamily> family = line.auto_family ? found : line.family;
    if (expected != nullptr && expected != &chip) {
        const std::string suggestion = found ? std::string(" (use --family ") + family_name(*found) + ")" : "";
        return session.refuse(
            RunOutcome::NotConnected, "the module is " + a_chip(chip) + ", not " + a_chip(*expected) + suggestion);
    }
    if (!family) {
        return session.refuse(RunOutcome::NotConnected, "the module is " + a_chip(chip) + ", which no family flashes");
    }
    if (line.auto_family) {
        if (line.verify && !chip.rom.flash_md5) {
            return session.refuse(RunOutcome::NotConnected,
                "the module is " + a_chip(chip)
                    + ", whose ROM cannot hash its flash (--verify needs an ESP32 or a later chip)");
        }
        if (line.compress.value_or(false) && !chip.rom.compressed_write) {
            return session.refuse(RunOutcome::NotConnected,
                "the module is " + a_chip(chip)
                    + ", whose ROM takes no compressed data (--compress needs an ESP32 or a later chip)");
        }
        CommandLine resolved = line;
        resolved.family = *family;
        set = check_images(planned_images(resolved), chip, line.flash_size);
        if (!set.error.empty()) {
            return session.refuse(
                set.exit_code == kExitFileUnreadable ? RunOutcome::FileUnreadable : RunOutcome::NotConnected,
                "the module is " + a_chip(chip) + ", and " + set.error);
        }
    }
    if (session.secure_download() && (line.verify || line.compress.value_or(false))) {
        return session.refuse(RunOutcome::NotConnected,
            "the module is " + a_chip(chip) + " in secure download mode, whose ROM "
                + (line.verify ? "cannot hash its flash (--verify)" : "takes no compressed data (--compress)"));
    }
    const std::string foreign = built_for_another_chip(set, chip);
    if (!foreign.empty()) {
        return session.refuse(RunOutcome::NotConnected, "the module is " + a_chip(chip) + ", but " + foreign);
    }
    FlashParameters parameters(chip);
    parameters.set_flash_size(line.flash_size);
    parameters.set_flash_mode(line.flash_mode);
    plan.image_header = parameters.image_header;
    plan.erase_size = line.erase ? flash_size_bytes(chip, line.flash_size) : 0;
    plan.skip_unchanged = line.skip_unchanged;
    plan.keep_headers = !line.restore.empty();
    plan.images.clear();
    for (const ImageFile& image : set.images) {
        plan.images.push_back(image.step);
    }
    return RunOutcome::Succeeded;
}

// The module's MAC address for its record. A ROM in secure download mode
// refuses the eFuse reads: the unit is flashed all the same, its record saying
// why it has no MAC.
RunOutcome read_mac(ModuleSession& session, UnitRecord& record)
{
    record.mac_unreadable = session.efuses_unreadable();
    return record.mac_unreadable.empty() ? session.read_mac(record.mac) : RunOutcome::Succeeded;
}

// Connects, identifies the chip (with --report, its MAC address too, read
// before anything is written), plans and writes: the outcome of all but
// leaving.
RunOutcome flash_module(ModuleSession& session, PortObserver& observer, Reporter& reporter, size_t index,
    const CommandLine& line, ImageSet set, UnitRecord& record)
{
    const loader::Chip* chip = nullptr;
    RunOutcome outcome = connect_and_identify(session, line.baud, chip);
    if (outcome == RunOutcome::Succeeded && !line.report.empty()) {
        outcome = read_mac(session, record);
    }
    if (outcome != RunOutcome::Succeeded) {
        return outcome;
    }
    WritePlan plan;
    outcome = plan_for(session, *chip, line, plan, set);
    if (outcome != RunOutcome::Succeeded) {
        return outcome;
    }
    if (line.auto_family) {
        reporter.set_images(index, image_infos(set));
    }
    observer.set_verifying(line.verify && chip->rom.flash_md5);
    reporter.connected(index, plan.erase_size != 0,
        chip->name + std::string(session.secure_download() ? " (secure download mode)" : ""));
    if (!line.backup.empty()) {
        outcome = back_up(session, observer, reporter, index, line, *chip, plan, set);
        if (outcome != RunOutcome::Succeeded) {
            return outcome;
        }
    }
    return session.write(plan);
}

}  // namespace

std::vector<ImageInfo> image_infos(const ImageSet& set)
{
    std::vector<ImageInfo> infos;
    for (const ImageFile& image : set.images) {
        infos.push_back({ image.step.file, image.step.address, image.size });
    }
    return infos;
}

loader::TargetOptions flash_target(const CommandLine& line)
{
    loader::TargetOptions target = unknown_chip_target(line);
    target.compress = line.compress.value_or(true);
    target.verify = line.verify;
    return target;
}

ModuleJob flash_job(
    const CommandLine& line, const ImageSet& set, UnitLog& log, const std::function<void(const UnitRecord&)>& ended)
{
    return
        [&line, &set, &log, ended](ModuleSession& session, PortObserver& observer, Reporter& reporter, size_t index) {
            UnitRecord record(reporter.ports()[index].port);
            const RunOutcome outcome = flash_module(session, observer, reporter, index, line, set, record);
            record.chip = session.identified() != nullptr ? session.identified()->name : "";
            record.images = session.images();
            record.finish(exit_code_of(outcome), describe(outcome, session.failure()));
            log.record(record);
            if (ended) {
                ended(record);
            }
            return outcome;
        };
}

int flash_ports(const CommandLine& line, const ImageSet& set, UnitLog& log, std::FILE* out, std::FILE* err)
{
    std::vector<PortProgress> ports;
    for (const std::string& name : line.ports) {
        PortProgress port;
        port.port = name;
        port.images = image_infos(set);
        ports.push_back(port);
    }
    int exit_code = run_on_ports(
        line, flash_target(line), std::move(ports), flash_job(line, set, log), progress_view(line, out), out, err);
    if (log.failed()) {
        write_text(err, "orvanta-flash: " + log.error() + "\n");
        exit_code = std::max<int>(exit_code, kExitReportFailed);
    }
    if (exit_code != kExitWritten || !line.monitor) {
        return exit_code;
    }
    return monitor_ports(line, out, err);
}

}  // namespace cli
