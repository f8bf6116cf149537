// The ready file: a small JSON record that tells the program which started
// tessaro where the web console listens and which token it needs. Written
// once, on the main thread, after start-up has finished, and removed by the
// ordered stop.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tessaro::cmd {

// Prefix of the temporary file that is renamed over the ready file.
inline constexpr const char* kReadyTempPrefix = ".tessaro-ready-";

// Writes {"url","token","port","pid","started"} to `path` in one step: a temporary file
// in the same directory (mode 0600) is renamed over it, so a reader sees the
// old file or the complete new one. Missing directories are created (0700).
// On failure the path is unchanged and no temporary file remains.
base::Status writeReadyFile(const std::string& path, const std::string& url, const std::string& token,
                            uint16_t port);

// Removes the ready file at `path` when it is still this process's (its
// "pid" is ours), so a launcher never reads the address of a run that ended;
// a file another run wrote since is left alone. Errors are ignored.
void removeReadyFile(const std::string& path);

// What a ready file says; an error when it cannot be read or is not one.
struct ReadyRecord {
  std::string url;
  std::string token;
  uint16_t port = 0;
  int64_t pid = 0;
  uint64_t started = 0;  // processStartTime of pid; 0 in records that have none
};
base::Result<ReadyRecord> readReadyFile(const std::string& path);

// Whether the process that wrote the record still runs: a process with its
// ID that started when it did. A process that ended leaves its record behind,
// and a later one may have been given the same ID. A record without a start
// time, or a process whose start time cannot be read, is judged by the ID.
bool recordedProcessRuns(const ReadyRecord& record);

}  // namespace tessaro::cmd
