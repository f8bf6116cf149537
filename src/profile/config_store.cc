#include "profile/config_store.h"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "base/strings.h"
#include "profile/file_io.h"
#include "profile/pairing.h"
#include "profile/platform.h"

namespace tessaro::profile {

namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr std::string_view kAppDirName = "Tessaro";
constexpr std::string_view kLocalSuffix = ".local";
constexpr size_t kMinNameLengthForLocalCut = 6;  // longer than five characters
constexpr size_t kHostNameMax = 256;
constexpr size_t kPasswdBufferBytes = 16 * 1024;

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
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::string();
  bool worthKeeping = S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_size > 0);
  if (!worthKeeping) return std::string();
  std::string kept = path + std::string(kUnusableFileSuffix);
  if (::rename(path.c_str(), kept.c_str()) != 0) {
    return base::Err(PathError("rename", path + " " + kept, errno));
  }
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
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return out;
    return base::Err(PathError("stat", path, errno));
  }
  out.present = true;
  if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return out;
    return base::Err(PathError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return out;
  if (static_cast<uint64_t>(st.st_size) > kMaxConfigFileBytes) return out;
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

std::string passwdHome() {
  std::array<char, kPasswdBufferBytes> buf{};
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  return found->pw_dir != nullptr ? found->pw_dir : "";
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
    if (!kept->empty()) ::rename(kept->c_str(), path_.c_str());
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

base::Status ConfigStore::writeLocked(const Config& cfg) {
  if (auto st = MakeDirs(DirName(path_), kDirMode); !st) return st;
  return ReplaceFile(path_, EncodeConfig(cfg), kFileMode);
}

base::Result<std::string> DefaultConfigDir() {
  std::string base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // Relative values are invalid by the XDG rules and are ignored.
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') {
      base = home;
    } else if (std::string dir = passwdHome(); !dir.empty()) {
      base = std::move(dir);
    } else {
      return base::Err("neither $XDG_CONFIG_HOME nor $HOME are defined");
    }
    base += "/.config";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/" + std::string(kAppDirName);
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

std::string DefaultDeviceName() {
  std::array<char, kHostNameMax + 1> buf{};
  std::string host;
  if (::gethostname(buf.data(), kHostNameMax) == 0) host = buf.data();
  return DefaultDeviceNameFor(host, CurrentPlatform());
}

}  // namespace tessaro::profile
