#include "backup.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "erase_plan.h"
#include "file_sink.h"
#include "firmware_family.h"
#include "manifest.h"
#include "staged_file.h"
#include "text_format.h"
#include "unit_record.h"

namespace cli {
namespace {

using loader::kFlashSectorSize;
// A folder holding backups of the module already gets the next one under the
// same name with -2, -3 ... up to this.
constexpr int kMostBackupsOfAName = 1000;
// A backup file is hashed in pieces of this size.
constexpr size_t kDigestChunk = 64 * 1024;

struct Region {
    uint32_t address;
    uint32_t size;
};

// Each image's sectors (the ROMs erase whole sectors), or with --erase the
// whole flash; an image its flash holds already is not erased with
// --skip-unchanged, and so not read.
RunOutcome regions_erased(
    ModuleSession& session, const WritePlan& plan, const ImageSet& set, std::vector<Region>& regions)
{
    if (plan.erase_size != 0) {
        regions.push_back({ plan.erase_address, plan.erase_size });
        return RunOutcome::Succeeded;
    }
    for (const ImageFile& image : set.images) {
        bool holds = false;
        const RunOutcome outcome = plan.skip_unchanged ? session.holds_image(image.step, holds) : RunOutcome::Succeeded;
        if (outcome != RunOutcome::Succeeded) {
            return outcome;
        }
        const uint32_t start = image.step.address / kFlashSectorSize * kFlashSectorSize;
        const auto end = static_cast<uint32_t>(
            (image.step.address + image.size + kFlashSectorSize - 1) / kFlashSectorSize * kFlashSectorSize);
        if (!holds) {
            regions.push_back({ start, end - start });
        }
    }
    return RunOutcome::Succeeded;
}

// "24:6f:28:9a:bc:de" as a file name takes it: "24-6f-28-9a-bc-de".
std::string file_stem(std::string mac)
{
    for (char& c : mac) {
        c = c == ':' ? '-' : c;
    }
    return mac;
}

// dir/name + suffix, or with -2, -3 ... the first such name not taken.
std::string free_name(const std::string& dir, const std::string& name, const std::string& suffix)
{
    for (int copy = 1; copy < kMostBackupsOfAName; ++copy) {
        const std::string path = dir + "/" + name + (copy == 1 ? "" : "-" + std::to_string(copy)) + suffix;
        if (!StagedFile::exists(path) && !StagedFile::exists(path + StagedFile::kStagedSuffix)) {
            return path;
        }
    }
    return dir + "/" + name + suffix;
}

std::string base_name(const std::string& path)
{
    return path.substr(path.find_last_of("/\\") + 1);
}

// The command line that puts the backup back onto the module on this port.
std::string restore_command(
    const CommandLine& line, const std::string& port, const loader::Chip& chip, const std::string& manifest_path)
{
    const std::optional<FirmwareFamily> family = family_for_chip(chip);
    return "orvanta-flash --port " + port + " --family " + (family ? family_name(*family) : chip.id) + " --flash-size "
        + line.flash_size + " --restore " + manifest_path;
}

RunOutcome write_manifest(ModuleSession& session, const Manifest& manifest, const std::string& path)
{
    StagedFile file;
    std::string error = file.open(path);
    const std::string text = manifest_text(manifest);
    if (error.empty()) {
        error = file.write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
    if (error.empty()) {
        error = file.commit(Existing::Keep);
    }
    return error.empty() ? RunOutcome::Succeeded
                         : session.refuse(RunOutcome::FileUnwritable, "cannot write the backup " + path + ": " + error);
}

// The MD5 and size of a file's bytes: the error, or empty.
std::string file_digest(const std::string& path, std::string& md5, uint64_t& size)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::strerror(errno);
    }
    loader::Md5 digest;
    std::array<char, kDigestChunk> chunk {};
    size = 0;
    while (file.read(chunk.data(), chunk.size()) || file.gcount() > 0) {
        digest.update(reinterpret_cast<const uint8_t*>(chunk.data()), static_cast<size_t>(file.gcount()));
        size += static_cast<uint64_t>(file.gcount());
    }
    if (file.bad()) {
        return "cannot read it";
    }
    md5 = digest.hex_digest();
    return {};
}

std::string folder_of(const std::string& path)
{
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

std::string restore_from_manifest(CommandLine& line, int& exit_code)
{
    exit_code = kExitFileUnreadable;
    std::ifstream file(line.restore, std::ios::binary);
    if (!file) {
        return "cannot read the manifest " + line.restore + ": " + std::strerror(errno);
    }
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    Manifest manifest;
    const std::string error = parse_manifest(text, manifest);
    if (!error.empty()) {
        return "the manifest " + line.restore + " is not one: " + error;
    }
    if (!line.auto_family && manifest.family != family_name(line.family)) {
        exit_code = kExitUsage;
        return "the backup " + line.restore + " is of an " + manifest.chip + " (--family " + manifest.family + ")";
    }
    const std::string folder = folder_of(line.restore);
    for (const BackedUpRegion& region : manifest.regions) {
        const std::string path = folder + "/" + region.file;
        std::string md5;
        uint64_t size = 0;
        const std::string unreadable = file_digest(path, md5, size);
        if (!unreadable.empty()) {
            return "backup file " + path + ": " + unreadable;
        }
        if (size != region.size || md5 != region.md5) {
            return "backup file " + path + " is not what the manifest says: " + std::to_string(size) + " bytes of MD5 "
                + md5 + ", not " + std::to_string(region.size) + " of " + region.md5;
        }
        line.images.push_back({ region.address, path });
    }
    line.verify = true;
    exit_code = kExitWritten;
    return {};
}

RunOutcome back_up(ModuleSession& session, PortObserver& observer, Reporter& reporter, size_t index,
    const CommandLine& line, const loader::Chip& chip, const WritePlan& plan, const ImageSet& set)
{
    const std::string unreadable = session.flash_unreadable();
    if (!unreadable.empty()) {
        return session.refuse(RunOutcome::ReadFailed, unreadable + " (--backup)");
    }
    std::vector<Region> regions;
    RunOutcome outcome = regions_erased(session, plan, set, regions);
    if (outcome != RunOutcome::Succeeded || regions.empty()) {
        return outcome;
    }
    Manifest manifest;
    manifest.time = iso_utc(std::chrono::system_clock::now());
    manifest.chip = chip.name;
    manifest.flash_size = line.flash_size;
    const std::optional<FirmwareFamily> family = family_for_chip(chip);
    manifest.family = family ? family_name(*family) : chip.id;
    outcome = session.read_mac(manifest.mac);
    if (outcome != RunOutcome::Succeeded) {
        return outcome;
    }
    const std::string stem = file_stem(manifest.mac);

    // The reads show before the images, as regions of their own.
    std::vector<ImageInfo> infos;
    std::vector<std::string> paths;
    for (const Region& region : regions) {
        paths.push_back(
            free_name(line.backup, stem + "_" + hex(region.address) + "_" + hex(region.address + region.size), ".bin"));
        infos.push_back({ paths.back(), region.address, region.size, false, RegionWork::Read });
    }
    const std::vector<ImageInfo> images = reporter.ports()[index].images;
    infos.insert(infos.end(), images.begin(), images.end());
    reporter.set_images(index, infos);

    for (size_t i = 0; i < regions.size(); ++i) {
        observer.image_started(i, {});
        StagedFile file;
        std::string error = file.open(paths[i]);
        FileSink sink(file);
        outcome = error.empty() ? session.read(regions[i].address, regions[i].size, sink) : RunOutcome::FileUnwritable;
        error = error.empty() ? sink.error() : error;
        if (error.empty() && outcome == RunOutcome::Succeeded) {
            error = file.commit(Existing::Keep);
        }
        if (!error.empty()) {
            return session.refuse(RunOutcome::FileUnwritable, "cannot write the backup " + paths[i] + ": " + error);
        }
        if (outcome != RunOutcome::Succeeded) {
            return outcome;
        }
        reporter.image_done(index, i, true);
        manifest.regions.push_back({ regions[i].address, regions[i].size, sink.md5(), base_name(paths[i]) });
    }
    observer.set_first_image(regions.size());
    const std::string manifest_path = free_name(line.backup, stem, ".manifest");
    std::error_code unknown;
    const std::filesystem::path absolute = std::filesystem::absolute(manifest_path, unknown);
    manifest.restore = restore_command(
        line, reporter.ports()[index].port, chip, unknown ? manifest_path : absolute.lexically_normal().string());
    return write_manifest(session, manifest, manifest_path);
}

}  // namespace cli
