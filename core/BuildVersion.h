// Which build this is: the project's version and, for a build from a git
// checkout, the checkout it was built from. Every program prints it for
// --version, and each run's start line in the run ledger carries it, so a
// data set names the build that made it.
#pragma once

#include <string>

namespace wendrick {

// The project's version, "1.0.0": the one in clients/python/wendrick/VERSION,
// which the Python kit's wendrick.__version__ also reads.
const char* ProjectVersion();

// `git describe --always --dirty` of the checkout this was built from
// ("v1.0.0-3-gabc1234-dirty", "abc1234"); empty for a build from a tarball.
const char* GitDescription();

// The version and the git description as one word: "1.0.0+abc1234-dirty",
// or "1.0.0" without a description.
std::string BuildDescription();

// What --version prints: the program's name and the build, "wendrick4 1.0.0+abc1234".
std::string VersionLine(const std::string& program);

}  // namespace wendrick
