// commandline reads the program's arguments into CmdOpts: single-dash long options (two dashes
// work too), a generated option listing, and the exit statuses of a bad command line. Used once
// by main at start-up; nothing here is shared between tasks.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace corvane::commandline {

// CmdOpts is filled once at start-up and only read afterwards.
struct CmdOpts {
  std::string Config;       // -config: path of the XML configuration file
  bool ConfigTest = false;  // -configtest: load the configuration, report, exit
  bool Version = false;     // -version: print the build information and exit
  std::string SpoofHost;    // -hostname: used instead of the system's host name when not empty
};

// ParseOutcome is what GetOpts would do with an argument list, without doing it.
struct ParseOutcome {
  CmdOpts Opts;                   // empty when Err is set or the process ends
  std::optional<Error> Err;       // the error GetOpts returns
  std::string Stderr;             // what GetOpts writes to standard error
  std::optional<int> ExitStatus;  // set when GetOpts ends the process with this status
};

// ParseArgs parses args, whose first element is the program path. Parsing stops at the first
// argument that is not an option (or a lone dash) and after "--"; a repeated option keeps its
// last value. A missing -config without -version is the error "-config is a required
// parameter", with the option listing to print first.
ParseOutcome ParseArgs(const std::vector<std::string>& args);

// Usage returns the option listing, one two-line entry per option in name order.
std::string Usage();

// GetOpts parses the process arguments. It writes ParseArgs's text to standard error and, on a
// parse error or -h/-help, ends the process itself (status 2, or 0 for help).
Result<CmdOpts> GetOpts(int argc, char** argv);

}  // namespace corvane::commandline
