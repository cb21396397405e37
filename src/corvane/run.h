// The run phase: the second half of main. It wires the service from the options and the loaded
// configuration, runs it until an interrupt, and stops it in order.
#pragma once

#include "commandline/commandline.h"
#include "configfile/config.h"

namespace corvane {

// Run starts the service and returns when it has stopped; main then ends with status 0. A
// failure while wiring is a fatal stop.
void Run(const commandline::CmdOpts& opts, const configfile::Config& config);

}  // namespace corvane
