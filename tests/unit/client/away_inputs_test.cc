// What the away client takes from outside: forwards, its configuration
// file, SOCKS handshakes, control requests and the console's QR image.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "client/away_config.h"
#include "client/control.h"
#include "client/qr_image.h"
#include "client/socks.h"
#include "profile/pairing.h"
#include "webui/qr.h"

namespace tessaro::client {
namespace {

namespace fs = std::filesystem;

profile::Profile sampleProfile() {
  profile::Profile p;
  p.ID = "3f6c9a0e-1b2d-4c5e-8f70-1a2b3c4d5e6f";
  p.Name = "客厅基站";
  p.Secret = base::Bytes(32, 0x5a);
  p.Port = 49295;
  p.Endpoints = {{"11.0.0.7", 49295, std::string(profile::kKindExternalIPv4)}};
  p.SignalURL = "http://11.0.0.1:8080";
  return p;
}

std::string sampleLink() { return profile::PairingURL(sampleProfile()); }

class AwayFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tessaro-away-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string path(const std::string& name) const { return (fs::path(root_) / name).string(); }
  std::string root_;
};

TEST(ForwardText, ParsesWhatUsersWriteAndNamesWhatIsWrong) {
  struct Case {
    ForwardKind kind;
    const char* text;
    const char* listen;  // empty: an error
    const char* target;
  };
  const Case cases[] = {
      {ForwardKind::TCP, "2222=192.168.1.10:22", "127.0.0.1:2222", "192.168.1.10:22"},
      {ForwardKind::TCP, " 0.0.0.0:2222 = 192.168.1.10:22 ", "0.0.0.0:2222", "192.168.1.10:22"},
      {ForwardKind::UDP, "[::1]:5300=10.0.0.5:9297", "[::1]:5300", "10.0.0.5:9297"},
      {ForwardKind::SOCKS, "1080", "127.0.0.1:1080", ""},
      {ForwardKind::SOCKS, "127.0.0.1:1080", "127.0.0.1:1080", ""},
      {ForwardKind::TCP, "2222", "", ""},                   // no target
      {ForwardKind::TCP, "2222=nas.local:22", "", ""},      // names are not resolved at home
      {ForwardKind::TCP, "2222=[2001:db8::1]:22", "", ""},  // IPv6 targets are never forwarded
      {ForwardKind::TCP, "0=192.168.1.10:22", "", ""},      // no local port
      {ForwardKind::TCP, "70000=192.168.1.10:22", "", ""},  // out of range
      {ForwardKind::TCP, "2222=192.168.1.10:0", "", ""},    // no target port
      {ForwardKind::SOCKS, "localhost:1080", "", ""},       // a listen address is numeric
  };
  for (const auto& c : cases) {
    auto f = ParseForward(c.kind, c.text);
    if (std::string(c.listen).empty()) {
      EXPECT_FALSE(f) << c.text;
      if (!f) {
        EXPECT_FALSE(f.error().Message().empty());
      }
      continue;
    }
    ASSERT_TRUE(f) << c.text << ": " << f.error().Message();
    EXPECT_EQ(f->Local.String(), c.listen) << c.text;
    if (c.kind != ForwardKind::SOCKS) {
      EXPECT_EQ(f->TargetIPv4 + ":" + std::to_string(f->TargetPort), c.target);
    }
  }
}

TEST(AwayConfigText, KeepsLinkAndForwardsAndRefusesDamage) {
  AwayConfig cfg;
  cfg.Link = sampleLink();
  cfg.Forwards.push_back(*ParseForward(ForwardKind::TCP, "2222=192.168.1.10:22"));
  cfg.Forwards.push_back(*ParseForward(ForwardKind::SOCKS, "1080"));
  auto back = DecodeAwayConfig(EncodeAwayConfig(cfg));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Link, cfg.Link);
  ASSERT_EQ(back->Forwards.size(), 2u);
  EXPECT_EQ(back->Forwards[0].Text, "2222=192.168.1.10:22");
  EXPECT_EQ(back->Forwards[1].Kind, ForwardKind::SOCKS);

  auto anyCase = DecodeAwayConfig(R"({"TCP":["2222=192.168.1.10:22"],"Link":"","extra":{}})");
  ASSERT_TRUE(anyCase) << anyCase.error().Message();
  EXPECT_EQ(anyCase->Forwards.size(), 1u);

