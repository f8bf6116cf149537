// Default names and directories of the host: the base station's display name
// and the log directory. Read the environment and the host name when called;
// safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tessaro::platform {

// The display label of a platform token ("nas" → "NAS 家庭直连"); "家庭直连"
// for an unknown token.
std::string PlatformNameLabel(std::string_view platformToken);

// TESSARO_NAME (trimmed) when set; else the host name, without a ".local"
// ending when it is longer than five characters, unless it is "localhost";
// else the label of the platform. An empty token stands for the platform
// named by TESSARO_PLATFORM, else the build's.
std::string DefaultDeviceNameForPlatform(std::string_view platformToken);

// The same rules with the inputs given, for callers that already hold them.
std::string DeviceNameFrom(std::string_view envName, std::string_view hostName,
                           std::string_view platformToken);

// "linux" or "windows": the platform this program was built for.
std::string_view BuildPlatformToken();

// The machine's name as the system reports it (Linux: the host name; Windows:
// the DNS host name of the computer); empty when unknown.
std::string HostName();

// TESSARO_LOG_DIR; else, on Linux, the directory systemd gives a service
// ($LOGS_DIRECTORY, then $STATE_DIRECTORY, first entry); else
// $XDG_STATE_HOME/tessaro; else ~/.local/state/tessaro (the home from $HOME
// or the user database). Never a shared temporary directory: empty when none
// of these is known, and the log then stays in memory. On Windows: the local
// application-data folder (LOCALAPPDATA, else the shell's known folder)
// joined with Tessaro\Logs, else the temporary directory joined the same way.
// Not created.
std::string DefaultLogDir();
// Where DefaultLogDir looks, in words for the program's help.
std::string_view DefaultLogDirDescription();

}  // namespace tessaro::platform
