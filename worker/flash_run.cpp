/*
 * Drives one flashing run over a serial port and records why it ended. ModuleSession wraps the
 * loader in steps that return a RunOutcome, and connect, identify, write and read note the current
 * step in failure_ so that a failure tells where it happened. Loader calls return 0 on success;
 * other results go through failed(), which keeps the details. The session starts with connect and
 * ends with leave, which closes the port. run_flash composes connect, write and leave for a family
 * known beforehand, and listens for a boot symptom in between when the sync went unanswered.
 */
#include "flash_run.h"

#include "connection_diagnosis.h"

#include "efuse.h"
#include "flash_params.h"
#include "loader_timing.h"
#include "log.h"
#include "worker_timing.h"

namespace {

constexpr uint32_t kEraseBlocks = 512;
constexpr uint32_t kEraseBlockSize = 1024;

const char* const kTextPortFailed = "Ошибка открытия порта";
const char* const kTextConnecting = "Подключаемся...";
const char* const kTextErasing = "Очистка...";
const char* const kTextFailed = "Ошибка прошивки";

}  // namespace

std::string describe(RunOutcome outcome, const RunFailure& failure)
{
    using Cause = loader::CommandFailure::Cause;
    if (outcome == RunOutcome::Succeeded) {
        return {};
    }
    if (outcome == RunOutcome::Stopped) {
        return "interrupted";
    }
    // Checked ahead of the command failure because refuse() leaves failure_.command alone; falling
    // through with no cause set would report "no answer from the module" for a module that did
    // answer.
    if (!failure.refusal.empty()) {
        return failure.refusal;
    }
    if (outcome == RunOutcome::PortNotOpened) {
        return "cannot open: " + failure.port_error;
    }
    const loader::CommandFailure& command = failure.command;
    // A module that never answered while connecting is silent, whatever command
    // was the last to go unanswered.
    if (command.cause == Cause::None
        || (command.cause == Cause::NoAnswer && failure.step == RunStep::Connecting && command.detail.empty())) {
        return "no answer from the module";
    }
    return loader::describe(command);
}

// A ROM error or a broken line while connecting does not count as unanswered, and neither does a
// stop, so run_flash skips the extra diagnosis for them.
bool sync_unanswered(RunOutcome outcome, const RunFailure& failure)
{
    using Cause = loader::CommandFailure::Cause;
    return outcome == RunOutcome::NotConnected && failure.step == RunStep::Connecting
        && (failure.command.cause == Cause::None || failure.command.cause == Cause::NoAnswer);
}

// A known chip without a fixed ROM rate is opened at the requested rate. For an unknown chip the
// first fixed rate in the list is taken, which relies on the chips that have one sharing the same
// value.
uint32_t opening_rate(const loader::Chip* expected, uint32_t rate)
{
    if (expected != nullptr) {
        return expected->rom_rate != 0 ? expected->rom_rate : rate;
    }
    for (const loader::Chip* chip : loader::known_chips()) {
        if (chip->rom_rate != 0) {
            return chip->rom_rate;
        }
    }
    return rate;
}

// Port, observer and stop request are held by reference and must outlive the session.
ModuleSession::ModuleSession(serial::SerialPort& port, RunObserver& observer, const loader::StopRequest& stop,
    const loader::TargetOptions& target)
    : port_(port)
    , observer_(observer)
    , stop_(stop)
    , loader_(port, observer, target, stop)
    , verify_(target.verify)
{
}

RunOutcome ModuleSession::failed(RunOutcome outcome)
{
    failure_.command = loader_.last_failure();
    // A stop wins over whatever the interrupted command reported, so a command that failed after
    // the user stopped the run ends as Stopped.
    if (stop_.requested()) {
        return RunOutcome::Stopped;
    }
    // The port's own error replaces the loader's cause, which might otherwise read as a silent
    // module. leave() also relies on LineFailed to avoid sending on a broken line.
    if (!port_.line_error().empty()) {
        failure_.command.cause = loader::CommandFailure::Cause::LineFailed;
        failure_.command.detail = port_.line_error();
    }
    return outcome;
}

