#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/task_group.h"
#include "base/wake_queue.h"
#include "platform/autostart.h"
#include "platform/device_name.h"
#include "platform/files.h"
#include "platform/firewall.h"
#include "platform/realtime.h"
#include "platform/shell.h"
#include "platform/single_instance.h"

namespace tessaro::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A private HOME and XDG tree per test, so the real user's files are never touched.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessaro-platform-test-XXXXXX";
    // mkdtemp replaces the Xs in place, which is why the template is a writable array and not a
    // string literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // A variable that a test sets has to be in this list: TearDown restores only what was saved
    // here, so another one would leak into later tests.
    for (const char* name :
         {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "LOCALAPPDATA", "TMPDIR", "TESSARO_NAME",
          "TESSARO_PLATFORM", "XDG_STATE_HOME", "STATE_DIRECTORY", "LOGS_DIRECTORY", "TESSARO_LOG_DIR"}) {
      const char* v = std::getenv(name);
      // An unset variable is kept as nullopt, apart from one set to an empty string, so that
      // TearDown can tell which to unset.
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      unsetenv(name);
    }
    // The home directory is named but not created, so code that writes below it has to make the
    // parent directories itself.
    setEnv("HOME", (root_ / "home").string());
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    fs::remove_all(root_);
  }
  static void setEnv(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(DeviceName, Rules) {
  // The name is chosen in three steps: the trimmed environment name, then the trimmed host without
  // a final ".local", then a label for the platform token. A host that is empty or "localhost"
  // after trimming is passed over, so " localhost.local" ends up at the Android label. "local" and
  // "xlocal" stay whole because the ending includes the dot, and an unknown token gives the common
  // ending alone. Cases that get as far as the token all supply one, since an empty token would be
  // looked up elsewhere.
  struct Case {
    const char* envName;
    const char* host;
    const char* token;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"  Living Room  ", "studio.local", "nas", "Living Room"},
      {"", "studio.local", "nas", "studio"},
      {"   ", "studio", "", "studio"},
      {"", "localhost", "nas", "NAS 家庭直连"},
      {"", "", "ios", "iPhone 家庭直连"},
      {"", ".local", "mac", "Mac 家庭直连"},  // six characters: the ending goes, nothing is left
      {"", "x.local", "box", "x"},
      {"", "local", "box", "local"},
      {"", "xlocal", "box", "xlocal"},
      {"", " localhost.local", "android", "Android 家庭直连"},
      {"", "", "windows", "Windows 家庭直连"},
      {"", "", "linux", "Linux 家庭直连"},
      {"", "", "toaster", "家庭直连"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.envName) + "|" + c.host + "|" + c.token);
    EXPECT_EQ(DeviceNameFrom(c.envName, c.host, c.token), c.want);
  }
}

// Without TESSARO_PLATFORM an empty token means Linux; with it, the value is trimmed and matched
// regardless of case. The variables stay set from step to step, and in the last one TESSARO_NAME
// wins over the token passed in.
TEST_F(PlatformTest, EmptyPlatformTokenMeansTheCurrentPlatform) {
  EXPECT_EQ(DeviceNameFrom("", "localhost", ""), "Linux 家庭直连");
  setEnv("TESSARO_PLATFORM", " NAS ");
  EXPECT_EQ(DeviceNameFrom("", "localhost", ""), "NAS 家庭直连");
  setEnv("TESSARO_NAME", " Den ");
  EXPECT_EQ(DefaultDeviceNameForPlatform("nas"), "Den");
}

