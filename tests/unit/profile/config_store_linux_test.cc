#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "profile/config_store.h"
#include "profile/pairing.h"

namespace tessaro::profile {
namespace {

namespace fs = std::filesystem;

constexpr const char* kValidSecret = "q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq80";  // 32 bytes

// Every test runs in a fresh temporary directory that also serves as HOME and
// XDG_CONFIG_HOME, so no real user file is ever read or written.
class ConfigStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tessaro-profile-XXXXXX").string();
    // mkdtemp writes the generated name over the X characters in place, so it needs the string's
    // own writable buffer, and it creates the directory.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    saveEnv("HOME", root_ / "home");
    saveEnv("XDG_CONFIG_HOME", root_ / "xdg");
    // Only the path is set; the directory is not created, because the first-start tests need it to
    // be missing. Tests that need it earlier go through writeFile or create it themselves.
    dir_ = root_ / "conf";
    path_ = (dir_ / "config.json").string();
  }
  void TearDown() override {
    // An empty optional means the variable did not exist and has to be unset again, which differs
    // from having been set to an empty string.
    for (auto& [name, value] : savedEnv_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    // The error_code form does not throw on a file system error, so a failed cleanup cannot turn
    // into a test failure.
    fs::remove_all(root_, ec);
  }

  void saveEnv(const std::string& name, const fs::path& value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied into a string before setenv runs, since the pointer from getenv may
    // not survive a change to the environment.
    savedEnv_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  void writeFile(const std::string& text) {
    fs::create_directories(dir_);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the store under test opens it.
    std::ofstream(path_, std::ios::binary) << text;
  }
  std::string readFile(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string readFile() const { return readFile(path_); }
  mode_t modeOf(const fs::path& p) const {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Drops the file type bits and keeps the permission bits along with setuid, setgid and sticky,
    // so a regular file with mode 0600 compares equal to 0600.
    return st.st_mode & 07777;
  }
  std::vector<std::string> dirEntries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted to allow comparison with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root_;
  fs::path dir_;
  std::string path_;
  std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv_;
};

// Lowers the largest file this process may write, so writes fail with EFBIG
// (even for root) instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // Ignored before the limit drops, because the default action of SIGXFSZ ends the process. With
    // the signal ignored, the write returns an error that the store can report.
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lower = old_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the soft
    // one again without special rights.
    lower.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  // Undoes the steps in reverse: the limit goes up first, so the low limit is never in force with
  // the old signal handler. Both settings apply to the whole process, so an object of this type
  // should live only around the call being tested.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  void (*oldHandler_)(int) = nullptr;
};

// The extra text is placed just before the closing brace, so it has to begin with a comma, as in
// ", \"legacyKey\": 1".
std::string validFile(const std::string& extra = "") {
  return std::string(R"({"id": "keep-me", "secret": ")") + kValidSecret + R"(", "name": "Den", "port": 50000,
    "relayEnabled": false, "servicePresets": ["xbox"], "wolDevices": [{"id": "w", "name": "PC", "mac": "aa"}])" +
         extra + "}";
}

TEST_F(ConfigStoreTest, NoFileCreatesAFreshIdentityWithPrivateModes) {
  ConfigStore store(path_);
  EXPECT_EQ(store.Path(), path_);
  auto loaded = store.LoadOrCreate("  Study PC ");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  const Config& cfg = loaded->Config;
  EXPECT_EQ(cfg.ID.size(), 36u);
  // In the text form of a UUID, index 14 is the version digit: eight digits and a dash, then four
  // digits and a dash, fill indexes 0 to 13. A 4 marks a random UUID.
  EXPECT_EQ(cfg.ID[14], '4');
  // 32 bytes are 256 bits; at six bits per character that takes 43 characters when no padding is
  // added.
  EXPECT_EQ(cfg.Secret.size(), 43u);
  EXPECT_EQ(loaded->Secret.size(), 32u);
  EXPECT_EQ(base::Base64URLEncode(loaded->Secret, false), cfg.Secret);
  EXPECT_EQ(cfg.Name, "Study PC");
  EXPECT_EQ(cfg.Port, 49295);
  EXPECT_TRUE(cfg.RelayEnabled);

  // The file must be exactly the encoding of the returned record, so memory and disk agree from
  // the first start.
  EXPECT_EQ(readFile(), EncodeConfig(cfg));
  EXPECT_EQ(modeOf(path_), 0600u);
  EXPECT_EQ(modeOf(dir_), 0700u);
  EXPECT_EQ(dirEntries(), std::vector<std::string>{"config.json"});

  // A second start reads the same identity back.
  auto again = ConfigStore(path_).LoadOrCreate("other");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Config, cfg);
  EXPECT_EQ(again->Secret, loaded->Secret);
}

TEST_F(ConfigStoreTest, NestedMissingParentsAreCreatedPrivate) {
  std::string deep = (root_ / "a" / "b" / "config.json").string();
  ASSERT_TRUE(ConfigStore(deep).LoadOrCreate("n").has_value());
  // Both missing levels are checked, because a private last directory alone would still leave its
  // new parent open to others.
  EXPECT_EQ(modeOf(root_ / "a"), 0700u);
  EXPECT_EQ(modeOf(root_ / "a" / "b"), 0700u);
}

TEST_F(ConfigStoreTest, UsableFileLoadsWithRepairsKeptInMemoryOnly) {
  struct Case {
    std::string file;
    uint16_t wantPort;
    std::string wantName;
  };
  std::string secretPadded = std::string(kValidSecret) + "=";
  // The cases in turn: a complete record is taken as it is; a padded secret is accepted and port 0
  // becomes 49295; a name of only white space becomes the trimmed default "Given" while port 7
  // stays; missing port and name are filled in and unknown keys are tolerated.
  for (const Case& c : std::vector<Case>{
           {validFile(), 50000, "Den"},
           {R"({"id": "i", "secret": ")" + secretPadded + R"(", "name": "N", "port": 0})", 49295, "N"},
           {R"({"id": "i", "secret": ")" + std::string(kValidSecret) + R"(", "name": "  \t", "port": 7})", 7,
            "Given"},
           {R"({"id": "i", "secret": ")" + std::string(kValidSecret) + R"(", "unknown": [1,{"a":null}]})",
            49295, "Given"},
       }) {
    writeFile(c.file);
    auto loaded = ConfigStore(path_).LoadOrCreate(" Given ");
    ASSERT_TRUE(loaded.has_value()) << c.file;
    EXPECT_EQ(loaded->Config.Port, c.wantPort) << c.file;
    EXPECT_EQ(loaded->Config.Name, c.wantName) << c.file;
    EXPECT_EQ(loaded->Secret.size(), 32u);
    EXPECT_EQ(readFile(), c.file) << "a loaded file is never rewritten";
    EXPECT_FALSE(fs::exists(path_ + ".bad"));
  }
}

TEST_F(ConfigStoreTest, BlankNameWithoutDefaultFallsBackToTheDeviceName) {
  writeFile(R"({"id": "i", "secret": ")" + std::string(kValidSecret) + R"(", "name": ""})");
  auto loaded = ConfigStore(path_).LoadOrCreate("");
  ASSERT_TRUE(loaded.has_value());
  // With both the stored name and the caller's default empty, the name derived from the device is
  // the last resort.
  EXPECT_EQ(loaded->Config.Name, DefaultDeviceName());
  EXPECT_FALSE(loaded->Config.Name.empty());
}

TEST_F(ConfigStoreTest, UnusableFileIsKeptAsBadAndReplacedByAFreshIdentity) {
  // Correctly encoded but only 16 bytes long, so it is the length check that has to reject it, not
  // the decoder.
  std::string shortSecret = base::Base64URLEncode(std::vector<uint8_t>(16, 7), false);
  // Each entry is unusable for its own reason: short secret, empty id, undecodable secret, port as
  // a string, relayEnabled as a string, an array at the top level, binary data, and a record cut
  // off after 40 bytes. The binary one passes its length of 19 explicitly because it contains null
  // bytes, and its literal is split since the E after \x7f would otherwise be read as another hex
  // digit.
  for (const std::string& file : std::vector<std::string>{
           R"({"id": "old", "secret": ")" + shortSecret + R"("})",
           R"({"id": "", "secret": ")" + std::string(kValidSecret) + R"("})",
           R"({"id": "old", "secret": "not base64!"})",
           R"({"id": "old", "secret": ")" + std::string(kValidSecret) + R"(", "port": "49295"})",
           R"({"id": "old", "secret": ")" + std::string(kValidSecret) + R"(", "relayEnabled": "yes"})",
           R"(["id", "old"])",
           std::string("\x7f"
                       "ELF\x02\x01\x01\0\0\xff\xfe garbage",
                       19),
           validFile().substr(0, 40),
       }) {
    // Nothing is cleaned up between rounds, so from the second round on this overwrites the fresh
    // record of the round before, and the .bad file has to be replaced as well.
    writeFile(file);
    auto loaded = ConfigStore(path_).LoadOrCreate("Fresh");
    ASSERT_TRUE(loaded.has_value()) << file;
    EXPECT_NE(loaded->Config.ID, "old");
    EXPECT_EQ(loaded->Config.ID.size(), 36u);
    EXPECT_EQ(loaded->Config.Name, "Fresh");
    EXPECT_EQ(readFile(), EncodeConfig(loaded->Config));
    EXPECT_EQ(readFile(path_ + ".bad"), file) << "the unusable file is kept byte for byte";
    EXPECT_EQ(dirEntries(), (std::vector<std::string>{"config.json", "config.json.bad"}));
  }
}

TEST_F(ConfigStoreTest, ANewerBadCopyReplacesAnOlderOneButAnEmptyFileDoesNot) {
  writeFile("first broken");
  ASSERT_TRUE(ConfigStore(path_).LoadOrCreate("n").has_value());
  writeFile("second broken");
  ASSERT_TRUE(ConfigStore(path_).LoadOrCreate("n").has_value());
  EXPECT_EQ(readFile(path_ + ".bad"), "second broken");

  // An empty file still leads to a fresh identity, but it must not push out a .bad copy that may
  // hold the user's only old record.
  writeFile("");
  auto loaded = ConfigStore(path_).LoadOrCreate("n");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(readFile(path_ + ".bad"), "second broken") << "an empty file holds nothing worth keeping";
  EXPECT_EQ(readFile(), EncodeConfig(loaded->Config));
}

TEST_F(ConfigStoreTest, OversizedFileIsNotReadButKept) {
  // A valid record padded just past the limit counts as unusable.
  std::string file = validFile(", \"pad\": \"" + std::string(kMaxConfigFileBytes, 'x') + "\"");
  writeFile(file);
  auto loaded = ConfigStore(path_).LoadOrCreate("n");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_NE(loaded->Config.ID, "keep-me");
  EXPECT_EQ(fs::file_size(path_ + ".bad"), file.size());

  // 100 MB (sparse, so the test stays cheap): never read, kept as it is.
  constexpr uintmax_t kHuge = 100u * 1000 * 1000;
  writeFile(validFile());
  // Growing the file adds zeros after the valid record, so a loader that read only the beginning
  // would still find "keep-me" there.
  fs::resize_file(path_, kHuge);
  loaded = ConfigStore(path_).LoadOrCreate("n");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_NE(loaded->Config.ID, "keep-me");
  EXPECT_EQ(fs::file_size(path_ + ".bad"), kHuge);
}

TEST_F(ConfigStoreTest, DirectoryInPlaceOfTheFileFailsAndIsLeftAlone) {
  // The directory is given contents so that replacing it, or moving it aside as if it were a
  // broken file, would be noticed.
  fs::create_directories(fs::path(path_) / "inner");
  std::ofstream(fs::path(path_) / "inner" / "note") << "mine";
  auto loaded = ConfigStore(path_).LoadOrCreate("n");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_NE(loaded.error().Message().find("config.json"), std::string::npos) << loaded.error().Message();
  EXPECT_TRUE(fs::is_directory(path_));
  EXPECT_EQ(readFile((fs::path(path_) / "inner" / "note").string()), "mine");
  EXPECT_EQ(dirEntries(), std::vector<std::string>{"config.json"}) << "no temporary file left behind";
}

TEST_F(ConfigStoreTest, FileThatCannotBeReadStopsAndTouchesNothing) {
  // A root-owned 0600 file left by a sudo run: as root the mode does not
  // keep us out, so the read error comes from a symlink loop instead.
  struct Case {
    std::string what;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"no read permission",
       [&] {
         writeFile(validFile());
         fs::permissions(path_, fs::perms::none);
       }},
      {"symlink loop",
       [&] {
         fs::create_directories(dir_);
         // The link points to its own name, so opening it fails with a loop error for every user,
         // root included.
         fs::create_symlink("config.json", path_);
       }},
  };
  for (const auto& c : cases) {
    // Each case starts from nothing, which also clears a file that a skipped case has planted.
    fs::remove_all(dir_);
    c.plant();
    if (c.what == "no read permission" && ::geteuid() == 0) continue;  // root reads it anyway
    // Listing names needs rights on the directory only, so this works even though the file in it
    // cannot be opened.
    std::vector<std::string> before = dirEntries();
    ConfigStore store(path_);
    auto loaded = store.LoadOrCreate("n");
    ASSERT_FALSE(loaded.has_value()) << c.what;
    EXPECT_NE(loaded.error().Message().find("无法读取配置文件"), std::string::npos)
        << loaded.error().Message();
    EXPECT_NE(loaded.error().Message().find("config.json"), std::string::npos) << loaded.error().Message();
    EXPECT_EQ(dirEntries(), before) << c.what << ": nothing renamed, nothing written";
    EXPECT_EQ(store.KeptUnusableFile(), "") << c.what;
  }
}

