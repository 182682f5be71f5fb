// The agent's own copy of the build record the daemon's configuration
// carries (date, time, version, commit), fixed when the program is built.
// The agent reads only the version: it names the agent to its daemons.
#pragma once

#ifndef TESSEL_BUILD_DATE
#define TESSEL_BUILD_DATE "2025-10-17"
#endif
#ifndef TESSEL_BUILD_TIME
#define TESSEL_BUILD_TIME "032139"
#endif
#ifndef TESSEL_BUILD_VERSION
#define TESSEL_BUILD_VERSION "0.10.0.797"
#endif
#ifndef TESSEL_BUILD_GITSHA
#define TESSEL_BUILD_GITSHA "eb00004d"
#endif

namespace brimlet {

struct Build {
  const char* Date;
  const char* Time;
  const char* Version;
  const char* Gitsha;
};

inline constexpr Build kBuild{TESSEL_BUILD_DATE, TESSEL_BUILD_TIME, TESSEL_BUILD_VERSION, TESSEL_BUILD_GITSHA};

}  // namespace brimlet
