// Why a module did not answer its sync: it is reset once more and what it prints
// is read. A step of its own, so that a caller that wants no extra reset (the
// window) never takes it.
#pragma once

#include <optional>
#include <string>

#include "boot_text.h"
#include "loader.h"
#include "serial_port.h"

// Reopens port_name on port at the rate the ROM of target's chip prints its
// boot text at, resets the module into its bootloader as target says and
// listens; text that reads as nothing is heard again at the other chips' rates.
// nullopt when the port does not reopen or stop was asked for. The port is left
// open for the caller's leave.
std::optional<BootSymptom> diagnose_connection(serial::SerialPort& port, const std::string& port_name,
    const loader::TargetOptions& target, const loader::StopRequest& stop);