RunOutcome ModuleSession::connect(uint32_t rate)
{
    failure_.step = RunStep::Connecting;
    observer_.sendmsg(kTextConnecting);
    port_.sleep_for(worker_timing::kAfterOpenPause);
    if (loader_.connect_target(rate) != 0) {
        return failed(RunOutcome::NotConnected);
    }
    observer_.connected();
    return RunOutcome::Succeeded;
}

// On failure chip may already be set, for instance when the security info named it but the
// register read then went unanswered. Go by the outcome or identified(), which is set at the very
// end.
RunOutcome ModuleSession::identify(const loader::Chip*& chip)
{
    using Cause = loader::CommandFailure::Cause;
    failure_.step = RunStep::Identifying;
    chip = nullptr;
    loader_.start_budget(loader_timing::kSecurityInfoBudget, loader::BudgetScope::BoundsReads);
    // The ESP8266 and ESP32 ROMs refuse it as a command they do not know.
    const bool security_info = loader_.loader_security_info_cmd(chip_id_) == 0;
    // A ROM error still proves that the ROM answered, so identification goes on with the register;
    // silence or a broken line ends it here.
    if (!security_info && loader_.last_failure().cause != Cause::RomError) {
        return failed(RunOutcome::NotConnected);
    }
    if (chip_id_) {
        chip = loader::chip_by_security_id(*chip_id_);
        if (chip == nullptr) {
            devlog::linef("unknown chip id %u", *chip_id_);
            return RunOutcome::NotConnected;
        }
    }
    // Read even when the security info already named the chip, because a refusal here is what
    // reveals secure download mode. It counts as such only if the security info was answered.
    if (loader_.read_register(loader::kChipDetectRegister, detected_value_) != 0) {
        if (!security_info || loader_.last_failure().cause != Cause::RomError) {
            return failed(RunOutcome::NotConnected);
        }
        devlog::line("the ROM refuses register reads: secure download mode");
        secure_download_ = true;
        loader_.send_uncompressed();
        if (chip == nullptr) {
            chip = loader::chip_without_security_id();
        }
    } else if (chip == nullptr) {
        chip = loader::chip_by_detect_value(detected_value_);
        if (chip == nullptr) {
            devlog::linef("unknown chip 0x%08x", detected_value_);
            return RunOutcome::NotConnected;
        }
    }
    // From here on chip() returns the identified row, which the eFuse reads and the flash checks
    // depend on.
    loader_.set_chip(*chip);
    identified_ = chip;
    return RunOutcome::Succeeded;
}

std::string ModuleSession::efuses_unreadable() const
{
    return secure_download_ ? "a ROM in secure download mode reads no eFuses" : "";
}

RunOutcome ModuleSession::read_mac(std::string& mac)
{
    failure_.step = RunStep::Identifying;
    mac.clear();
    const loader::EfuseWords& efuses = loader_.chip().efuses;
    std::array<uint32_t, loader::kMacWords> words {};
    if (loader::read_efuse_words(loader_, efuses.mac.data(), words.size(), words.data()) != 0) {
        return failed(RunOutcome::NotConnected);
    }
    const loader::MacDecoding decoded = loader::decode_mac(efuses.mac_encoding, words);
    if (!decoded.problem.empty()) {
        devlog::linef("MAC words 0x%08x 0x%08x 0x%08x: %s", words[0], words[1], words[2], decoded.problem.c_str());
        // The words arrived but hold no valid address, so the reason is kept as a refusal rather
        // than as a failed command.
        return refuse(RunOutcome::NotConnected, decoded.problem);
    }
    mac = loader::mac_text(decoded.address);
    return RunOutcome::Succeeded;
}

