#include "cmd/tessaro/station.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "cmd/tessaro/console_token.h"
#include "cmd/tessaro/ready_file.h"
#include "env_guard.h"
#include "network/http_client.h"
#include "relay/relay_server.h"
#include "webui/server.h"

namespace tessaro::cmd {
namespace {

namespace fs = std::filesystem;

// Whether something accepts TCP connections on 127.0.0.1:port.
bool tcpOpen(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // On loopback the answer comes at once: connect succeeds when the kernel queues the connection
  // on a listening socket, even before the server accepts it, and is refused when nothing listens.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A UDP port on 127.0.0.1 held without address reuse, as another program would.
struct HeldPort {
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port stays zero here, so bind lets the kernel pick a free one and getsockname reads back
    // which it was. The open socket keeps it taken for the object's lifetime.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd); }
  int fd = -1;
  uint16_t port = 0;
};

class StationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessaro-station-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Home points into the test directory as well, so a path derived from it lands where TearDown
    // deletes it.
    env_.Set("HOME", (dir_ / "home").string());
    opts_.configDir = (dir_ / "cfg").string();
    opts_.logDir = (dir_ / "logs").string();
    opts_.headless = true;
    settings_.relayLoopbackOnly = true;
    settings_.relayMustRun = true;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path record() const { return fs::path(opts_.configDir) / kConsoleRecordName; }
  // As the entry opens it: the options normalised first.
  base::Result<std::unique_ptr<Station>> open(const Options& o) {
    return Station::Open(normaliseOptions(o), settings_);
  }

  EnvGuard env_;
  fs::path dir_;
  Options opts_;
  StationSettings settings_;
};

TEST_F(StationTest, RunsAndStopsInOrderAndRemovesWhatItWrote) {
  opts_.readyFile = (dir_ / "run" / "ready.json").string();
  std::vector<std::string> mirrored;
  settings_.logMirror = [&](const relay::LogEntry& entry) { mirrored.push_back(entry.line); };
  auto st = open(opts_);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  Station& s = **st;
  EXPECT_TRUE(s.Relay().IsRunning());
  EXPECT_EQ(s.RelayStartError(), "");
  uint16_t consolePort = s.Console().BoundPort();
  EXPECT_TRUE(tcpOpen(consolePort));
  auto ready = readReadyFile(opts_.readyFile);
  ASSERT_TRUE(ready.has_value()) << ready.error().Message();
  EXPECT_EQ(ready->pid, int64_t(getpid()));
  EXPECT_EQ(ready->port, consolePort);
  auto rec = readReadyFile(record().string());
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->token, s.Console().Token());
  ASSERT_FALSE(mirrored.empty());
  EXPECT_NE(mirrored.front().find("家庭直连服务已启动"), std::string::npos) << mirrored.front();

  s.Stop();
  EXPECT_FALSE(s.Relay().IsRunning());
  EXPECT_FALSE(tcpOpen(consolePort));
  EXPECT_FALSE(fs::exists(opts_.readyFile));
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_NE(mirrored.back().find("家庭直连服务已停止"), std::string::npos) << mirrored.back();
  st->reset();  // a second, implicit stop does nothing
}

// The console token outlives a restart, kept 0600 beside the configuration;
// a given --ui-token wins and leaves it alone; a token replaced from the
// console is the next run's and the record's.
TEST_F(StationTest, ConsoleTokenIsKeptAcrossRunsAndReplacedFromTheConsole) {
  const fs::path kept = fs::path(opts_.configDir) / kConsoleTokenFileName;
  std::string first;
  {
    auto st = open(opts_);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    first = (*st)->Console().Token();
  }
  ASSERT_TRUE(fs::exists(kept));
  EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  {
    auto st = open(opts_);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ((*st)->Console().Token(), first) << "the token changed with the restart";
  }
  Options fixed = opts_;
  fixed.uiToken = "given-token";
  {
    auto st = open(fixed);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ((*st)->Console().Token(), "given-token");
  }
  std::string replaced;
  {
    auto st = open(opts_);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ((*st)->Console().Token(), first) << "a given token replaced the kept one";
    network::HTTPRequest req;
    req.method = "POST";
    req.url =
        "http://127.0.0.1:" + std::to_string((*st)->Console().BoundPort()) + "/api/regenerate-console-token";
    req.headers.push_back({"X-Relay-Token", first});
    network::HTTPClient client(network::NewPlainHTTPTransport(), std::chrono::seconds(10));
    auto r = client.Do(*base::Context::Background(), req);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->status, 200) << r->body;
    replaced = (*st)->Console().Token();
    EXPECT_NE(replaced, first);
    EXPECT_NE(r->Header("Set-Cookie").find(replaced), std::string::npos);
    auto rec = readReadyFile(record().string());
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->token, replaced);
  }
  auto st = open(opts_);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ((*st)->Console().Token(), replaced);
}

