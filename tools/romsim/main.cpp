// orvanta-romsim: the ROM serial bootloader of an ESP8266 or ESP32 on a
// pseudo-terminal, for running the flasher without hardware.
#include <cstdio>
#include <iostream>
#include <string>

#include "command_log.h"
#include "flash_memory.h"
#include "options.h"
#include "pseudo_terminal.h"
#include "rom_device.h"
#include "session.h"
#include "stop_signal.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

int fail(const std::string& message)
{
    std::cerr << "orvanta-romsim: " << message << '\n';
    return kExitFailure;
}

int simulate(const romsim::Options& options)
{
    std::string error;
    romsim::StopSignal stop;
    if (!stop.valid()) {
        return fail("cannot set up the signal handlers");
    }
    romsim::FlashMemory flash(options.flashSize, options.flashTiming);
    if (options.faults.badByte) {
        flash.setBadByte(*options.faults.badByte);
    }
    if (!options.flashIn.empty() && !flash.load(options.flashIn, error)) {
        return fail(error);
    }
    romsim::CommandLog log;
    if (!log.open(options.logOut, options.verbose, error)) {
        return fail(error);
    }
    romsim::PseudoTerminal port;
    if (!port.create(error) || (!options.linkPath.empty() && !port.link(options.linkPath, error))) {
        return fail(error);
    }
    std::printf("ready %s\n", port.hostPath().c_str());
    std::fflush(stdout);

    romsim::RomDevice device(
        options.chip, flash, options.exactErase ? romsim::EraseRule::Exact : romsim::EraseRule::AsTheRom, options.mac);
    device.setSecureDownload(options.secureDownload);
    device.setChipId(options.chipId);
    romsim::Session(options, port, device, log, stop).run();

    if (!options.imageOut.empty() && !flash.save(options.imageOut, error)) {
        return fail(error);
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv)
{
    romsim::Options options;
    std::string error;
    switch (romsim::parseOptions(argc, argv, options, error)) {
    case romsim::ParseOutcome::Help:
        std::cout << romsim::usageText();
        return kExitOk;
    case romsim::ParseOutcome::Error:
        std::cerr << "orvanta-romsim: " << error << "\nTry 'orvanta-romsim --help'.\n";
        return kExitUsage;
    case romsim::ParseOutcome::Run:
        break;
    }
    return simulate(options);
}
