// Probes, wake-ups and magic packets against scripted consoles on loopback
// addresses (the whole of 127.0.0.0/8 is local, so several consoles can sit
// on one port at different addresses).
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "discovery/console_limits.h"
#include "discovery/scanner.h"
#include "discovery/wake.h"
#include "network/udp.h"

namespace tessaro::discovery {
namespace {

using std::chrono::milliseconds;

// Each header line ends in a bare newline, and extra is appended as it is, so every line passed in
// it must bring its own newline, as "host-name:Den\n" does.
std::string standbyReply(const std::string& id, const std::string& extra = "") {
  return "HTTP/1.1 620 Server Standby\nhost-id:" + id + "\nhost-type:PS5\n" + extra;
}
std::string readyReply(const std::string& id, const std::string& extra = "") {
  return "HTTP/1.1 200 Ok\nhost-id:" + id + "\nhost-type:PS5\n" + extra;
}

// A console that answers the n-th datagram it receives (from 1) with the
// datagrams its script returns, sent from its own address or, when set up
// so, from a second address.
class FakeConsole {
 public:
  using Script = std::function<std::vector<std::string>(int n, const std::string& request)>;

  FakeConsole(network::UDPSocket sock, std::optional<network::UDPSocket> replyFrom, Script script)
      : sock_(std::move(sock)), replyFrom_(std::move(replyFrom)), script_(std::move(script)) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    // Started only once the context is stored, because serve() reads ctx_ and the sockets as soon
    // as it runs.
    thread_ = std::thread([this] { serve(); });
  }
  // The cancel makes a pending RecvFrom return without a datagram, which ends serve(). Without it
  // the join would wait forever on an idle socket. The join also keeps the sockets and the script
  // alive until the thread has stopped using them.
  ~FakeConsole() {
    cancel_();
    thread_.join();
  }

  uint16_t port() const { return sock_.LocalAddr().port; }
  std::string ip() const { return sock_.LocalAddr().ip.String(); }

  // Counts every request since the console was built, not those since the last call: a test that
  // has already seen 4 waits for 7 to see 3 more. Gives false after ten seconds, so a lost
  // datagram fails a test instead of hanging it.
  bool waitForRequests(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_.size() >= n; });
  }
  // Returns a copy taken under the lock, since the serving thread may append while the caller
  // loops over the result.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  // Runs on the console's own thread. A request is recorded and counted before its replies go out,
  // so a caller that has received a reply can rely on finding the request in requests().
  void serve() {
    base::Bytes buf(4096);
    for (;;) {
      auto got = sock_.RecvFrom(*ctx_, buf);
      // A cancelled context and a socket error both end the console here; it does not start again.
      if (!got) return;
      std::string req(reinterpret_cast<const char*>(buf.data()), got->size);
      int n;
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(req);
        n = int(requests_.size());
      }
      cv_.notify_all();
      const network::UDPSocket& out = replyFrom_ ? *replyFrom_ : sock_;
      // The script runs outside the lock and on this thread, so what it captures must outlive the
      // console. An empty vector means silence, while an empty string in the vector is passed on
      // as a datagram of no bytes.
      for (const auto& reply : script_(n, req)) (void)out.SendTo(base::AsBytes(reply), got->from);
    }
  }

  network::UDPSocket sock_;
  std::optional<network::UDPSocket> replyFrom_;
  Script script_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  // Guards requests_ alone, the one field that the serving thread changes while the test thread
  // reads it.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

