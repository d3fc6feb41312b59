/*
 * Joins two build-time macros into the text that names a build; the git part and its plus sign are
 * left out when the description is empty.
 */
#include "core/BuildVersion.h"

#include "core/BuildDescription.h"  // generated into the build tree

namespace wendrick {

const char* ProjectVersion() { return WENDRICK_PROJECT_VERSION; }

const char* GitDescription() { return WENDRICK_GIT_DESCRIPTION; }

std::string BuildDescription() {
    const std::string git = GitDescription();
    return git.empty() ? std::string(ProjectVersion()) : std::string(ProjectVersion()) + "+" + git;
}

std::string VersionLine(const std::string& program) { return program + " " + BuildDescription(); }

}  // namespace wendrick