  for (const char* bad : {"", "[]", "{\"tcp\":\"2222=192.168.1.10:22\"}", "{\"tcp\":[22]}",
                          "{\"link\":\"bellwyn://relay?d=AAAA\"}", "{\"link\":\"https://example.invalid/\"}",
                          "{\"udp\":[\"5300=nas:9297\"]}"}) {
    EXPECT_FALSE(DecodeAwayConfig(bad)) << bad;
  }
}

TEST_F(AwayFiles, SavedPrivatelyAndAFailedLoadChangesNothing) {
  std::string p = path("conf/tessaro-away/config.json");
  auto empty = LoadAwayConfig(p);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Link.empty());
  AwayConfig cfg;
  cfg.Link = sampleLink();
  ASSERT_TRUE(SaveAwayConfig(p, cfg));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(p).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(LoadAwayConfig(p));

  std::ofstream(p, std::ios::trunc) << "{\"link\": \"bellwyn://relay?d=";
  auto damaged = LoadAwayConfig(p);
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().Message().find(p), std::string::npos) << damaged.error().Message();
  std::ifstream in(p);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "{\"link\": \"bellwyn://relay?d=") << "a damaged file is left for the user to see";
}

TEST_F(AwayFiles, ReadsThePairingLinkFromTheConsolesQRImage) {
  auto png = webui::encodeQRPNG(profile::QRPairingURL(sampleProfile()));
  ASSERT_TRUE(png) << png.error().Message();
  std::ofstream(path("qr.png"), std::ios::binary) << *png;
  auto text = ReadQRCodeFromPNG(path("qr.png"));
  ASSERT_TRUE(text) << text.error().Message();
  auto payload = CheckPairingLink(*text);
  ASSERT_TRUE(payload) << payload.error().Message();
  EXPECT_EQ(payload->Name, "客厅基站");
  EXPECT_EQ(payload->Secret, base::Bytes(32, 0x5a));

  std::ofstream(path("white.png"), std::ios::binary) << *webui::encodeQRPNG("x");  // a QR of other text
  auto other = ReadQRCodeFromPNG(path("white.png"));
  ASSERT_TRUE(other);
  EXPECT_FALSE(CheckPairingLink(*other));
  std::ofstream(path("text.png")) << "not an image";
  EXPECT_FALSE(ReadQRCodeFromPNG(path("text.png")));
  EXPECT_FALSE(ReadQRCodeFromPNG(path("missing.png")));
}