class DiscoveryLoopback : public ::testing::Test {
 protected:
  // Consoles at the given loopback addresses, all on one free port.
  void startConsoles(const std::vector<std::pair<std::string, FakeConsole::Script>>& specs,
                     const std::string& replyIP = "") {
    const base::Context& bg = *base::Context::Background();
    // The system picks a free port for the first address, and the others must then bind the same
    // number. If one of them finds it taken, all the sockets of this round are dropped and the
    // next round starts from a new port.
    for (int attempt = 0; attempt < 20; ++attempt) {
      // Stops the consoles of an earlier call, which lets a test call this once for each row of
      // its table.
      consoles_.clear();
      auto first = network::ListenUDP4(bg, specs[0].first + ":0");
      ASSERT_TRUE(first.has_value()) << first.error().Message();
      uint16_t port = first->LocalAddr().port;
      std::vector<network::UDPSocket> socks;
      socks.push_back(std::move(*first));
      bool ok = true;
      for (size_t i = 1; i < specs.size() && ok; ++i) {
        auto s = network::ListenUDP4(bg, specs[i].first + ":" + std::to_string(port));
        if (!s)
          ok = false;
        else
          socks.push_back(std::move(*s));
      }
      std::optional<network::UDPSocket> other;
      if (ok && !replyIP.empty()) {
        // The reply socket may sit on any port, so a failure here is not a port clash and fails
        // the test instead of starting another round.
        auto s = network::ListenUDP4(bg, replyIP + ":0");
        ASSERT_TRUE(s.has_value()) << s.error().Message();
        other = std::move(*s);
      }
      if (!ok) continue;
      for (size_t i = 0; i < specs.size(); ++i) {
        std::optional<network::UDPSocket> from;
        // Only the first console answers from the second address; the others answer from their
        // own.
        if (i == 0 && other) from = std::move(*other);
        consoles_.push_back(
            std::make_unique<FakeConsole>(std::move(socks[i]), std::move(from), specs[i].second));
      }
      port_ = port;
      return;
    }
    FAIL() << "no common free port on the loopback addresses";
  }

  // Copies port_ as it is now, so call it after startConsoles. Before that the port is 0, which
  // suits only the tests that fail or finish before anything is sent.
  Scanner quickScanner() const {
    Scanner s = NewPS5Scanner();
    s.BindIP = "127.0.0.1";
    s.Port = port_;
    s.RetryInterval = milliseconds(100);
    s.ResponseTimeout = milliseconds(300);
    return s;
  }

  const base::Context& bg() const { return *base::Context::Background(); }

  // Kept in the order of specs, so consoles_[1] is the second address given. Held by pointer
  // because a console cannot move: it owns a mutex, and its thread holds its this pointer.
  std::vector<std::unique_ptr<FakeConsole>> consoles_;
  uint16_t port_ = 0;
};

TEST_F(DiscoveryLoopback, ProbeFindsConsoleWithItsFieldsAndRoundTrip) {
  startConsoles({{"127.0.0.1", [](int, const std::string&) {
                    return std::vector<std::string>{
                        standbyReply("C0FFEE", "host-name:Den\nrunning-app-name:Astro\n")};
                  }}});
  auto got = quickScanner().ProbeIPs(bg(), {"127.0.0.1"});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  const ConsoleInfo& c = (*got)[0];
  EXPECT_EQ(c.HostID, "C0FFEE");
  EXPECT_EQ(c.Name, "Den");
  EXPECT_EQ(c.IP, "127.0.0.1");
  EXPECT_EQ(c.Kind, "ps5");
  EXPECT_EQ(c.State, "standby");
  EXPECT_EQ(c.RunningAppName, "Astro");
  // A loopback answer can take well under a millisecond, yet at least 1 is expected, because 0 is
  // the value for a console whose round trip got no answer.
  EXPECT_GE(c.RoundTripMs, 1);

  // Two rounds and the round-trip request, each the kind's search datagram.
  ASSERT_TRUE(consoles_[0]->waitForRequests(3));
  auto reqs = consoles_[0]->requests();
  EXPECT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) EXPECT_EQ(r, base::AsString(SearchRequest("ps5")));
}

// The state is not simply the last reply. Ready survives a later standby, but standby gives way to
// ready and also to a status that is neither, such as 500.
TEST_F(DiscoveryLoopback, ReadyIsNotUndoneByALaterStandbyButStandbyTurnsReady) {
  struct Case {
    const char* name;
    std::vector<std::string> perRequest;  // reply to request 1, 2, 3 (round trip)
    std::string want;
  } cases[] = {
      {"ready then standby", {readyReply("A"), standbyReply("A"), standbyReply("A")}, "ready"},
      {"standby then ready", {standbyReply("A"), readyReply("A"), readyReply("A")}, "ready"},
      {"standby then unknown", {standbyReply("A"), "HTTP/1.1 500 Busy\nhost-id:A\n", ""}, "unknown"},
  };
  for (const auto& c : cases) {
    // The script takes its own copy, since the console lives on past this turn of the loop, until
    // the next startConsoles or the end of the test.
    auto replies = c.perRequest;
    startConsoles({{"127.0.0.1", [replies](int n, const std::string&) {
                      // Requests count from 1 and the vector from 0. An empty text stands for no
                      // answer, so in the third case the round-trip request gets none.
                      if (n > int(replies.size()) || replies[n - 1].empty())
                        return std::vector<std::string>{};
                      return std::vector<std::string>{replies[n - 1]};
                    }}});
    auto got = quickScanner().ProbeIPs(bg(), {"127.0.0.1"});
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 1u) << c.name;
    EXPECT_EQ((*got)[0].State, c.want) << c.name;
  }
}