// Every way out of start-up takes down what was built, in order: these run
// the relay's last change notice against a console that must still exist
// (AddressSanitizer reports it otherwise) and leave no port, record or file.
TEST_F(StationTest, EveryFailedStartTakesDownWhatItBuilt) {
  HeldPort held;
  struct Case {
    std::string what;
    std::function<void(Options&)> tweak;
    std::string wantPrefix;
    bool configFault;  // restarting the same way cannot heal it
  };
  const std::vector<Case> cases = {
      {"ready file under a regular file",
       [&](Options& o) {
         std::ofstream(dir_ / "blocker") << "x";
         o.readyFile = (dir_ / "blocker" / "ready.json").string();
       },
       "写入 ready-file 失败: ", false},
      {"relay port held by another program", [&](Options& o) { o.port = held.port; },
       "Tessaro 未能启动（linux · UDP " + std::to_string(held.port) + "）：", true},
      {"console address that cannot be had", [](Options& o) { o.uiAddr = "127.0.0.1:bad"; },
       "启动控制台服务失败: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Options o = opts_;
    c.tweak(o);
    auto st = open(o);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message().rfind(c.wantPrefix, 0), 0u) << st.error().Message();
    EXPECT_EQ(st.error().Is(ErrStartupConfig), c.configFault);
    EXPECT_FALSE(fs::exists(record())) << "the console record goes with the failed start";
    if (!o.readyFile.empty()) {
      EXPECT_FALSE(fs::exists(o.readyFile));
    }
  }
  // The port that could not be bound was not stored: the next start uses the
  // configured one again.
  auto again = open(opts_);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_NE((*again)->Relay().Config().Port, held.port);
}

// Padded options reach the relay and the console as the run's values.
TEST_F(StationTest, PaddedOptionsArriveNormalised) {
  opts_.name = "  Den  ";
  opts_.uiAddr = " 127.0.0.1:0 ";
  opts_.uiToken = "  given-token ";
  opts_.readyFile = "  " + (dir_ / "ready.json").string() + " ";
  auto st = open(opts_);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ((*st)->Relay().Config().Name, "Den");
  EXPECT_EQ((*st)->Console().Token(), "given-token");
  EXPECT_TRUE(tcpOpen((*st)->Console().BoundPort()));
  EXPECT_TRUE(fs::exists(dir_ / "ready.json"));
}

TEST_F(StationTest, ConfigurationFileThatCannotBeReadStopsTheStart) {
  fs::create_directories(opts_.configDir);
  fs::path cfg = fs::path(opts_.configDir) / "config.json";
  fs::create_symlink("config.json", cfg);  // ELOOP on open: a read error
  auto st = open(opts_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message().rfind("初始化中转配置失败: 无法读取配置文件", 0), 0u)
      << st.error().Message();
  EXPECT_TRUE(st.error().Is(ErrStartupConfig));
  EXPECT_TRUE(fs::is_symlink(cfg));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(opts_.configDir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"config.json"}) << "nothing moved aside, nothing written";
}

TEST_F(StationTest, AnUnusableConfigurationIsKeptAndSaidInTheLog) {
  fs::create_directories(opts_.configDir);
  fs::path cfg = fs::path(opts_.configDir) / "config.json";
  std::ofstream(cfg) << "{not json";
  auto st = open(opts_);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ((*st)->KeptUnusableConfig(), cfg.string() + ".bad");
  bool logged = false;
  for (const auto& line : (*st)->Relay().Snapshot().Logs) {
    logged = logged || line.find("配置文件无法使用，已另存为 " + cfg.string() + ".bad") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  std::ifstream kept(cfg.string() + ".bad");
  std::string text((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "{not json");
}

}  // namespace
}  // namespace tessaro::cmd
