// The build record: version and source provenance, fixed at configure time.
#pragma once

#include <string>

namespace tessaro::buildinfo {

extern const char* const Version;    // "3.2.0"
extern const char* const GitCommit;  // 40 hex digits, empty outside git
extern const char* const GitTag;     // exact tag of the commit, or empty
extern const char* const TreeState;  // "clean" or "dirty"
extern const char* const BuildTime;  // RFC 3339 UTC

// The record as one compact JSON object, keys in order, empty tag and time omitted.
std::string RecordJSON();

}  // namespace tessaro::buildinfo