TEST_F(DiscoveryLoopback, DropsGarbageAndRepliesWithoutHostID) {
  startConsoles({{"127.0.0.1", [](int, const std::string&) {
                    // Five ways to be dropped: no status line, no host-id, the wrong HTTP version,
                    // three zero bytes and an empty datagram. The zero bytes need the explicit
                    // length, or the string would end at the first one.
                    return std::vector<std::string>{"garbage", "HTTP/1.1 200 Ok\nhost-name:NoID\n",
                                                    "HTTP/1.0 200 Ok\nhost-id:X\n", std::string("\0\0\0", 3),
                                                    ""};
                  }}});
  auto got = quickScanner().ProbeIPs(bg(), {"127.0.0.1"});
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
}

TEST_F(DiscoveryLoopback, ConsolesComeOutSortedByAddressAndNamedByAddressWhenNameless) {
  auto reply = [](const std::string& id) {
    return [id](int, const std::string&) { return std::vector<std::string>{readyReply(id)}; };
  };
  startConsoles({{"127.0.0.20", reply("TWENTY")}, {"127.0.0.3", reply("THREE")}});
  // Unparsable texts are skipped; the mapped form reaches the same console.
  auto got = quickScanner().ProbeIPs(bg(), {"127.0.0.20", "not-an-ip", "::ffff:127.0.0.3", "127.0.0.256"});
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].IP, "127.0.0.3");
  EXPECT_EQ((*got)[0].Name, "127.0.0.3");
  EXPECT_EQ((*got)[0].HostID, "THREE");
  EXPECT_EQ((*got)[1].IP, "127.0.0.20");
  EXPECT_EQ((*got)[1].HostID, "TWENTY");
}

TEST_F(DiscoveryLoopback, AcceptsRepliesFromAddressesThatWereNotProbed) {
  startConsoles({{"127.0.0.1",
                  [](int n, const std::string&) {
                    // Requests 1 and 2 are the search rounds; anything later stays unanswered, so
                    // no round trip can be measured through this console.
                    return n <= 2 ? std::vector<std::string>{standbyReply("ELSEWHERE")}
                                  : std::vector<std::string>{};
                  }}},
                "127.0.0.9");
  auto got = quickScanner().ProbeIPs(bg(), {"127.0.0.1"});
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].IP, "127.0.0.9");
  // Its round-trip request went to 127.0.0.9, where nobody answers.
  EXPECT_EQ((*got)[0].RoundTripMs, 0);
}

// More answering hosts than any home has, each with a hostile name: the
// probe keeps a bounded number of records, with clean texts.
TEST_F(DiscoveryLoopback, KeepsABoundedNumberOfConsolesWithCleanTexts) {
  std::vector<std::pair<std::string, FakeConsole::Script>> specs;
  std::vector<std::string> ips;
  std::string hostile = "\x1b]0;pwn\a" + std::string(1000, 'n') + "\u202e";
  for (size_t i = 0; i < kMaxConsoles + 8; ++i) {
    std::string id = "ID" + std::to_string(i);
    specs.push_back({"127.0.1." + std::to_string(10 + i), [id, hostile](int, const std::string&) {
                       return std::vector<std::string>{readyReply(
                           id, "host-name:" + hostile + "\nrunning-app-name:\x1b[2J" + hostile + "\n")};
                     }});
    ips.push_back(specs.back().first);
  }
  startConsoles(specs);
  auto got = quickScanner().ProbeIPs(bg(), ips);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), kMaxConsoles);
  for (const auto& c : *got) {
    EXPECT_EQ(c.Name, "]0;pwn" + std::string(kMaxConsoleTextRunes - 6, 'n'));
    EXPECT_EQ(c.RunningAppName, "[2J]0;pwn" + std::string(kMaxConsoleTextRunes - 9, 'n'));
  }
}