// Unlike read_mac, this leaves the caller's string untouched when the read fails.
RunOutcome ModuleSession::read_revision(std::string& revision)
{
    failure_.step = RunStep::Identifying;
    const loader::EfuseWords& efuses = loader_.chip().efuses;
    std::array<uint32_t, loader::kRevisionWords> words {};
    if (loader::read_efuse_words(loader_, efuses.revision.data(), words.size(), words.data()) != 0) {
        return failed(RunOutcome::NotConnected);
    }
    revision = loader::decode_revision(efuses.revision_encoding, words);
    return RunOutcome::Succeeded;
}

RunOutcome ModuleSession::write(const WritePlan& plan)
{
    // Has to precede the images, since their digests cover the bytes as sent, with the flash
    // parameters patched in.
    loader_.set_image_header(plan.image_header);
    if (plan.keep_headers) {
        loader_.keep_image_headers();
    }
    if (plan.erase_size != 0) {
        failure_.step = RunStep::Erasing;
        observer_.sendmsg(kTextErasing);
        const int status
            = loader_.begin_flash_region(plan.erase_address, plan.erase_size, kEraseBlocks, kEraseBlockSize);
        devlog::linef("erase %d", status);
        if (status != 0) {
            return failed(RunOutcome::WriteFailed);
        }
    }
    failure_.step = RunStep::Writing;
    // Results for the whole plan exist before the first image is sent. If the second of three
    // fails, images() still lists three: Written, NotWritten, NotWritten.
    images_.clear();
    for (const ImagePlanStep& step : plan.images) {
        ImageResult result;
        result.address = step.address;
        images_.push_back(result);
    }
    const bool skip = plan.skip_unchanged && chip().rom.flash_md5;
    for (size_t index = 0; index < plan.images.size(); ++index) {
        const RunOutcome outcome = write_image(index, plan.images[index], skip);
        if (outcome != RunOutcome::Succeeded) {
            return outcome;
        }
        observer_.image_done(index);
    }
    return RunOutcome::Succeeded;
}

RunOutcome ModuleSession::write_image(size_t index, const ImagePlanStep& step, bool skip)
{
    if (!step.status.empty()) {
        observer_.sendmsg(step.status);
    }
    observer_.image_started(index, step);
    ImageResult& result = images_[index];
    const auto offset = static_cast<int32_t>(step.address);
    // Needed even without skip: it fills in the size and MD5 of the result and finds an unreadable
    // file before any of its data is sent.
    if (loader_.image_digest(step.file, offset, result.md5, result.size) != 0) {
        return failed(RunOutcome::FileUnreadable);
    }
    if (skip) {
        bool holds = false;
        const RunOutcome outcome = flash_holds(step.address, result.size, result.md5, holds);
        // Leaves early in two cases: the query failed, and the state stays NotWritten, or the
        // region matches, and the image counts as Skipped and verified. A mismatch falls through
        // to the write.
        if (outcome != RunOutcome::Succeeded || holds) {
            result.state = holds ? ImageResult::State::Skipped : result.state;
            result.verified = holds;
            return outcome;
        }
    }
    if (loader_.program_file(step.file, offset) != 0) {
        const bool unreadable = loader_.last_failure().cause == loader::CommandFailure::Cause::FileUnreadable;
        return failed(unreadable ? RunOutcome::FileUnreadable : RunOutcome::WriteFailed);
    }
    result.state = ImageResult::State::Written;
    // Makes no comparison of its own: program_file has succeeded, and this records whether an MD5
    // check was asked for and the ROM can do one.
    result.verified = verify_ && chip().rom.flash_md5;
    return RunOutcome::Succeeded;
}

RunOutcome ModuleSession::read(uint32_t address, uint32_t size, loader::FlashReadSink& sink)
{
    failure_.step = RunStep::Reading;
    const std::string unreadable = flash_unreadable();
    if (!unreadable.empty()) {
        return refuse(RunOutcome::ReadFailed, unreadable);
    }
    if (loader_.read_flash(address, size, sink) != 0) {
        return failed(RunOutcome::ReadFailed);
    }
    return RunOutcome::Succeeded;
}