TEST_F(ConfigStoreTest, TheKeptCopyIsReported) {
  ConfigStore fresh(path_);
  ASSERT_TRUE(fresh.LoadOrCreate("n").has_value());
  EXPECT_EQ(fresh.KeptUnusableFile(), "") << "a first start keeps nothing";
  writeFile("{broken");
  ConfigStore store(path_);
  ASSERT_TRUE(store.LoadOrCreate("n").has_value());
  // The path describes the latest load only. The second load on the same object finds the fresh
  // file usable, so the report goes back to empty.
  EXPECT_EQ(store.KeptUnusableFile(), path_ + ".bad");
  ASSERT_TRUE(store.LoadOrCreate("n").has_value());
  EXPECT_EQ(store.KeptUnusableFile(), "") << "the next load found a usable file";
}

TEST_F(ConfigStoreTest, PipeInPlaceOfTheFileDoesNotBlock) {
  fs::create_directories(dir_);
  // Opening a pipe for reading normally waits until a writer appears, and there is none here. A
  // load that opened it in the plain way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  auto loaded = ConfigStore(path_).LoadOrCreate("n");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_TRUE(fs::is_regular_file(path_));
}

TEST_F(ConfigStoreTest, OlderSnapshotNeverOverwritesANewerOne) {
  auto store = std::make_shared<ConfigStore>(path_);
  auto loaded = store->LoadOrCreate("n");
  ASSERT_TRUE(loaded.has_value());
  Config a = loaded->Config;
  Config b = a;
  a.Name = "A";
  b.Name = "B";
  ConfigSnapshots snapshots(store);
  ASSERT_TRUE(snapshots.Save(b, 1000).has_value());
  ASSERT_TRUE(snapshots.Save(a, 999).has_value());
  EXPECT_EQ(store->LoadOrCreate("x")->Config.Name, "B");
  // A new secret counts as the snapshot of its generation.
  ASSERT_TRUE(snapshots.RegenerateSecret(b, 1001).has_value());
  ASSERT_TRUE(snapshots.Save(a, 1001).has_value());
  EXPECT_EQ(store->LoadOrCreate("x")->Config.Secret, b.Secret);
  // Generations are the writer's own: another writer on the store starts anew.
  ASSERT_TRUE(ConfigSnapshots(store).Save(a, 1).has_value());
  EXPECT_EQ(store->LoadOrCreate("x")->Config.Name, "A");
}

