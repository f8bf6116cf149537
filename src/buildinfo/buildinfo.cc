/*
 * Builds the JSON record from the build constants; version, git_commit and tree_state are set even
 * when empty.
 */
#include "buildinfo/buildinfo.h"

#include "base/json.h"

namespace tessaro::buildinfo {

std::string RecordJSON() {
  base::Json j;
  j["version"] = Version;
  j["git_commit"] = GitCommit;
  base::SetIfNotEmpty(j, "git_tag", std::string(GitTag));
  j["tree_state"] = TreeState;
  base::SetIfNotEmpty(j, "build_time", std::string(BuildTime));
  return base::DumpJSON(j);
}

}  // namespace tessaro::buildinfo
