// One flashing run, in steps a caller composes on a port it opened: connect
// (reset, sync, change the rate), identify (the chip's row), write (erase, the
// images, verify) and leave (reset into the firmware, close). run_flash is the
// window's composition, which the benchmark and the fuzz target share; the
// command line composes the steps itself.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boot_text.h"
#include "chip.h"
#include "firmware_family.h"
#include "loader.h"
#include "serial_port.h"

// How a run, or one step of it, ended.
enum class RunOutcome {
    Succeeded,
    PortNotOpened,
    NotConnected,
    WriteFailed,
    FileUnreadable,
    ReadFailed,  // of the module's flash
    FileUnwritable,  // where the bytes read go
    Stopped,
};

// The step a run was in when it ended.
enum class RunStep { Opening, Connecting, Identifying, Erasing, Writing, Reading };

// Why a run failed, for callers that say more than the window's status line.
struct RunFailure {
    RunStep step = RunStep::Opening;
    // What the module answered, or did not, to the command that failed.
    loader::CommandFailure command;
    // Opening: why the port could not be opened, in the system's words.
    std::string port_error;
    // A caller refused the module it found: "the module is an ESP32, not an ESP8266".
    std::string refusal;
};

// One line for a user: "cannot open: Permission denied", "the module answered
// FLASH_WRITE_ERR", "no answer from the module" ...; empty for Succeeded.
std::string describe(RunOutcome outcome, const RunFailure& failure);

// Whether the module never answered the sync: what it prints after a reset can tell why.
bool sync_unanswered(RunOutcome outcome, const RunFailure& failure);

// What a run reports: the loader's progress and status texts, and the steps of
// the run for callers that show more than the window does.
class RunObserver : public loader::ProgressSink {
public:
    // The module is in its bootloader and listens at the run's rate.
    virtual void connected() { }
    virtual void image_started(size_t /*index*/, const ImagePlanStep& /*step*/) { }
    virtual void image_done(size_t /*index*/) { }
    // The run ended failed, not stopped: how, and where the module never
    // answered its sync, what it printed after one more reset.
    virtual void failed(RunOutcome /*outcome*/, const RunFailure& /*failure*/, std::optional<BootSymptom> /*symptom*/)
    {
    }
};

// An observer that shows nothing of the loader's texts: the base of those that
// follow only the run's steps, or nothing at all.
class QuietObserver : public RunObserver {
public:
    void sendst(int /*percent*/) override { }
    void sendmsg(const std::string& /*text*/) override { }
};

// What the write step does: an erase of erase_size bytes from erase_address
// (size 0 erases nothing), then the images in order.
struct WritePlan {
    uint32_t erase_address = 0;
    uint32_t erase_size = 0;
    std::vector<ImagePlanStep> images;
    std::array<uint8_t, 4> image_header = loader::kDefaultImageHeader;  // see FlashParameters
    // Where the chip's ROM hashes its flash: an image whose region holds it
    // already is neither erased nor written.
    bool skip_unchanged = false;
    // The images' files go as they are, their headers unpatched.
    bool keep_headers = false;
};

// What became of one image of a plan.
struct ImageResult {
    enum class State { NotWritten, Written, Skipped };

    uint32_t address = 0;
    uint32_t size = 0;
    // Of the bytes sent for it (the flash parameters patched in); empty when
    // the run ended before its file was read.
    std::string md5;
    State state = State::NotWritten;
    // The module's MD5 of the region matched md5.
    bool verified = false;
};

// The rate to open the port at for a run at rate: the ROM's own where it has
// one, and where the chip is not known yet (nullptr) the rate every ROM that
// has one starts at.
uint32_t opening_rate(const loader::Chip* expected, uint32_t rate);

// Where a run leaves the module: reset into its firmware, or still in its
// bootloader for a next command.
enum class AfterRun { HardReset, NoReset };

// A module on an open port, from its reset into the bootloader to its reset
// into the firmware. Every step reports through observer; once a step fails,
// the caller goes on with leave().
class ModuleSession {
public:
    // target.chip is the chip expected (with target.chip_unknown: any).
    ModuleSession(serial::SerialPort& port, RunObserver& observer, const loader::StopRequest& stop,
        const loader::TargetOptions& target);

