#include "corvane/version.h"

#include <fmt/format.h>

// The build passes these as compile definitions of this file only, so a new commit or build
// date recompiles nothing else.
#ifndef CORVANE_GIT_COMMIT
#define CORVANE_GIT_COMMIT ""
#endif
#ifndef CORVANE_GIT_BRANCH
#define CORVANE_GIT_BRANCH ""
#endif
#ifndef CORVANE_BUILD_DATE
#define CORVANE_BUILD_DATE ""
#endif
#ifndef CORVANE_BUILD_HOST
#define CORVANE_BUILD_HOST ""
#endif
#ifndef CORVANE_VERSION
#define CORVANE_VERSION ""
#endif
#ifndef CORVANE_SDK_VERSION
#define CORVANE_SDK_VERSION ""
#endif

namespace corvane {

BuildInfo GetBuildInfo() {
  return BuildInfo{CORVANE_GIT_COMMIT, CORVANE_GIT_BRANCH,  CORVANE_BUILD_DATE,
                   CORVANE_BUILD_HOST, CORVANE_SDK_VERSION, CORVANE_VERSION};
}

std::string VersionText(const BuildInfo& info) {
  return fmt::format(
      "    Git Commit: {}\n"
      "    Git Branch: {}\n"
      "    Build Date: {}\n"
      "    Build Host: {}\n"
      "   SDK Version: {}\n"
      "(Missing values indicate a non standard build.)\n",
      info.GitCommit, info.GitBranch, info.BuildDate, info.BuildHost, info.SDKVersion);
}

}  // namespace corvane
