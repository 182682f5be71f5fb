// The agent's own copy of the build record the daemon's configuration
// carries (date, time, version, commit), stamped when the program is built
// (config/stamp.cmake). The agent sends the version to its daemons and
// prints version and commit for --version.
#pragma once

#include "config/build_stamp.h"

namespace brimlet {

struct Build {
  const char* Date;
  const char* Time;
  const char* Version;
  const char* Gitsha;
};

inline constexpr Build kBuild{TESSEL_BUILD_DATE, TESSEL_BUILD_TIME, TESSEL_BUILD_VERSION, TESSEL_BUILD_GITSHA};

}  // namespace brimlet
