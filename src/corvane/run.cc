#include "corvane/run.h"

namespace corvane {

void Run(const commandline::CmdOpts&, const configfile::Config&) {}

}  // namespace corvane
