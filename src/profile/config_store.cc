#include "profile/config_store.h"

#include <fmt/format.h>

#include <optional>

#include "base/strings.h"
#include "profile/file_io.h"
#include "profile/pairing.h"
#include "profile/platform.h"

namespace tessaro::profile {

namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr std::string_view kLocalSuffix = ".local";
constexpr size_t kMinNameLengthForLocalCut = 6;  // longer than five characters

struct PlatformLabel {
  std::string_view platform;
  std::string_view label;
};
constexpr PlatformLabel kPlatformLabels[] = {
    {kPlatformIOS, "iPhone 家庭直连"},      {kPlatformMac, "Mac 家庭直连"},
    {kPlatformNAS, "NAS 家庭直连"},         {kPlatformBox, "家庭直连盒"},
    {kPlatformLinux, "Linux 家庭直连"},     {kPlatformAndroid, "Android 家庭直连"},
    {kPlatformWindows, "Windows 家庭直连"},
};
constexpr std::string_view kUnknownPlatformLabel = "家庭直连";

std::string newSecretText(base::Bytes& secret) {
  secret.assign(kSecretBytes, 0);
  base::RandomBytes(secret);
  return base::Base64URLEncode(secret, false);
}

std::string nameOr(std::string_view defaultName) {
  std::string_view trimmed = base::TrimSpace(defaultName);
  if (!trimmed.empty()) return std::string(trimmed);
  return DefaultDeviceName();
}

// A file that exists but cannot be used is moved aside before the fresh one
// takes its place, so a damaged secret or device list can still be rescued
// by hand. Directories and other special files are left where they are (a
// directory then makes the write fail), and an empty file holds nothing worth
// an older copy's place. Returns the kept copy's path, or empty.
base::Result<std::string> keepUnusableFile(const std::string& path) {
  if (!WorthKeeping(path)) return std::string();
  std::string kept = path + std::string(kUnusableFileSuffix);
  if (auto st = RenameReplacing(path, kept); !st) return base::Err(st.error());
  return kept;
}

// What start-up found at the configuration path.
struct FileRead {
  std::optional<LoadedConfig> usable;  // set when the file can be used
  bool present = false;                // something is there (kept or replaced)
};

// Reads the file. A file that is there but cannot be read (no permission, an
// I/O error) is an error, so the caller stops before it replaces an identity
// it never saw. Special files other than directories, an oversized file and
// a dangling symlink count as read but unusable; a directory fails the write
// later, as it always has.
base::Result<FileRead> readRecord(const std::string& path) {
  FileRead out;
  auto info = InspectPath(path);
  if (!info) return base::Err(info.error());
  out.present = info->present;
  if (!info->regular) return out;
  if (info->size > kMaxConfigFileBytes) return out;
  auto text = ReadFileBounded(path, kMaxConfigFileBytes);
  if (!text) {
    // It grew past the limit between the stat and the read.
    if (base::Contains(text.error().Message(), "larger than")) return out;
    return base::Err(text.error());
  }
  auto cfg = DecodeConfig(*text);
  if (!cfg) return out;
  auto secret = Base64URLDecode(cfg->Secret);
  if (!secret || secret->size() != kSecretBytes || cfg->ID.empty()) return out;
  out.usable = LoadedConfig{std::move(*cfg), std::move(*secret)};
  return out;
}

}  // namespace

ConfigStore::ConfigStore(std::string path) : path_(std::move(path)) {}

base::Result<LoadedConfig> ConfigStore::LoadOrCreate(std::string_view defaultName) {
  std::lock_guard lock(mu_);
  keptUnusable_.clear();
  auto found = readRecord(path_);
  if (!found)
    return base::Err(base::Error::Wrap(
        fmt::format("无法读取配置文件（未改动任何文件，请检查它的权限与属主）：{}", found.error().Message()),
        found.error()));
  if (auto& loaded = found->usable) {
    if (loaded->Config.Port == 0) loaded->Config.Port = kDefaultRelayPort;
    if (base::TrimSpace(loaded->Config.Name).empty()) loaded->Config.Name = nameOr(defaultName);
    return std::move(*loaded);
  }

  LoadedConfig fresh{DefaultConfig(), {}};
  fresh.Config.ID = base::NewUUIDv4();
  fresh.Config.Secret = newSecretText(fresh.Secret);
  fresh.Config.Name = nameOr(defaultName);
  auto kept = found->present ? keepUnusableFile(path_) : base::Result<std::string>(std::string());
  if (!kept) return base::Err(kept.error());
  if (auto st = writeLocked(fresh.Config); !st) {
    // The next start should meet the same file again, not an empty place.
    if (!kept->empty()) (void)RenameReplacing(*kept, path_);
    return base::Err(st.error());
  }
  keptUnusable_ = *kept;
  return fresh;
}

std::string ConfigStore::KeptUnusableFile() {
  std::lock_guard lock(mu_);
  return keptUnusable_;
}

base::Status ConfigStore::Save(const Config& cfg) {
  std::lock_guard lock(mu_);
  return writeLocked(cfg);
}

base::Result<base::Bytes> ConfigStore::RegenerateSecret(Config& cfg) {
  std::lock_guard lock(mu_);
  base::Bytes secret;
  std::string previous = std::move(cfg.Secret);
  cfg.Secret = newSecretText(secret);
  if (auto st = writeLocked(cfg); !st) {
    cfg.Secret = std::move(previous);
    return base::Err(st.error());
  }
  return secret;
}

base::Status ConfigSnapshots::Save(const Config& cfg, uint64_t generation) {
  std::lock_guard lock(cfgSaveMu_);
  if (generation <= saved_) return base::Ok();
  if (auto st = store_->Save(cfg); !st) return st;
  saved_ = generation;
  return base::Ok();
}

base::Result<base::Bytes> ConfigSnapshots::RegenerateSecret(Config& cfg, uint64_t generation) {
  std::lock_guard lock(cfgSaveMu_);
  auto fresh = store_->RegenerateSecret(cfg);
  if (fresh) saved_ = generation;
  return fresh;
}

base::Status ConfigStore::writeLocked(const Config& cfg) {
  if (auto st = MakeDirs(DirName(path_), kDirMode); !st) return st;
  return ReplaceFile(path_, EncodeConfig(cfg), kFileMode);
}

std::string DefaultDeviceNameFor(std::string_view hostName, std::string_view platform) {
  std::string_view name = base::TrimSpace(hostName);
  if (name.size() >= kMinNameLengthForLocalCut && base::HasSuffix(name, kLocalSuffix)) {
    name.remove_suffix(kLocalSuffix.size());
  }
  if (!name.empty() && name != "localhost") return std::string(name);
  for (const auto& p : kPlatformLabels) {
    if (p.platform == platform) return std::string(p.label);
  }
  return std::string(kUnknownPlatformLabel);
}

std::string DefaultDeviceName() { return DefaultDeviceNameFor(MachineHostName(), CurrentPlatform()); }

}  // namespace tessaro::profile
