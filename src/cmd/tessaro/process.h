// The few facts and calls of the host system that the entry's own pieces
// need: process IDs and liveness, whether standard output is a terminal, the
// program's arguments as UTF-8, a private temporary directory, small file
// reads. Each system has a file of its own (process_linux.cc,
// process_windows.cc). Stateless; every call is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessaro::cmd {

int64_t currentProcessID();

// The process that started this one (0 when the system cannot tell).
int64_t parentProcessID();

// True while a process with this ID exists (also one of another user).
bool processAlive(int64_t pid);

// When the process with this ID started, as a number that tells it from a
// later process given the same ID: its start time after boot in clock ticks
// (/proc/PID/stat, field 22) on Linux, its creation time on Windows. 0 when
// it cannot be read.
uint64_t processStartTime(int64_t pid);

// What the parent watchdog reads on each tick for the parent it was given:
// on Linux the current parent ID (a process whose parent ends is handed to
// init or a subreaper, so the ID changes); on Windows, where the recorded
// parent ID never changes, `parentPID` while that process (held open from
// this call on, so its ID cannot be reused) still runs and 0 once it has
// ended. Null when the parent cannot be watched.
std::function<int64_t()> parentReading(int64_t parentPID);

// Standard output goes to a terminal (a console on Windows), not to a file,
// pipe or journal.
bool stdoutIsTerminal();

// Standard output is systemd's journal: $JOURNAL_STREAM ("device:inode")
// names the file standard output is (see namesJournalStream). Never on
// Windows.
bool stdoutIsJournal();

// Standard error is the journal's stream for this service ($JOURNAL_STREAM
// names its device and inode): a line may then start with a syslog priority
// ("<3>"), which the journal takes off and keeps as the line's priority.
// Always false on Windows.
bool stderrIsJournal();

// The user a system service runs as (systemd gives services
// $INVOCATION_ID), empty outside a service or on Windows.
std::string serviceUserName();

// The program's arguments, without the program name, in UTF-8 (Windows reads
// its wide command line: the C runtime's argv is in the ANSI code page).
std::vector<std::string> programArguments(int argc, char** argv);

// Makes the console show the program's UTF-8 output as it is. Windows:
// tessaro.exe is a GUI-subsystem program, which gets no console of its own;
// with `console` (a run whose output is meant for one) and no standard output
// handed down, it attaches to the console of the program that started it.
// The console's code pages are set to UTF-8 and given back at exit. Linux has
// nothing to do. Called once, at the start of main.
void prepareConsoleOutput(bool console);

// A new directory below the system's temporary directory whose name is
// `prefix` and a random rest, accessible to this user only where the system
// has such modes. Errors carry the system's message alone.
base::Result<std::string> makePrivateTempDir(std::string_view prefix);

// The start of a file, at most about `limit` bytes; a link is not followed
// (Linux) and a special file does not block the read.
base::Result<std::string> readSmallFile(const std::string& path, size_t limit);

// Deletes the file; errors are ignored.
void removeFile(const std::string& path);

// Deletes the directory and everything below it; errors are ignored.
void removeTree(const std::string& path);

// `dir` and `name` joined with the system's separator. Paths here are UTF-8
// on every system (std::filesystem's narrow strings are the ANSI code page on
// Windows, so paths do not pass through them).
std::string joinPath(const std::string& dir, std::string_view name);

// The directory part of `path`, empty when it has none.
std::string dirName(const std::string& path);

}  // namespace tessaro::cmd