TEST_F(PlatformTest, LogDirectoryFallbacks) {
  struct Case {
    std::map<std::string, std::string> env;  // on top of HOME=<root>/home
    std::string want;
  };
  const std::string home = (root_ / "home").string();
  // The order of precedence is TESSARO_LOG_DIR, LOGS_DIRECTORY, STATE_DIRECTORY, XDG_STATE_HOME
  // and finally HOME. The first three are used as they stand, while the last two get a "tessaro"
  // directory appended. A colon-separated STATE_DIRECTORY counts with its first entry.
  const std::vector<Case> cases = {
      {{}, home + "/.local/state/tessaro"},
      {{{"XDG_STATE_HOME", "relative/state"}}, home + "/.local/state/tessaro"},  // not absolute: ignored
      {{{"XDG_STATE_HOME", "/var/state/u"}}, "/var/state/u/tessaro"},
      {{{"STATE_DIRECTORY", "/var/lib/tessaro"}, {"XDG_STATE_HOME", "/var/state/u"}}, "/var/lib/tessaro"},
      {{{"STATE_DIRECTORY", "/var/lib/tessaro:/var/lib/other"}}, "/var/lib/tessaro"},
      {{{"LOGS_DIRECTORY", "/var/log/tessaro"}, {"STATE_DIRECTORY", "/var/lib/tessaro"}}, "/var/log/tessaro"},
      {{{"TESSARO_LOG_DIR", "/srv/logs"}, {"LOGS_DIRECTORY", "/var/log/tessaro"}}, "/srv/logs"},
      // The old places no longer count, and neither does the temporary directory.
      {{{"LOCALAPPDATA", "/data/local"}, {"XDG_CACHE_HOME", "/var/cache/u"}, {"TMPDIR", "/scratch"}},
       home + "/.local/state/tessaro"},
  };
  for (const auto& c : cases) {
    // Cases must not inherit from each other: /srv/logs, left over from the case before the last,
    // would outrank everything the last one sets.
    for (const char* name : {"XDG_STATE_HOME", "STATE_DIRECTORY", "LOGS_DIRECTORY", "TESSARO_LOG_DIR",
                             "LOCALAPPDATA", "XDG_CACHE_HOME", "TMPDIR"}) {
      unsetenv(name);
    }
    for (const auto& [name, value] : c.env) setEnv(name.c_str(), value);
    std::string shown;
    for (const auto& [name, value] : c.env) shown += name + "=" + value + " ";
    EXPECT_EQ(DefaultLogDir(), c.want) << shown;
  }
  EXPECT_FALSE(fs::exists(root_ / "home" / ".local")) << "the directory is not created here";
}

// Reads one Exec value back the way a desktop does: string escapes first,
// then quoted-argument rules, then %% field codes in each argument.
std::vector<std::string> decodeExec(const std::string& value) {
  // First pass, over the whole value: four backslashes in the file become two here, and the
  // quoted-argument pass turns those into one. An escape that is not listed keeps its character
  // and drops the backslash.
  std::string unescaped;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      char n = value[++i];
      unescaped += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n == 's' ? ' ' : n;
    } else {
      unescaped += value[i];
    }
  }
  std::vector<std::string> args;
  std::string cur;
  // `any` records that an argument has begun. A pair of empty quotes therefore yields an empty
  // argument, while a run of spaces yields none.
  bool inQuotes = false, any = false;
  for (size_t i = 0; i < unescaped.size(); ++i) {
    char c = unescaped[i];
    if (inQuotes) {
      // Inside quotes a backslash takes the next character literally, so an escaped quote does not
      // end the argument; spaces are kept as well.
      if (c == '\\' && i + 1 < unescaped.size())
        cur += unescaped[++i];
      else if (c == '"')
        inQuotes = false;
      else
        cur += c;
    } else if (c == '"') {
      inQuotes = any = true;
    } else if (c == ' ') {
      if (any) args.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += c;
      any = true;
    }
  }
  // The last argument has no space after it to push it.
  if (any) args.push_back(cur);
  // Joins doubled percent signs, so "/100%%/t" reads back as "/100%/t". A single one is left as it
  // is.
  for (auto& a : args) {
    std::string expanded;
    for (size_t i = 0; i < a.size(); ++i) {
      expanded += a[i];
      if (a[i] == '%' && i + 1 < a.size() && a[i + 1] == '%') ++i;
    }
    a = expanded;
  }
  return args;
}

TEST(AutoStart, ExecValueQuotesAnyPath) {
  // Pins the exact text for a plain path; the paths below are checked by decoding them, so their
  // escaping may take any form that reads back correctly.
  EXPECT_EQ(AutoStartExecValue("/usr/bin/tessaro"), "\"/usr/bin/tessaro\" --minimized");
  for (std::string exe :
       {"/opt/My Apps/tessaro", "/a\"b/$HOME/`x`", "/back\\slash", "/100%/t", "/new\nline\t", "/家庭/直连"}) {
    SCOPED_TRACE(exe);
    std::string value = AutoStartExecValue(exe);
    // A raw newline would end the Exec line, and the rest of the path would be read as another
    // line of the entry.
    EXPECT_EQ(value.find('\n'), std::string::npos) << "one line";
    EXPECT_EQ(decodeExec(value), (std::vector<std::string>{exe, "--minimized"}));
  }
}

