// The build information that -version prints. The build fixes the values when it compiles
// version.cc; a build that sets none leaves them empty.
#pragma once

#include <string>

namespace corvane {

struct BuildInfo {
  std::string GitCommit;
  std::string GitBranch;
  std::string BuildDate;
  std::string BuildHost;
  std::string SDKVersion;  // toolchain name, version and target platform
  std::string Version;     // the project's version, not printed by -version
};

// GetBuildInfo returns the values this program was built with.
BuildInfo GetBuildInfo();

// VersionText returns the six lines of -version, labels right-aligned so the colons line up.
std::string VersionText(const BuildInfo& info);

}  // namespace corvane