TEST_F(DiscoveryLoopback, ScanSubnetProbesTheWholePrefixLessTheSkipSet) {
  auto reply = [](const std::string& id) {
    return [id](int, const std::string&) { return std::vector<std::string>{standbyReply(id)}; };
  };
  startConsoles(
      {{"127.0.0.3", reply("THREE")}, {"127.0.0.20", reply("TWENTY")}, {"127.0.0.254", reply("LAST")}});
  auto got = quickScanner().ScanSubnet(bg(), "127.0.0", {"127.0.0.20"});
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].HostID, "THREE");
  EXPECT_EQ((*got)[1].HostID, "LAST");
  // The skipped console must receive no datagram at all; leaving it out of the results would not
  // be enough.
  EXPECT_TRUE(consoles_[1]->requests().empty());
}

TEST_F(DiscoveryLoopback, EmptyInputsAndSocketFailures) {
  Scanner s = quickScanner();
  auto none = s.ProbeIPs(bg(), {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto noPrefix = s.ScanSubnet(bg(), "", {});
  ASSERT_TRUE(noPrefix.has_value());
  EXPECT_TRUE(noPrefix->empty());
  auto junk = s.ProbeIPs(bg(), {"x", "", "1.2.3"});
  ASSERT_TRUE(junk.has_value());
  EXPECT_TRUE(junk->empty());

  // 192.0.2.1 is not an address of this machine, so the bind fails before
  // anything is sent.
  s.BindIP = "192.0.2.1";
  // The same scanner fails with one address and succeeds with none, which shows that the socket is
  // opened only when there is something to send.
  EXPECT_FALSE(s.ProbeIPs(bg(), {"127.0.0.1"}).has_value());
  // With no address at all no socket is needed, so nothing can fail.
  EXPECT_TRUE(s.ProbeIPs(bg(), {}).has_value());
}

TEST_F(DiscoveryLoopback, CancelEndsTheCollectionWithWhatWasFound) {
  startConsoles(
      {{"127.0.0.1", [](int, const std::string&) { return std::vector<std::string>{readyReply("QUICK")}; }}});
  Scanner s = quickScanner();
  s.Attempts = 1;
  // Far longer than the ten seconds allowed below, so only the cancel can end the collection in
  // time.
  s.ResponseTimeout = std::chrono::seconds(30);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    consoles_[0]->waitForRequests(1);
    cancel();
  });
  auto start = base::MonoNow();
  auto got = s.ProbeIPs(*ctx, {"127.0.0.1"});
  // Joined before the first ASSERT, which returns from the test on failure; destroying a thread
  // that is still joinable would end the whole process.
  canceller.join();
  EXPECT_LT(base::MonoNow() - start, std::chrono::seconds(10));
  ASSERT_TRUE(got.has_value());
  // The reply may or may not have been read before the cancel; nothing else
  // is possible.
  EXPECT_LE(got->size(), 1u);
}

TEST_F(DiscoveryLoopback, WakeSendsTheWakeupDatagramRepeatedly) {
  startConsoles({{"127.0.0.1", [](int, const std::string&) { return std::vector<std::string>{}; }}});
  Scanner s = quickScanner();
  s.WakeInterval = milliseconds(5);
  s.WakeAttempts = 4;
  ASSERT_TRUE(s.Wake(bg(), " 127.0.0.1 ", " 1a "));
  ASSERT_TRUE(consoles_[0]->waitForRequests(4));
  // The credential is read as hexadecimal with the blanks trimmed: " 1a " is 1 * 16 + 10 = 26.
  for (const auto& r : consoles_[0]->requests()) EXPECT_EQ(r, base::AsString(WakeupRequest("ps5", 26)));

  s.Kind = "ps4";
  s.WakeAttempts = 0;   // the default of three
  s.WakeInterval = {};  // the default of 120 ms
  auto start = base::MonoNow();
  ASSERT_TRUE(s.Wake(bg(), "::ffff:127.0.0.1", "ff"));
  // Three sends have two pauses between them, 2 * 120 = 240 ms, so 200 leaves some slack. A
  // missing default interval would finish almost at once.
  EXPECT_GE(base::MonoNow() - start, milliseconds(200));
  // The same console has already counted 4 requests, and three more make 7.
  ASSERT_TRUE(consoles_[0]->waitForRequests(7));
  auto reqs = consoles_[0]->requests();
  EXPECT_EQ(reqs.size(), 7u);
  EXPECT_EQ(reqs.back(), base::AsString(WakeupRequest("ps4", 255)));
}