TEST_F(ConfigStoreTest, SaveWritesTheWholeRecordAndDropsUnknownKeys) {
  writeFile(validFile(", \"legacyKey\": 1"));
  ConfigStore store(path_);
  auto loaded = store.LoadOrCreate("n");
  ASSERT_TRUE(loaded.has_value());
  Config cfg = loaded->Config;
  cfg.ExtraTCPPorts = {8080};
  // The record has no place for legacyKey, so the key survives loading, which leaves the file
  // alone, and disappears with the first save.
  ASSERT_TRUE(store.Save(cfg).has_value());
  std::string text = readFile();
  EXPECT_EQ(text, EncodeConfig(cfg));
  EXPECT_EQ(text.find("legacyKey"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(modeOf(path_), 0600u);
  EXPECT_EQ(dirEntries(), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigStoreTest, SaveReplacesAStaleTemporaryFileAndAnOpenMode) {
  writeFile(validFile());
  std::ofstream(path_ + ".tmp") << "stale";
  // Readable by everyone, so the check for 0600 shows that saving does not carry over the mode of
  // the file it replaces.
  fs::permissions(path_, fs::perms(0644));
  ConfigStore store(path_);
  Config cfg = store.LoadOrCreate("n")->Config;
  ASSERT_TRUE(store.Save(cfg).has_value());
  EXPECT_EQ(modeOf(path_), 0600u);
  EXPECT_EQ(dirEntries(), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigStoreTest, FailedWriteLeavesTheOldFileAndNoTemporary) {
  writeFile(validFile());
  ConfigStore store(path_);
  Config cfg = store.LoadOrCreate("n")->Config;
  std::string before = readFile();
  Config changed = cfg;
  changed.Name = "changed";
  // Declared outside the block so that the size limit is lifted before the checks run; otherwise a
  // failing check could not write a long message to a log file.
  base::Status st;
  {
    FileSizeLimit limit(16);  // the write of the temporary file fails part-way
    st = store.Save(changed);
  }
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("config.json.tmp"), std::string::npos) << st.error().Message();
  // The failed write concerned config.json.tmp, so the record in place must still be the earlier
  // one, byte for byte.
  EXPECT_EQ(readFile(), before);
  EXPECT_EQ(dirEntries(), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigStoreTest, UnusableFileIsPutBackWhenTheFreshOneCannotBeWritten) {
  writeFile("{broken but precious");
  base::Result<LoadedConfig> loaded = LoadedConfig{};
  {
    // Eight bytes are too few for any fresh record. The broken file must then be back under its
    // own name, with neither a .bad nor a .tmp file beside it, so that a failed start loses
    // nothing.
    FileSizeLimit limit(8);
    loaded = ConfigStore(path_).LoadOrCreate("n");
  }
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(readFile(), "{broken but precious");
  EXPECT_EQ(dirEntries(), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigStoreTest, FreshIdentityThatCannotBeWrittenIsAnError) {
  // The parent of the configuration directory is a regular file.
  std::ofstream(root_ / "blocker") << "x";
  // A directory cannot be created below a regular file, not even by root, so this failure does not
  // depend on who runs the test.
  auto loaded = ConfigStore((root_ / "blocker" / "config.json").string()).LoadOrCreate("n");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(readFile((root_ / "blocker").string()), "x");
}

TEST_F(ConfigStoreTest, ConcurrentSavesEachLeaveOneWholeRecord) {
  ConfigStore store(path_);
  Config base = store.LoadOrCreate("n")->Config;
  constexpr int kWriters = 4;
  constexpr int kSavesEach = 8;
  std::vector<Config> records;
  for (int w = 0; w < kWriters; ++w) {
    Config cfg = base;
    cfg.Name = "writer " + std::to_string(w);
    // The writers use 50, 100, 150 and 200 ports, so their records differ in length. A short
    // record written over a longer one would leave a tail behind and match none of them.
    cfg.ExtraTCPPorts.assign(static_cast<size_t>(w + 1) * 50, static_cast<uint16_t>(1000 + w));
    records.push_back(cfg);
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    // The writer number is captured by value because the loop changes it while the threads run.
    // The store is shared on purpose: the saves must not disturb each other through its one
    // temporary file name.
    threads.emplace_back([&, w] {
      for (int i = 0; i < kSavesEach; ++i) {
        if (!store.Save(records[static_cast<size_t>(w)]).has_value()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::string text = readFile();
  bool matchesOne = false;
  // Which writer finishes last is not fixed, so any one complete record is accepted, but a mixture
  // of two is not.
  for (const auto& r : records) matchesOne |= text == EncodeConfig(r);
  EXPECT_TRUE(matchesOne) << text.substr(0, 200);
  EXPECT_EQ(dirEntries(), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigStoreTest, RegenerateSecretStoresANewSecretInRecordAndFile) {
  ConfigStore store(path_);
  auto loaded = store.LoadOrCreate("n");
  ASSERT_TRUE(loaded.has_value());
  Config cfg = loaded->Config;
  // The call changes the caller's record as well as the file, and returns the raw bytes whose
  // encoding is stored in cfg.Secret. The id stays the same, so the device keeps its identity.
  auto secret = store.RegenerateSecret(cfg);
  ASSERT_TRUE(secret.has_value()) << secret.error().Message();
  EXPECT_EQ(secret->size(), 32u);
  EXPECT_NE(*secret, loaded->Secret);
  EXPECT_EQ(cfg.Secret, base::Base64URLEncode(*secret, false));
  EXPECT_EQ(cfg.ID, loaded->Config.ID);
  auto reread = ConfigStore(path_).LoadOrCreate("n");
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(reread->Secret, *secret);
}

TEST_F(ConfigStoreTest, RegenerateSecretThatCannotBeWrittenKeepsTheOldSecret) {
  ConfigStore store(path_);
  Config cfg = store.LoadOrCreate("n")->Config;
  std::string before = cfg.Secret;
  std::string fileBefore = readFile();
  base::Result<base::Bytes> secret = base::Bytes{};
  {
    FileSizeLimit limit(16);
    secret = store.RegenerateSecret(cfg);
  }
  ASSERT_FALSE(secret.has_value());
  // The record may change only once the file is written; otherwise the running program would use a
  // secret that is gone after the next start.
  EXPECT_EQ(cfg.Secret, before);
  EXPECT_EQ(readFile(), fileBefore);
}

TEST_F(ConfigStoreTest, DefaultDirectoryFollowsXDGThenHome) {
  auto dir = DefaultConfigDir();
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, (root_ / "xdg" / "Tessaro").string());

  ::setenv("XDG_CONFIG_HOME", "relative/path", 1);
  // A relative XDG_CONFIG_HOME is ignored, as if it were unset, because the result would depend on
  // the current directory. The path then falls back to .config below HOME.
  EXPECT_EQ(*DefaultConfigDir(), (root_ / "home" / ".config" / "Tessaro").string());
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(*DefaultConfigDir(), (root_ / "home" / ".config" / "Tessaro").string());
}

TEST(DefaultDeviceName, HostNameUnlessItSaysNothing) {
  struct Case {
    const char* host;
    const char* platform;
    const char* want;
  };
  // A trailing .local is cut off first: "x.local" gives "x", while ".local" leaves nothing and
  // falls back to the platform's name. "localhost" counts as saying nothing too, and an unknown
  // platform such as "tv" gets the general name without a prefix.
  for (const Case& c : std::initializer_list<Case>{
           {"studio-nas", "linux", "studio-nas"},
           {"Mac-mini.local", "mac", "Mac-mini"},
           {"x.local", "linux", "x"},
           {".local", "linux", "Linux 家庭直连"},
           {"localhost", "nas", "NAS 家庭直连"},
           {"", "ios", "iPhone 家庭直连"},
           {"", "box", "家庭直连盒"},
           {"", "android", "Android 家庭直连"},
           {"", "windows", "Windows 家庭直连"},
           {"", "mac", "Mac 家庭直连"},
           {"", "", "家庭直连"},
           {"", "tv", "家庭直连"},
       }) {
    EXPECT_EQ(DefaultDeviceNameFor(c.host, c.platform), c.want) << c.host << "/" << c.platform;
  }
}

}  // namespace
}  // namespace tessaro::profile
