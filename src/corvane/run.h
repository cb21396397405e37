// The run phase: the second half of main. It wires the service from the options and the loaded
// configuration, runs it until an interrupt, and stops it in order.
#pragma once

#include <optional>

#include "base/error.h"
#include "commandline/commandline.h"
#include "configfile/config.h"

namespace corvane {

// CheckStart finds what the start would refuse in a configuration that loaded, without starting:
// the log's level, periods and file, and the metrics address. The error is the start's own
// fatal message. Nothing is created or written, and the address is let go at once. With
// portInUseOK a metrics port that is merely taken passes (a running service holds its own).
std::optional<Error> CheckStart(const configfile::Config& config, bool portInUseOK = false);

// Run starts the service and, on SIGINT, stops it in order and ends the process with status 0;
// it does not return. A failure while wiring is a fatal stop (status 2).
[[noreturn]] void Run(const commandline::CmdOpts& opts, configfile::Config config);

}  // namespace corvane
