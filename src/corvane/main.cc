// corvane: the process entry. Reads the command line, answers -version, loads the configuration,
// answers -configtest, and otherwise hands over to the run phase.
#include <fmt/format.h>
#include <malloc.h>

#include <cstdio>
#include <utility>

#include "base/error.h"
#include "commandline/commandline.h"
#include "configfile/configfile.h"
#include "corvane/run.h"
#include "corvane/version.h"

int main(int argc, char** argv) {
  using namespace corvane;

  // Fixed thresholds: glibc raises both after a large block is freed (the configuration's parse
  // frees megabytes), and every thread's heap would then keep that much free memory for good.
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
  mallopt(M_TRIM_THRESHOLD, 128 << 10);

  auto opts = commandline::GetOpts(argc, argv);
  if (!opts) Fatal(fmt::format("error processing command line arguments: {}", opts.error()));

  // The configuration file is not even opened for -version.
  if (opts->Version) {
    fmt::print("{}", VersionText(GetBuildInfo()));
    return 0;
  }

  auto config = configfile::GetConfig(opts->Config);
  if (opts->ConfigTest) {
    if (!config) {
      fmt::print("Config parse test failed with: {}\n", config.error());
    } else {
      fmt::print("Config parse test succeeded.\n");
    }
    return 0;
  }
  if (!config) Fatal(fmt::format("error parsing config: {}", config.error()));

  Run(*opts, std::move(*config));
  return 0;
}
