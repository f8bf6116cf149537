// ConfigStore owns config.json: it loads it, or creates a fresh identity when
// the file is missing or unusable, and writes it back atomically (a reader
// sees the old or the new file, never a part). One store per file; its calls
// are serialised by the store's mutex and are safe from any thread. Two
// processes on one file are kept apart by the single-instance guard, not here.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "profile/config.h"

namespace tessaro::profile {

inline constexpr std::string_view kConfigFileName = "config.json";
// Suffix of the copy kept of a file that could not be used.
inline constexpr std::string_view kUnusableFileSuffix = ".bad";
// Larger files are not read at all and count as unusable.
inline constexpr size_t kMaxConfigFileBytes = 1 << 20;

struct LoadedConfig {
  profile::Config Config;
  base::Bytes Secret;  // the decoded Config.Secret, 32 bytes
};

class ConfigStore {
 public:
  explicit ConfigStore(std::string path);
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // Returns the stored record, with a port of 0 read as 49295 and a blank
  // name read as `defaultName` (trimmed, or DefaultDeviceName when that is
  // empty); these repairs stay in memory. A missing or unusable file (no JSON
  // object, a secret that does not decode to 32 bytes, an empty ID, larger
  // than kMaxConfigFileBytes) is replaced by a fresh identity, and a
  // non-empty unusable file is first kept beside it as config.json.bad
  // (replacing an older copy). An error means the unusable file could not be
  // kept or the fresh one not written; the unusable file is then back in place.
  // A file that is there but cannot be read (permission, I/O error) is an
  // error too, and then nothing on disk is touched.
  base::Result<LoadedConfig> LoadOrCreate(std::string_view defaultName);

  // The path of the copy the last LoadOrCreate kept of an unusable file
  // (config.json.bad), or empty when it kept none.
  std::string KeptUnusableFile();

  // Writes the whole record. On an error the old file is untouched.
  base::Status Save(const Config& cfg);

  // Draws a new secret, stores its text in `cfg` and writes the whole record.
  // Returns the 32 new bytes. When the write fails, `cfg` keeps its old
  // secret, so memory and disk never disagree about the key.
  base::Result<base::Bytes> RegenerateSecret(Config& cfg);

  const std::string& Path() const { return path_; }

 private:
  base::Status writeLocked(const Config& cfg);

  std::mutex mu_;
  const std::string path_;
  std::string keptUnusable_;
};

// ConfigSnapshots writes one writer's snapshots of its record in the order
// the writer took them: each carries the writer's generation, and one older
// than the last written is dropped, since snapshots taken in order under the
// writer's lock may reach the store out of order. Thread-safe.
class ConfigSnapshots {
 public:
  explicit ConfigSnapshots(std::shared_ptr<ConfigStore> store) : store_(std::move(store)) {}
  ConfigSnapshots(const ConfigSnapshots&) = delete;
  ConfigSnapshots& operator=(const ConfigSnapshots&) = delete;

  // ConfigStore::Save, unless a later generation was written already.
  base::Status Save(const Config& cfg, uint64_t generation);
  // ConfigStore::RegenerateSecret, counted as the snapshot of `generation`.
  base::Result<base::Bytes> RegenerateSecret(Config& cfg, uint64_t generation);

 private:
  std::shared_ptr<ConfigStore> store_;
  std::mutex cfgSaveMu_;
  uint64_t saved_ = 0;
};

// $XDG_CONFIG_HOME, or ~/.config, joined with "Tessaro"; an error when
// neither it nor a home directory is known.
base::Result<std::string> DefaultConfigDir();

// The name a new file gets when the caller has none: the host name without a
// trailing ".local", unless that leaves it empty or "localhost"; else a label
// for the current platform ("Linux 家庭直连").
std::string DefaultDeviceName();
// The same with the host name and platform given.
std::string DefaultDeviceNameFor(std::string_view hostName, std::string_view platform);

}  // namespace tessaro::profile