    // Resets the module into its bootloader, synchronises, attaches its flash
    // and raises the line to rate where its ROM can.
    RunOutcome connect(uint32_t rate);
    // Asks the ROM for its security info, whose chip identifier names the chip
    // where it sends one, else reads the chip-detect register: the chip's row,
    // or nullptr for an identifier or value no row knows (NotConnected, with
    // it in chip_id() or detected_value()). A ROM that answers the security
    // info but refuses the register read is in secure download mode.
    RunOutcome identify(const loader::Chip*& chip);
    // The chip identify named, by its security info or its register; nullptr
    // before, or when no row knows it.
    const loader::Chip* identified() const { return identified_; }
    uint32_t detected_value() const { return detected_value_; }
    // The factory MAC address in the identified chip's eFuses, "18:fe:34:a1:b2:c3";
    // NotConnected when the ROM does not answer or the words hold no valid MAC.
    RunOutcome read_mac(std::string& mac);
    // The chip's revision where its ROM shows it ("1"), else empty.
    RunOutcome read_revision(std::string& revision);
    std::optional<uint32_t> chip_id() const { return chip_id_; }
    // Only plain writes from here on: no MD5, no compressed data.
    bool secure_download() const { return secure_download_; }
    // Why the ROM cannot read the chip's eFuses (its MAC, its revision), or
    // empty when it can.
    std::string efuses_unreadable() const;
    RunOutcome write(const WritePlan& plan);
    // The flash range's bytes into sink, each piece checked against the ROM's
    // MD5 of it; a chip whose ROM reads no flash, or one in secure download
    // mode, is refused.
    RunOutcome read(uint32_t address, uint32_t size, loader::FlashReadSink& sink);
    // Why the identified chip's ROM cannot read its flash, or empty when it can.
    std::string flash_unreadable() const;
    // Whether the module's flash holds the image already, by the ROM's MD5.
    RunOutcome holds_image(const ImagePlanStep& step, bool& holds);
    // Ends a run that found a module it must not write: outcome, with the reason.
    RunOutcome refuse(RunOutcome outcome, const std::string& reason);
    // Resets the module into its firmware (unless after says to leave it in its
    // bootloader) and closes the port; a failed run ends with "Ошибка прошивки".
    // Hands back outcome.
    RunOutcome leave(RunOutcome outcome, AfterRun after = AfterRun::HardReset);

    const loader::Chip& chip() const { return loader_.chip(); }
    const RunFailure& failure() const { return failure_; }
    // One per image of the last plan written, in its order.
    const std::vector<ImageResult>& images() const { return images_; }

private:
    // The outcome of a step whose loader call failed, with the failure kept.
    RunOutcome failed(RunOutcome outcome);
    // Sends one image, or with skip finds its region holding it already.
    RunOutcome write_image(size_t index, const ImagePlanStep& step, bool skip);
    // Whether the flash at address holds size bytes of MD5 md5.
    RunOutcome flash_holds(uint32_t address, uint32_t size, const std::string& md5, bool& holds);

    serial::SerialPort& port_;
    RunObserver& observer_;
    const loader::StopRequest& stop_;
    loader::Loader loader_;
    RunFailure failure_;
    const loader::Chip* identified_ = nullptr;
    uint32_t detected_value_ = 0;
    std::optional<uint32_t> chip_id_;
    bool secure_download_ = false;
    bool verify_ = false;
    std::vector<ImageResult> images_;
};

// The window's run: everything it needs, decided before the port opens.
struct RunOptions {
    std::string port_name;
    uint32_t baud_rate = 115200;
    FirmwareFamily family = FirmwareFamily::Esp8266;
    WritePlan plan;
    // A flush that ends once the line has been quiet this long (zero: the
    // window's full second).
    std::chrono::milliseconds flush_quiet { 0 };
};

// Opens the port at the family chip's opening rate, connects, writes and
// leaves; reports "Ошибка открытия порта" when the port does not open. A sync
// that goes unanswered is followed by the connection diagnosis (one more reset,
// its boot text heard) before the leave; a failure ends in observer.failed().
RunOutcome run_flash(const RunOptions& options, RunObserver& observer, const loader::StopRequest& stop,
    std::unique_ptr<serial::SerialBackend> backend = serial::make_system_backend(),
    const serial::Clock& clock = serial::system_clock());