base::Bytes bytes(std::initializer_list<int> v) {
  base::Bytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

TEST(SocksHandshake, AnswersEachRequestAsTheStandardSays) {
  EXPECT_EQ(ParseSocksGreeting(bytes({5})).State, SocksParse::Incomplete);
  EXPECT_EQ(ParseSocksGreeting(bytes({5, 2, 2})).State, SocksParse::Incomplete);
  auto g = ParseSocksGreeting(bytes({5, 2, 2, 0, 0xAA}));
  EXPECT_EQ(g.State, SocksParse::Done);
  EXPECT_EQ(g.Consumed, 4u);
  EXPECT_EQ(ParseSocksGreeting(bytes({5, 1, 2})).State, SocksParse::Refused);  // only user/password
  EXPECT_EQ(ParseSocksGreeting(bytes({4, 1, 0, 80})).State, SocksParse::Refused);

  struct Case {
    base::Bytes req;
    SocksParse state;
    SocksReply error;
    const char* target;
  };
  const Case cases[] = {
      {bytes({5, 1, 0, 1, 192, 168, 1, 20, 0, 22}), SocksParse::Done, {}, "192.168.1.20:22"},
      {bytes({5, 1, 0, 3, 12, '1', '9', '2', '.', '1', '6', '8', '.', '1', '.', '2', '0', 0x1f, 0x90}),
       SocksParse::Done,
       {},
       "192.168.1.20:8080"},
      {bytes({5, 1, 0, 3, 3, 'n', 'a', 's', 0, 80}), SocksParse::Refused, SocksReply::HostUnreachable, ""},
      {bytes({5, 1, 0, 4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}),
       SocksParse::Refused, SocksReply::AddressTypeNotSupported, ""},
      {bytes({5, 2, 0, 1, 10, 0, 0, 1, 0, 80}), SocksParse::Refused, SocksReply::CommandNotSupported, ""},
      {bytes({5, 1, 0, 9}), SocksParse::Refused, SocksReply::AddressTypeNotSupported, ""},
      {bytes({5, 1, 0, 1, 10, 0, 0, 1, 0, 0}), SocksParse::Refused, SocksReply::NotAllowed, ""},
      {bytes({5, 1, 0, 1, 10, 0, 0}), SocksParse::Incomplete, {}, ""},
      {bytes({5, 1, 0, 3, 200, 'a'}), SocksParse::Incomplete, {}, ""},
  };
  for (const auto& c : cases) {
    auto r = ParseSocksRequest(c.req);
    EXPECT_EQ(r.State, c.state) << ::testing::PrintToString(c.req);
    if (c.state == SocksParse::Refused) {
      EXPECT_EQ(r.Error, c.error);
    }
    if (c.state == SocksParse::Done) {
      EXPECT_EQ(r.TargetIPv4 + ":" + std::to_string(r.Port), c.target);
      EXPECT_EQ(r.Consumed, c.req.size());
    }
  }
  EXPECT_EQ(EncodeSocksReply(SocksReply::NotAllowed), bytes({5, 2, 0, 1, 0, 0, 0, 0, 0, 0}));
}

TEST(SocksHandshake, TheBaseStationsRefusalBecomesTheSocksError) {
  EXPECT_EQ(SocksReplyForOpenError("不允许连接的目标地址或端口"), SocksReply::NotAllowed);
  EXPECT_EQ(SocksReplyForOpenError("主机拒绝连接（端口 443 未开放，主机可能仍在待机或刚唤醒中）"),
            SocksReply::ConnectionRefused);
  EXPECT_EQ(SocksReplyForOpenError("家庭局域网内暂时联系不上主机（connect: No route to host）"),
            SocksReply::HostUnreachable);
  EXPECT_EQ(SocksReplyForOpenError("no open result from the relay"), SocksReply::GeneralFailure);
}

TEST(ControlRequests, OneLineEachAndNothingElse) {
  auto wake = ParseControlRequest(" wake  10.0.0.5 0123abcd\r");
  ASSERT_TRUE(wake) << wake.error().Message();
  EXPECT_EQ(wake->What, ControlRequest::Kind::Wake);
  EXPECT_EQ(wake->IP, "10.0.0.5");
  EXPECT_EQ(wake->RegistKey, "0123abcd");
  EXPECT_EQ(ParseControlRequest("status")->What, ControlRequest::Kind::Status);
  EXPECT_EQ(ParseControlRequest("consoles")->What, ControlRequest::Kind::Consoles);
  for (const char* bad :
       {"", "   ", "wake", "wake nas.local", "wake ::1", "status now", "reboot", "wake 10.0.0.5 a b"}) {
    EXPECT_FALSE(ParseControlRequest(bad)) << bad;
  }
  EXPECT_FALSE(ParseControlRequest(std::string(kMaxControlLine + 1, 'a')));
}

TEST_F(AwayFiles, ControlSocketIsPrivateAndOneUpAtATime) {
  std::string sock = path("run/away.sock");
  ControlServer first;
  ASSERT_TRUE(first.Start(sock, [](const ControlRequest& r) {
    return std::string(r.What == ControlRequest::Kind::Status ? "{\"ok\":true}" : "{\"ok\":false}");
  }));
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*ControlCall(sock, "status", std::chrono::seconds(5)), "{\"ok\":true}");
  auto bad = ControlCall(sock, "reboot", std::chrono::seconds(5));
  ASSERT_TRUE(bad);
  EXPECT_NE(bad->find("未知的控制请求"), std::string::npos) << *bad;
  ControlServer second;
  auto refused = second.Start(sock, [](const ControlRequest&) { return std::string("{}"); });
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("已在运行"), std::string::npos);
  first.Stop();
  EXPECT_FALSE(fs::exists(sock));
  // A socket file left by a client that died is taken over.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(fd);
  ASSERT_TRUE(fs::exists(sock));
  ASSERT_TRUE(second.Start(sock, [](const ControlRequest&) { return std::string("{\"ok\":1}"); }));
  EXPECT_EQ(*ControlCall(sock, "status", std::chrono::seconds(5)), "{\"ok\":1}");
}

}  // namespace
}  // namespace tessaro::client
