/*
 * Tests the tray's texts and menu, the actions behind its entries and the application icon files,
 * all without a desktop. trayViewFor is checked as a plain function from a relay snapshot and the
 * autostart flag to a view. TrayController gets a real relay server and hooks that count calls or
 * keep a flag: a choice goes in by entry ID, and its effect is read from the relay, the stored
 * configuration, the counters and a fresh view. The icon tests render PNGs and write them into a
 * temporary icon theme.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/strings.h"
#include "cmd/tessaro/desktop_icon.h"
#include "cmd/tessaro/desktop_tray.h"
#include "profile/config_store.h"
#include "relay/relay_server.h"

namespace tessaro::cmd {
namespace {

std::string tempDir() {
  // mkdtemp fills in the X characters inside this string's own buffer, so it has to be a writable
  // local.
  std::string tmpl = (std::filesystem::temp_directory_path() / "tessaro-desktop-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

std::vector<std::string> labels(const TrayView& v) {
  std::vector<std::string> out;
  for (const auto& i : v.menu) out.push_back(i.separator ? "--" : i.label);
  return out;
}

// The result refers into the view's menu, so the view must outlive it; a temporary view serves
// only within the same full expression. A missing ID records a test failure and yields a static
// empty entry, so the caller's further checks still have something valid to read.
const TrayMenuItem& entry(const TrayView& v, int id) {
  for (const auto& i : v.menu) {
    if (i.id == id) return i;
  }
  static TrayMenuItem none;
  ADD_FAILURE() << "no entry " << id;
  return none;
}

relay::Snapshot snapshot(bool running, std::string client, int hosts) {
  relay::Snapshot s;
  s.IsRunning = running;
  s.ActiveClientName = std::move(client);
  // The expected texts use only the number of hosts, so default entries are enough.
  s.DiscoveredHosts.resize(hosts);
  return s;
}

TEST(TrayView, TextsAndMenuFollowTheRelayState) {
  struct Case {
    relay::Snapshot snap;
    std::string tooltip, status, toggle;
    bool refreshEnabled;
  } cases[] = {
      {snapshot(false, "", 0), "Tessaro 家庭直连 · 已暂停", "家庭直连已暂停", "开启家庭直连", false},
      // A stopped relay says it is paused even when a name lingers.
      {snapshot(false, "iPhone", 2), "Tessaro 家庭直连 · 已暂停", "家庭直连已暂停", "开启家庭直连", false},
      {snapshot(true, "", 0), "Tessaro 家庭直连 · 已就绪 (0 台 PS5)", "家庭直连已就绪 · 0 台 PS5",
       "暂停家庭直连", true},
      {snapshot(true, "", 3), "Tessaro 家庭直连 · 已就绪 (3 台 PS5)", "家庭直连已就绪 · 3 台 PS5",
       "暂停家庭直连", true},
      {snapshot(true, "小明的 iPhone", 1), "Tessaro 家庭直连 · 小明的 iPhone 游玩中",
       "正在游玩：小明的 iPhone", "暂停家庭直连", true},
  };
  for (const auto& c : cases) {
    TrayView v = trayViewFor(c.snap, false);
    EXPECT_EQ(v.tooltip, c.tooltip);
    // Only the status line and the toggle's label vary with the state; the other six entries, two
    // separators among them, keep their text and place. A client's name takes the place of the
    // host count: the last case has one host, yet its texts do not mention it.
    std::vector<std::string> want = {c.status,         "--",           "打开主窗口", c.toggle,
                                     "刷新网络与主机", "开机自动启动", "--",         "退出 Tessaro"};
    EXPECT_EQ(labels(v), want);
    EXPECT_FALSE(v.menu[0].enabled) << "the status line is never clickable";
    EXPECT_EQ(entry(v, kTrayRefreshID).enabled, c.refreshEnabled) << c.tooltip;
    EXPECT_TRUE(entry(v, kTrayToggleRelayID).enabled);
    EXPECT_TRUE(entry(v, kTrayQuitID).enabled);
  }
}

TEST(TrayView, AutostartIsACheckItemFollowingTheEntry) {
  for (bool on : {false, true}) {
    TrayView v = trayViewFor(snapshot(true, "", 0), on);
    const TrayMenuItem& a = entry(v, kTrayAutoStartID);
    EXPECT_TRUE(a.checkable);
    EXPECT_EQ(a.checked, on);
  }
  EXPECT_FALSE(entry(trayViewFor(snapshot(true, "", 0), true), kTrayShowID).checkable);
}

TEST(TrayView, TooltipIsCutToItsLimitOnCharacterBoundaries) {
  std::string longName;
  // This character takes three bytes in UTF-8, so a limit counted in bytes could cut through one.
  // The rune count below pins the limit to characters, and the validity check would catch a split
  // one.
  for (int i = 0; i < 200; ++i) longName += "机";
  TrayView v = trayViewFor(snapshot(true, longName, 0), false);
  EXPECT_EQ(base::RuneCount(v.tooltip), kTrayTooltipMaxChars);
  EXPECT_TRUE(base::ValidUTF8(v.tooltip));
  EXPECT_TRUE(base::HasPrefix(v.tooltip, "Tessaro 家庭直连 · 机机"));
  // The menu line has no such limit.
  EXPECT_TRUE(base::Contains(v.menu[0].label, longName));
}

class TrayControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tempDir();
    relay::RelayServerOptions o;
    o.Store = std::make_shared<profile::ConfigStore>(dir_ + "/config.json");
    o.LogDir = dir_ + "/logs";
    o.BindLoopbackOnly = true;
    o.DisableSideEffects = true;
    auto r = relay::NewRelayServer(std::move(o));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    relay_ = std::move(*r);

    // The hooks capture the fixture, whose counters are declared after tray_ and would be
    // destroyed before it, so TearDown has to reset the controller first. The counters are atomic
    // because a refresh reports from its own task.
    TrayHooks hooks;
    hooks.show = [this] { ++shows_; };
    hooks.quit = [this] { ++quits_; };
    hooks.consoleChanged = [this] { ++notices_; };
    hooks.getAutoStart = [this] { return autoStart_.load(); };
    hooks.setAutoStart = [this](bool on) -> base::Status {
      // Counted before the possible failure, so a test can tell a write that failed from one that
      // was never tried.
      ++autoStartWrites_;
      if (failAutoStart_) return base::Err("read-only");
      autoStart_ = on;
      return base::Ok();
    };
    tray_ = std::make_unique<TrayController>(*relay_, std::move(hooks));
  }
  void TearDown() override {
    // The controller goes first because it was built on a reference to the relay and may still
    // have a refresh running. The relay is stopped before its directory is deleted. It is null if
    // SetUp gave up early, since TearDown runs even then.
    tray_.reset();
    if (relay_) relay_->Stop();
    relay_.reset();
    std::filesystem::remove_all(dir_);
  }
  bool storedRelayEnabled() {
    // A second store on the same file, so the answer comes from the disk and not from the relay's
    // memory. A failed load is recorded as a test failure and read as false.
    profile::ConfigStore store(dir_ + "/config.json");
    auto loaded = store.LoadOrCreate("");
    EXPECT_TRUE(loaded.has_value());
    return loaded.has_value() && loaded->Config.RelayEnabled;
  }

  std::string dir_;
  std::unique_ptr<relay::RelayServer> relay_;
  std::unique_ptr<TrayController> tray_;
  std::atomic<int> shows_{0}, quits_{0}, notices_{0}, autoStartWrites_{0};
  std::atomic<bool> autoStart_{false};
  bool failAutoStart_ = false;
};

TEST_F(TrayControllerTest, ToggleStopsAndStartsTheRelayAndStoresThePreference) {
  ASSERT_TRUE(relay_->Start(0).has_value());
  // The toggle is complete when Choose returns: relay state, stored preference and notice are
  // checked without waiting, unlike the refresh entry further down.
  tray_->Choose(kTrayToggleRelayID);
  EXPECT_FALSE(relay_->IsRunning());
  EXPECT_FALSE(storedRelayEnabled());
  EXPECT_EQ(notices_, 1);
  TrayView v = tray_->View();
  EXPECT_EQ(v.tooltip, "Tessaro 家庭直连 · 已暂停");
  EXPECT_EQ(entry(v, kTrayToggleRelayID).label, "开启家庭直连");
  EXPECT_FALSE(entry(v, kTrayRefreshID).enabled);

  tray_->Choose(kTrayToggleRelayID);
  EXPECT_TRUE(relay_->IsRunning());
  EXPECT_TRUE(storedRelayEnabled());
  EXPECT_EQ(notices_, 2);
  EXPECT_EQ(entry(tray_->View(), kTrayToggleRelayID).label, "暂停家庭直连");
}

TEST_F(TrayControllerTest, AutostartFlipsTheEntryAndIgnoresAFailure) {
  tray_->Choose(kTrayAutoStartID);
  EXPECT_TRUE(autoStart_);
  EXPECT_TRUE(entry(tray_->View(), kTrayAutoStartID).checked);
  tray_->Choose(kTrayAutoStartID);
  EXPECT_FALSE(autoStart_);
  failAutoStart_ = true;
  // The state is off, so this choice asks for on and the write is refused. The attempt and its
  // notice still count, which gives three of each for three choices.
  tray_->Choose(kTrayAutoStartID);
  EXPECT_FALSE(entry(tray_->View(), kTrayAutoStartID).checked) << "the mark shows the real state";
  EXPECT_EQ(autoStartWrites_, 3);
  EXPECT_EQ(notices_, 3);
}

TEST_F(TrayControllerTest, ShowQuitRefreshAndUnknownEntries) {
  tray_->Choose(kTrayShowID);
  tray_->Choose(kTrayQuitID);
  // IDs without an entry are dropped: the counters stay at the one real show and quit, and none of
  // the four calls sends a notice.
  tray_->Choose(0);
  tray_->Choose(4242);
  EXPECT_EQ(shows_, 1);
  EXPECT_EQ(quits_, 1);
  EXPECT_EQ(notices_, 0);
  // The refresh runs on a task of its own; the controller waits for it when it goes.
  tray_->Choose(kTrayRefreshID);
  tray_.reset();
  EXPECT_EQ(notices_, 1);
}

// PNG: signature, then the IHDR chunk with width and height big-endian.
uint32_t be32(const std::string& s, size_t at) {
  // The step through uint8_t matters where char is signed: a byte such as 0x80 would otherwise be
  // sign-extended and set all the higher bits. The bytes 00 00 01 00 give 256.
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

TEST(AppIcon, EverySizeIsAPNGOfThatSize) {
  for (int size : kAppIconSizes) {
    std::string png = renderAppIconPNG(size);
    // Eight bytes of signature, four of chunk length, four of chunk type and four each for width
    // and height make 24, so the reads at 12, 16 and 20 stay inside the string.
    ASSERT_GT(png.size(), 24u) << size;
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(be32(png, 16), uint32_t(size));
    EXPECT_EQ(be32(png, 20), uint32_t(size));
  }
  // A size of zero or less yields an empty string, not an image.
  EXPECT_TRUE(renderAppIconPNG(0).empty());
  EXPECT_TRUE(renderAppIconPNG(-5).empty());
}

TEST(AppIcon, FilesGoIntoAnIconThemeAndReplaceOlderOnes) {
  std::string dir = tempDir();
  // An older icon with other bytes and mode 0600. It must end up with the new image and 0644, so
  // neither content nor mode may carry over.
  std::string stale = dir + "/icons/hicolor/48x48/apps/tessaro.png";
  std::filesystem::create_directories(std::filesystem::path(stale).parent_path());
  std::ofstream(stale) << "old";
  ::chmod(stale.c_str(), 0600);

  auto files = writeAppIcons(dir);
  ASSERT_TRUE(files.has_value()) << files.error().Message();
  EXPECT_EQ(files->themeDir, dir + "/icons");
  ASSERT_EQ(files->files.size(), kAppIconSizes.size());
  // The returned paths follow the order of kAppIconSizes, one for each size, so one index serves
  // both lists.
  for (size_t i = 0; i < kAppIconSizes.size(); ++i) {
    int n = kAppIconSizes[i];
    std::string want =
        dir + "/icons/hicolor/" + std::to_string(n) + "x" + std::to_string(n) + "/apps/tessaro.png";
    EXPECT_EQ(files->files[i], want);
    struct stat st {};
    ASSERT_EQ(::stat(want.c_str(), &st), 0) << want;
    EXPECT_EQ(st.st_mode & 0777, 0644u) << want;
  }
  std::ifstream in(stale, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // This holds only if rendering is repeatable, with the same bytes for the same size.
  EXPECT_EQ(content, renderAppIconPNG(48));
  std::filesystem::remove_all(dir);
}

TEST(AppIcon, AnUnwritableDataDirectoryIsAnError) {
  std::string dir = tempDir();
  // A regular file in this place blocks the folders below it even for root, whom missing write
  // permission would not stop.
  std::ofstream(dir + "/icons") << "a file where the folder should be";
  EXPECT_FALSE(writeAppIcons(dir).has_value());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tessaro::cmd