std::string ModuleSession::flash_unreadable() const
{
    if (!chip().rom.read_flash) {
        return std::string("the ") + chip().name + "'s ROM cannot read flash";
    }
    if (secure_download_) {
        return std::string("the ") + chip().name + "'s ROM is in secure download mode, which reads no flash";
    }
    return {};
}

// Leaves holds unchanged when the file or the flash cannot be read, so it means something only
// after Succeeded. The result is not added to images().
RunOutcome ModuleSession::holds_image(const ImagePlanStep& step, bool& holds)
{
    std::string md5;
    uint32_t size = 0;
    if (loader_.image_digest(step.file, static_cast<int32_t>(step.address), md5, size) != 0) {
        return failed(RunOutcome::FileUnreadable);
    }
    return flash_holds(step.address, size, md5, holds);
}

RunOutcome ModuleSession::flash_holds(uint32_t address, uint32_t size, const std::string& md5, bool& holds)
{
    std::string held;
    if (loader_.flash_digest(address, size, held) != 0) {
        return failed(RunOutcome::WriteFailed);
    }
    holds = held == md5;
    if (holds) {
        devlog::linef("0x%x holds the image already (MD5 %s)", address, held.c_str());
    }
    return RunOutcome::Succeeded;
}

RunOutcome ModuleSession::refuse(RunOutcome outcome, const std::string& reason)
{
    failure_.refusal = reason;
    return outcome;
}

RunOutcome ModuleSession::leave(RunOutcome outcome, AfterRun after)
{
    using Cause = loader::CommandFailure::Cause;
    if (after == AfterRun::HardReset) {
        serial::serial_reset_run(port_);
    } else if (failure_.command.cause != Cause::NoAnswer && failure_.command.cause != Cause::LineFailed) {
        // A ROM left at a raised rate would not hear the next run's sync.
        loader_.restore_sync_rate();
    }
    port_.serial_close();
    // A stopped run also sends this text, as anything but Succeeded does.
    if (outcome != RunOutcome::Succeeded) {
        observer_.sendmsg(kTextFailed);
    }
    return outcome;
}

RunOutcome run_flash(const RunOptions& options, RunObserver& observer, const loader::StopRequest& stop,
    std::unique_ptr<serial::SerialBackend> backend, const serial::Clock& clock)
{
    const loader::Chip& chip = family_chip(options.family);
    serial::SerialPort port(std::move(backend), clock);
    port.set_flush_quiet(options.flush_quiet);
    // Opened at the ROM's own rate where it has one; the requested rate goes to connect, which
    // raises the line later.
    if (port.serial_open(options.port_name, opening_rate(&chip, options.baud_rate)) != 0) {
        observer.sendmsg(kTextPortFailed);
        RunFailure failure;
        failure.port_error = port.last_error();
        observer.failed(RunOutcome::PortNotOpened, failure, std::nullopt);
        return RunOutcome::PortNotOpened;
    }
    loader::TargetOptions target;
    target.chip = &chip;
    target.image_header = options.plan.image_header;
    target.flash_size = flash_size_of_header(chip, options.plan.image_header);
    ModuleSession session(port, observer, stop, target);
    RunOutcome outcome = session.connect(options.baud_rate);
    if (outcome == RunOutcome::Succeeded) {
        outcome = session.write(options.plan);
    }
    std::optional<BootSymptom> symptom;
    // Must come before leave, which closes the port that the diagnosis listens on.
    if (sync_unanswered(outcome, session.failure())) {
        symptom = diagnose_connection(port, options.port_name, target, stop);
    }
    outcome = session.leave(outcome);
    // The stop request is checked again because it can arrive during the diagnosis, when outcome
    // still says NotConnected; a stopped run is not reported as failed.
    if (outcome != RunOutcome::Succeeded && outcome != RunOutcome::Stopped && !stop.requested()) {
        observer.failed(outcome, session.failure(), symptom);
    }
    return outcome;
}
