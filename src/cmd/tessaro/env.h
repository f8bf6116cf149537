// Environment defaults for the options. Each variable is read when called; the
// entry calls these once, at start, before any thread exists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaro::cmd {

// "1", "on", "yes", "true" and "0", "no", "off", "false", in any letter case;
// nullopt for every other word. Shared by envBool and boolean options.
std::optional<bool> parseBoolWord(std::string_view word);

// The variable lower-cased and trimmed, read as a boolean word; anything else,
// including an unset or empty variable, gives `fallback`.
bool envBool(const char* name, bool fallback);
// The trimmed variable as a signed decimal integer, else `fallback`.
int64_t envInt(const char* name, int64_t fallback);
// The trimmed variable, or `fallback` when that is empty.
std::string envString(const char* name, const std::string& fallback);

// systemd's $JOURNAL_STREAM ("device:inode", decimal) names the file with
// this device and inode: that file is the journal.
bool namesJournalStream(std::string_view journalStream, uint64_t device, uint64_t inode);

}  // namespace tessaro::cmd