TEST_F(PlatformTest, AutoStartRoundTrip) {
  fs::path entry = root_ / "home" / ".config" / "autostart" / "Tessaro.desktop";
  EXPECT_EQ(AutoStartEntryPath(), entry.string());
  EXPECT_FALSE(GetAutoStart());
  EXPECT_TRUE(SetAutoStart(false)) << "switching off without an entry succeeds";

  ASSERT_TRUE(SetAutoStart(true));
  EXPECT_TRUE(GetAutoStart());
  std::string text = read(entry);
  // The entry has to start the running program, which here is the test binary. Searching with a
  // newline on both sides makes sure Exec fills a whole line.
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  EXPECT_NE(text.find("\nExec=" + AutoStartExecValue(exe) + "\n"), std::string::npos) << text;
  // rfind with position 0 matches at the start only, so this requires the group header to be the
  // very first line.
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
  struct stat st;
  ASSERT_EQ(stat(entry.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  ASSERT_TRUE(SetAutoStart(true)) << "writing again replaces the entry";
  ASSERT_TRUE(SetAutoStart(false));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(GetAutoStart());
  // Anything still in the directory fails the test, such as a temporary file left by the two
  // writes. The directory itself must survive switching off, because the iterator throws if it is
  // gone.
  for (const auto& e : fs::directory_iterator(entry.parent_path()))
    ADD_FAILURE() << "left behind: " << e.path();
}

TEST_F(PlatformTest, AutoStartFollowsXDGConfigHomeAndReadsForeignEntries) {
  setEnv("XDG_CONFIG_HOME", (root_ / "cfg").string());
  fs::path entry = root_ / "cfg" / "autostart" / "Tessaro.desktop";
  ASSERT_EQ(AutoStartEntryPath(), entry.string());
  fs::create_directories(entry.parent_path());
  struct Case {
    std::string text;
    bool want;
  };
  // An entry counts as on when the [Desktop Entry] group has an Exec that is not blank and neither
  // Hidden=true nor the GNOME key set to false. The binary case gives its length, 17, because it
  // begins with a NUL and would otherwise be read as empty.
  const std::vector<Case> cases = {
      {"[Desktop Entry]\nExec=\"/x\" --minimized\n", true},
      {"[Desktop Entry]\nExec=   \n", false},
      {"[Desktop Entry]\nName=Tessaro\n", false},
      {"[Other]\nExec=/x\n", false},
      {"[Desktop Entry]\nExec=/x\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=/x\nX-GNOME-Autostart-enabled=false\n", false},
      {std::string("\0\xff\xfe[Desktop Entry", 17), false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // GetAutoStart reads it.
    std::ofstream(entry, std::ios::binary | std::ios::trunc) << c.text;
    EXPECT_EQ(GetAutoStart(), c.want);
  }
  fs::remove(entry);
  // Neither reading nor writing may get past the directory: both calls report false, and it must
  // still be there afterwards.
  fs::create_directory(entry);  // a directory in the entry's place
  EXPECT_FALSE(GetAutoStart());
  EXPECT_FALSE(SetAutoStart(true));
  EXPECT_TRUE(fs::is_directory(entry));
}

TEST(Firewall, NotManagedOnThisSystem) {
  EXPECT_EQ(FirewallRuleName(49295), "Tessaro UDP 49295");
  EXPECT_FALSE(CheckFirewallRule(0));
  EXPECT_FALSE(CheckFirewallRule(49295));
  // Port 0 is refused with a message of its own. A valid port gets the general text with the
  // reason after it, and the underlying error stays reachable through Cause.
  auto zero = AddFirewallRuleElevated(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Message(), "无效端口号");
  auto add = AddFirewallRuleElevated(49295);
  ASSERT_FALSE(add);
  EXPECT_EQ(add.error().Message().rfind("未能授予管理员权限或操作已取消：", 0), 0u) << add.error().Message();
  ASSERT_NE(add.error().Cause(), nullptr);
}

// The process id and a fresh UUID keep guards apart between test processes running at once and
// between tests in one process.
std::string uniqueGuardName() { return "Tessaro_Test_" + std::to_string(getpid()) + "_" + base::NewUUIDv4(); }

TEST(SingleInstance, SecondStartKnocksAndTheFirstIsShown) {
  const std::string name = uniqueGuardName();
  base::WakeQueue shown;
  std::atomic<int> shows{0};
  // The callback counts and then signals, so once Take returns the count already includes that
  // knock.
  SingleInstance first = AcquireSingleInstance(name, [&] {
    shows++;
    shown.Signal();
  });
  ASSERT_FALSE(first.anotherRunning);

  SingleInstance other = AcquireSingleInstance(uniqueGuardName(), nullptr);
  EXPECT_FALSE(other.anotherRunning) << "another name is another guard";
  other.release();

  SingleInstance second = AcquireSingleInstance(name, nullptr);
  EXPECT_TRUE(second.anotherRunning);
  ASSERT_TRUE(shown.Take(*base::Context::Background(), 10s));
  second.release();  // does nothing: the second never held the guard

  // Also shows that the second's release left the first's guard in place: a new start still finds
  // it held and still gets its knock through.
  SingleInstance third = AcquireSingleInstance(name, nullptr);
  EXPECT_TRUE(third.anotherRunning);
  ASSERT_TRUE(shown.Take(*base::Context::Background(), 10s));
  EXPECT_EQ(shows.load(), 2);

  first.release();
  first.release();  // idempotent
  SingleInstance after = AcquireSingleInstance(name, nullptr);
  EXPECT_FALSE(after.anotherRunning) << "released guards are free again";
  after.release();
}

// Connects to the guard's socket the way a foreign program would.
int rawConnect(const std::string& name) {
  // Must match the address the guard listens on, user id included: name N for user 1000 gives
  // Local\N.1000 with a single backslash.
  std::string abstractName = "Local\\" + name + "." + std::to_string(getuid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The byte before the name stays zero, which puts the address in Linux's abstract namespace,
  // with no file on disk.
  std::memcpy(addr.sun_path + 1, abstractName.data(), abstractName.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The length ends with the last byte of the name. Abstract names are compared over their full
  // length, so counting the zero padding would address a different socket.
  socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + abstractName.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(SingleInstance, OnlyTheShowWordIsHeeded) {
  const std::string name = uniqueGuardName();
  base::WakeQueue shown;
  std::atomic<int> shows{0};
  SingleInstance first = AcquireSingleInstance(name, [&] {
    shows++;
    shown.Signal();
  });
  ASSERT_FALSE(first.anotherRunning);

  // "showshow" would pass a comparison of the beginning only, and the word with a NUL inside needs
  // its explicit length of 5 to keep the bytes after it.
  for (const std::string& word :
       std::vector<std::string>{"hide", "showshow", std::string(100, 'x'), std::string("sh\0ow", 5)}) {
    int fd = rawConnect(name);
    ASSERT_GE(fd, 0);
    // MSG_NOSIGNAL turns a connection the guard has already closed into a failed assertion instead
    // of a SIGPIPE that ends the test program.
    ASSERT_EQ(send(fd, word.data(), word.size(), MSG_NOSIGNAL), ssize_t(word.size()));
    close(fd);
  }
  int silent = rawConnect(name);  // says nothing and stays connected
  ASSERT_GE(silent, 0);

  SingleInstance second = AcquireSingleInstance(name, nullptr);
  EXPECT_TRUE(second.anotherRunning);
  ASSERT_TRUE(shown.Take(*base::Context::Background(), 10s)) << "a silent peer must not block later knocks";
  // The four foreign messages were sent before the real knock, so a count of 1 means that knock
  // alone was heeded.
  EXPECT_EQ(shows.load(), 1);
  close(silent);
  first.release();
}

TEST(SingleInstance, UnusableNameLeavesTheCallerAlone) {
  // 200 characters do not fit into a Unix socket address, whose path field has 108 bytes. The
  // caller is then told that nothing else is running, and release must still be callable.
  SingleInstance tooLong = AcquireSingleInstance(std::string(200, 'n'), nullptr);
  EXPECT_FALSE(tooLong.anotherRunning);
  tooLong.release();
}

TEST(Shell, OpenHandsTheFileToXdgOpen) {
  std::vector<std::vector<std::string>> launched;
  // Records the arguments instead of starting anything. The space and the semicolon have to arrive
  // unquoted inside one argument, since no shell is meant to split them.
  Launcher fake = [&](const std::vector<std::string>& argv) {
    launched.push_back(argv);
    return base::Ok();
  };
  ASSERT_TRUE(shellExecuteWith(fake, "open", "http://127.0.0.1:49296/?token=a b;c", "", ShowMode::Normal));
  ASSERT_TRUE(shellExecuteWith(fake, "", "/tmp/x y.txt", "", ShowMode::Hidden));
  EXPECT_EQ(launched,
            (std::vector<std::vector<std::string>>{{"xdg-open", "http://127.0.0.1:49296/?token=a b;c"},
                                                   {"xdg-open", "/tmp/x y.txt"}}));

  struct Refused {
    const char* verb;
    const char* file;
    const char* params;
  };
  // Each of these has to be turned down before the launcher is called, which the unchanged count
  // of 2 confirms: a verb other than open, a file that xdg-open would read as an option, an empty
  // file, and extra parameters.
  for (const auto& r : std::vector<Refused>{{"runas", "netsh.exe", "advfirewall"},
                                            {"open", "--help", ""},
                                            {"open", "", ""},
                                            {"open", "x", "--y"}}) {
    SCOPED_TRACE(std::string(r.verb) + " " + r.file);
    EXPECT_FALSE(shellExecuteWith(fake, r.verb, r.file, r.params, ShowMode::Normal));
  }
  EXPECT_EQ(launched.size(), 2u);
}

TEST(Shell, SpawnReportsAMissingProgram) {
  // The failed start must come back to the caller as an error with the system's text, not vanish
  // in the child. "true" below has no slash, so it is found through PATH.
  auto st = SpawnDetached({"/nonexistent/tessaro-no-such-opener", "x"});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("No such file"), std::string::npos) << st.error().Message();
  EXPECT_TRUE(SpawnDetached({"true"}));
  EXPECT_FALSE(SpawnDetached({}));
}

// Descriptors the child holds, as listed by the child itself into `out`.
std::vector<int> childDescriptors(const std::string& out) {
  std::vector<int> fds;
  // The child writes its list in its own time, so the file is polled for up to five seconds. A
  // missing file reads as empty, and the word "end" marks a complete list; without it the file may
  // be only partly written.
  for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
    std::ifstream in(out);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (all.find("end") != std::string::npos) {
      std::istringstream words(all);
      for (std::string w; words >> w && w != "end";) fds.push_back(std::stoi(w));
      return fds;
    }
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "the child wrote no list to " << out;
  return fds;
}

TEST(Shell, StartedProgramsInheritOnlyTheStandardStreams) {
  // A descriptor without close-on-exec, as a library's accepted socket may be.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(dup2(p[0], 100), 100);
  ASSERT_EQ(dup2(p[1], 101), 101);
  close(p[0]);
  close(p[1]);
  std::string dir = fs::temp_directory_path() / ("tessaro_spawn_" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The shell lists its descriptors before it opens the output file.
  const char* list = "fds=$(ls /proc/self/fd); echo $fds end > \"$0\"";
  ASSERT_TRUE(SpawnDetached({"/bin/sh", "-c", list, dir + "/opener"}));
  std::vector<int> fds = childDescriptors(dir + "/opener");
  EXPECT_FALSE(fds.empty());
  EXPECT_EQ(std::count(fds.begin(), fds.end(), 100), 0);
  EXPECT_EQ(std::count(fds.begin(), fds.end(), 101), 0);
  close(100);
  close(101);
  fs::remove_all(dir);
}

TEST(Realtime, NamesTheThreadAndRestoresIt) {
  auto nameOf = [] {
    // Linux limits thread names to 15 characters and a NUL, so 16 bytes hold any of them.
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return std::string(buf);
  };
  // Runs on a thread of its own so that neither the name nor the pinning touches the test's main
  // thread. The release function has to bring back the name set before pinning, not a default.
  std::thread([&] {
    base::SetThreadName("worker");
    auto release = PinRealtimeThread();
    EXPECT_EQ(nameOf(), "tessaro-rt");
    release();
    EXPECT_EQ(nameOf(), "worker");
  }).join();
}

TEST_F(PlatformTest, MkdirAllRefusesAFileInTheWay) {
  std::ofstream(root_ / "file") << "x";
  EXPECT_FALSE(MkdirAll((root_ / "file" / "sub").string(), 0700));
  // Neither "a" nor "b" exists yet, so one call has to create both levels.
  ASSERT_TRUE(MkdirAll((root_ / "a" / "b").string(), 0700));
  EXPECT_TRUE(MkdirAll((root_ / "a" / "b").string(), 0700)) << "an existing directory is success";
}

}  // namespace
}  // namespace tessaro::platform
