// The run phase: the second half of main. It wires the service from the options and the loaded
// configuration, runs it until an interrupt, and stops it in order.
#pragma once

#include "commandline/commandline.h"
#include "configfile/config.h"

namespace corvane {

// Run starts the service and, on SIGINT, stops it in order and ends the process with status 0;
// it does not return. A failure while wiring is a fatal stop (status 2).
[[noreturn]] void Run(const commandline::CmdOpts& opts, const configfile::Config& config);

}  // namespace corvane
