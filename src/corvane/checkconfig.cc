// corvane-checkconfig [--port-in-use-ok] CONFIG: the unit's check before every start. It exits 0,
// silent, only when CONFIG loads and the start would accept it; otherwise it writes one line on
// standard error and exits 1: the loader's failure as -configtest words it, or the start's own
// fatal message (log level, log periods, log file, metrics address). It creates and writes
// nothing. --port-in-use-ok lets a taken metrics port pass, for a check while the service runs.
#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "configfile/configfile.h"
#include "corvane/run.h"

int main(int argc, char** argv) {
  using namespace corvane;

  bool portInUseOK = false;
  int at = 1;
  if (at < argc && std::string_view(argv[at]) == "--port-in-use-ok") {
    portInUseOK = true;
    ++at;
  }
  if (argc - at != 1 || argv[at][0] == '\0') {
    fmt::print(stderr, "usage: corvane-checkconfig [--port-in-use-ok] CONFIG\n");
    return 2;
  }

  auto config = configfile::GetConfig(argv[at]);
  if (!config) {
    fmt::print(stderr, "Config parse test failed with: {}\n", config.error());
    return 1;
  }
  if (auto err = CheckStart(*config, portInUseOK)) {
    fmt::print(stderr, "{}\n", *err);
    return 1;
  }
  return 0;
}