// Covers an empty credential, a 0x prefix, 17 digits where 16 are the limit, an octet over 255 and
// IPv6 addresses that are not mapped IPv4. The message quotes the address as given, blanks
// included.
TEST_F(DiscoveryLoopback, WakeRefusesBadInputBeforeOpeningASocket) {
  Scanner s = quickScanner();
  s.BindIP = "192.0.2.1";  // would fail to bind: the input errors must come first
  struct Case {
    std::string ip, credential, want;
  } cases[] = {
      {"127.0.0.1", "", "唤醒凭据格式不对：需要最多 16 位十六进制字符"},
      {"127.0.0.1", "0x1a", "唤醒凭据格式不对：需要最多 16 位十六进制字符"},
      {"127.0.0.1", "10000000000000000", "唤醒凭据格式不对：需要最多 16 位十六进制字符"},
      {"192.168.1.256", "1a", "无效的 PS5 IPv4 地址：192.168.1.256"},
      {" ::1 ", "1a", "无效的 PS5 IPv4 地址： ::1 "},
      {"fe80::1", "1a", "无效的 PS5 IPv4 地址：fe80::1"},
      {"", "1a", "无效的 PS5 IPv4 地址："},
  };
  for (const auto& c : cases) {
    auto st = s.Wake(bg(), c.ip, c.credential);
    ASSERT_FALSE(st.has_value()) << c.ip;
    EXPECT_EQ(st.error().Message(), c.want);
  }
  // With good input the same scanner does reach the bind and fails there, which proves that the
  // errors above were raised before it.
  auto bindFail = s.Wake(bg(), "127.0.0.1", "1a");
  ASSERT_FALSE(bindFail.has_value());
  EXPECT_NE(bindFail.error().Message().find("bind"), std::string::npos) << bindFail.error().Message();
}

TEST_F(DiscoveryLoopback, SendWOLToAddrsSendsThreeRoundsToEveryTarget) {
  auto silent = [](int, const std::string&) { return std::vector<std::string>{}; };
  startConsoles({{"127.0.0.1", silent}, {"127.0.0.2", silent}});
  std::string p = std::to_string(port_);
  // The unusable target in the middle is skipped without stopping the ones after it, and the blank
  // before the first address is trimmed.
  ASSERT_TRUE(SendWOLToAddrs(bg(), "aa-bb-cc-dd-ee-ff", {" 127.0.0.1:" + p, "junk", "127.0.0.2:" + p},
                             "127.0.0.1", "lo"));
  const std::string magic = base::AsString(BuildWOLMagicPacket({0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
  for (auto& c : consoles_) {
    ASSERT_TRUE(c->waitForRequests(3));
    auto got = c->requests();
    EXPECT_EQ(got.size(), 3u);
    for (const auto& r : got) EXPECT_EQ(r, magic);
  }
}

TEST_F(DiscoveryLoopback, SendWOLToAddrsReportsInputErrorsAsTheyAre) {
  auto badMAC = SendWOLToAddrs(bg(), "aa:bb", {"127.0.0.1:9"}, "127.0.0.1", "");
  ASSERT_FALSE(badMAC.has_value());
  EXPECT_EQ(badMAC.error().Message(), "无效 MAC 地址格式：\"aa:bb\"");
  auto noMAC = SendWOLToAddrs(bg(), "  ", {"127.0.0.1:9"}, "127.0.0.1", "");
  ASSERT_FALSE(noMAC.has_value());
  EXPECT_EQ(noMAC.error().Message(), "MAC 地址不能为空");
  // An empty list and a list with nothing usable give the same error. The second holds an empty
  // text, a missing port, an IPv6 address, a port above 65535, a missing host and a port that is
  // not a number.
  for (const auto& targets : std::vector<std::vector<std::string>>{
           {}, {"", "127.0.0.1", "[::1]:9", "127.0.0.1:99999", ":9", "127.0.0.1:x"}}) {
    auto st = SendWOLToAddrs(bg(), "AABBCCDDEEFF", targets, "127.0.0.1", "");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "未指定有效的 WOL 目标地址");
  }
  auto bindFail = SendWOLToAddrs(bg(), "AABBCCDDEEFF", {"127.0.0.1:9"}, "192.0.2.1", "");
  EXPECT_FALSE(bindFail.has_value());
}

}  // namespace
}  // namespace tessaro::discovery
