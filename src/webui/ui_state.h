// UIState is the document the console page renders: the relay's snapshot
// with its fields flattened into one JSON object, followed by the console's
// own fields. Values and pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "relay/diagnostics/snapshot.h"

namespace tessaro::webui {

struct UIState {
  relay::Snapshot Snapshot;
  bool AutoStart = false;
  bool FirewallAllowed = false;
  std::string AppVersion;
  std::string GitCommit;  // omitted when empty
  std::string GitTag;     // omitted when empty
  std::string GOOS;
  bool LANMode = false;
};

// The snapshot's keys in their order, then "autoStart", "firewallAllowed",
// "appVersion", "gitCommit", "gitTag", "goos", "lanMode".
base::Json UIStateToJSON(const UIState& s);

// Reads a state document back (as a client of the console does): the scalar
// fields of the snapshot and the console fields; unknown keys are ignored,
// missing ones stay empty, a value of the wrong type is an error.
base::Result<UIState> DecodeUIState(std::string_view text);

// The platform word of export file names: "Mac", "NAS", "Box", "iOS",
// "Linux", "Android", else "Windows".
std::string exportFilePrefix(std::string_view platform);

// "YYYYMMDD-HHMMSS" in local time.
std::string exportTimestamp(base::WallTime t);

// The operating system this program was built for: "linux" or "windows".
std::string_view currentGOOS();

}  // namespace tessaro::webui
