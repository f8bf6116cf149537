// Start with the user's login: an XDG autostart entry, Tessaro.desktop in the
// user's autostart directory, whose command starts this executable minimized
// to the tray. Reads and writes only that file; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tessaro::platform {

// $XDG_CONFIG_HOME/autostart/Tessaro.desktop, or ~/.config/autostart/...;
// empty when neither the variable nor HOME is set.
std::string AutoStartEntryPath();

// True when the entry exists with a non-blank Exec line and is not hidden.
// Any failure gives false.
bool GetAutoStart();

// On: writes the entry for the running executable (replacing an older one).
// Off: removes it; a missing entry is success.
base::Status SetAutoStart(bool on);

// The Exec value that runs `exe` with --minimized: the path in double quotes,
// with the escapes the desktop-entry format requires.
std::string AutoStartExecValue(std::string_view exe);

}  // namespace tessaro::platform
