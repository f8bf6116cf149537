// The console over real HTTP on loopback: start-up forms, access control,
// the cookie, the page files, method and origin rules, the commit header,
// the event stream and shutdown.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "base/strings.h"
#include "buildinfo/buildinfo.h"
#include "fixture.h"
#include "webui/startup.h"

namespace tessaro::webui {
namespace {

using namespace std::chrono_literals;

// Runs the console over real HTTP, from its start-up forms through access rules, page files and
// the event stream to shutdown. Most tests call start() first, because the fixture only creates
// the console, and then use the httplib helpers, or RawConn where the exact bytes or an open
// connection matter. Together they fix an order of checks: the Host name comes before the token,
// and the token before the method. Stream tests count "event: state" lines over the whole
// connection and watch subscriberCount() for clients that come and go.
class ConsoleServer : public ConsoleFixture {};

TEST_F(ConsoleServer, LoopbackStartRequiresTokenAndNamesThePort) {
  start();
  EXPECT_FALSE(server->LANMode());
  EXPECT_NE(port, 0);
  EXPECT_EQ(baseURL, "http://127.0.0.1:" + std::to_string(port) + "/?token=" + server->Token());
  // An address that is given is used as it stands, even though the console listens on loopback
  // alone; the test does not connect to it.
  EXPECT_EQ(server->LANBaseURL("192.168.1.20"),
            "http://192.168.1.20:" + std::to_string(port) + "/?token=" + server->Token());
  // Loopback mode knows no LAN address, so the LAN form falls back to loopback.
  EXPECT_EQ(server->LANBaseURL(""),
            "http://127.0.0.1:" + std::to_string(port) + "/?token=" + server->Token());
}

// "localhost" comes from the hosts file: no name server is asked.
TEST_F(ConsoleServer, LocalhostListensOnLoopback) {
  start("localhost:0");
  EXPECT_FALSE(server->LANMode());
  EXPECT_EQ(baseURL, "http://127.0.0.1:" + std::to_string(port) + "/?token=" + server->Token());
  EXPECT_EQ(get("/api/state?token=" + server->Token())->status, 200);
}

TEST_F(ConsoleServer, FixedTokenReplacesTheRandomOne) {
  start("127.0.0.1:0", "my-fixed-token");
  EXPECT_EQ(server->Token(), "my-fixed-token");
  EXPECT_EQ(get("/api/state?token=my-fixed-token")->status, 200);
}

TEST_F(ConsoleServer, ListenFailureIsReported) {
  start();
  auto second = NewServer(*relaySrv);
  auto r = second->StartWithOptions(network::HostPort{"127.0.0.1", port}, false, "", false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::HasPrefix(r.error().Message(), "listen tcp4 127.0.0.1:")) << r.error().Message();
  auto bad = parseConsoleAddress("127.0.0.1", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "listen tcp4 127.0.0.1: missing or invalid port in address");
}

TEST_F(ConsoleServer, TokenIsAcceptedFromQueryHeaderOrCookie) {
  start();
  const std::string t = server->Token();
  std::string wrong = t;
  // Changes the last character alone, to '1' if it was '0' and to '0' otherwise, so the wrong
  // token always differs but keeps its length and beginning. A comparison of length or prefix
  // would not tell them apart.
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  // One valid source is enough: a wrong query token does not spoil a right header. The cookie case
  // puts another cookie in front, so the token has to be found by name and not by position.
  struct Case {
    const char* name;
    std::string path;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"none", "/api/state", {}, 401},
      {"query", "/api/state?token=" + t, {}, 200},
      {"header", "/api/state", {{"X-Relay-Token", t}}, 200},
      {"cookie", "/api/state", {{"Cookie", "other=1; tessaro_token=" + t}}, 200},
      {"wrong query of equal length", "/api/state?token=" + wrong, {}, 401},
      {"wrong header of equal length", "/api/state", {{"X-Relay-Token", wrong}}, 401},
      {"wrong cookie", "/api/state", {{"Cookie", "tessaro_token=" + wrong}}, 401},
      {"wrong query, right header", "/api/state?token=" + wrong, {{"X-Relay-Token", t}}, 200},
      {"qr svg without token", "/api/qr.svg", {}, 401},
      {"qr png without token", "/api/qr.png", {}, 401},
      {"events without token", "/api/events", {}, 401},
      {"asset without token", "/app.js", {}, 401},
      {"asset dir without token", "/assets/app.js", {}, 401},
  };
  for (const auto& c : cases) {
    auto r = get(c.path, c.headers);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    if (c.status == 401) {
      EXPECT_EQ(r->body, "unauthorized\n") << c.name;
      EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8") << c.name;
    }
  }
}

TEST_F(ConsoleServer, PageWithTokenSetsTheCookieThatLaterRequestsUse) {
  start();
  auto page = get("/?token=" + server->Token());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
  EXPECT_NE(page->body.find("Tessaro"), std::string::npos);
  // Compared as a whole, so a lost or added attribute fails the test. HttpOnly keeps page scripts
  // from reading the cookie, and SameSite=Strict keeps browsers from sending it with cross-site
  // requests.
  std::string cookie = page->get_header_value("Set-Cookie");
  EXPECT_EQ(cookie, "tessaro_token=" + server->Token() + "; Path=/; HttpOnly; SameSite=Strict");

  // Everything before the first semicolon is the name and value, the part a browser sends back.
  std::string pair = cookie.substr(0, cookie.find(';'));
  auto state = get("/api/state", {{"Cookie", pair}});
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);

  std::string wrong = server->Token();
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  auto refused = get("/?token=" + wrong);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_FALSE(refused->has_header("Set-Cookie"));
  // Authorized by header only: no cookie is handed out.
  auto byHeader = get("/", {{"X-Relay-Token", server->Token()}});
  EXPECT_EQ(byHeader->status, 200);
  EXPECT_FALSE(byHeader->has_header("Set-Cookie"));
}

TEST_F(ConsoleServer, AssetsAreTheSameAtTheRootAndUnderAssets) {
  start();
  const httplib::Headers auth = {{"X-Relay-Token", server->Token()}};
  for (const char* name : {"app.js", "style.css", "favicon.svg"}) {
    auto root = get(std::string("/") + name, auth);
    auto under = get(std::string("/assets/") + name, auth);
    ASSERT_TRUE(root && under) << name;
    EXPECT_EQ(root->status, 200) << name;
    EXPECT_EQ(under->status, 200) << name;
    EXPECT_FALSE(root->body.empty()) << name;
    EXPECT_EQ(root->body, under->body) << name;
    EXPECT_EQ(root->get_header_value("Cache-Control"), "no-store") << name;
    EXPECT_EQ(under->get_header_value("Cache-Control"), "no-store") << name;
  }
  EXPECT_EQ(get("/app.js", auth)->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(get("/missing.js", auth)->status, 404);
  // With a valid token, a path that steps up with ".." and one that names a subdirectory both
  // answer 404, so neither reaches a file.
  EXPECT_EQ(get("/assets/../config.json", auth)->status, 404);
  EXPECT_EQ(get("/assets/sub/app.js", auth)->status, 404);
  // The bare directory answers with the page itself, not with a listing or a 404.
  auto dirPage = get("/assets/", auth);
  EXPECT_EQ(dirPage->status, 200);
  EXPECT_NE(dirPage->body.find("Tessaro"), std::string::npos);
}

TEST_F(ConsoleServer, PostRoutesRefuseOtherMethodsAndForeignOrigins) {
  start();
  const char* postRoutes[] = {"/api/toggle",   "/api/refresh",           "/api/config",
                              "/api/services", "/api/wol/devices",       "/api/wol/delete",
                              "/api/wol/wake", "/api/regenerate-secret", "/api/autostart",
                              "/api/firewall"};
  const httplib::Headers auth = {{"X-Relay-Token", server->Token()}};
  // Both requests carry a valid token, so the 405 and the 403 come from the method and origin
  // rules and not from missing authorization. The GET sends no Origin, which leaves the method as
  // the one thing wrong with it.
  for (const char* route : postRoutes) {
    auto r = get(route, auth);
    ASSERT_TRUE(r) << route;
    EXPECT_EQ(r->status, 405) << route;
    EXPECT_EQ(r->body, "method not allowed\n") << route;
    httplib::Headers foreign = auth;
    foreign.emplace("Origin", "http://evil.example");
    auto cross = post(route, "{}", foreign);
    ASSERT_TRUE(cross) << route;
    EXPECT_EQ(cross->status, 403) << route;
    EXPECT_EQ(cross->body, "forbidden: cross-site request\n") << route;
  }
  // The page's own origin passes.
  httplib::Headers same = auth;
  // An origin is scheme, host and port together, so the port chosen at start has to be part of it.
  same.emplace("Origin", "http://127.0.0.1:" + std::to_string(port));
  auto ok = post("/api/refresh", "", same);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "{\"ok\":true}\n");
  // Unauthorized comes before the method check.
  EXPECT_EQ(get("/api/toggle")->status, 401);
}

// One request over a fresh connection, exactly as written; the status code.
int rawStatus(uint16_t port, const std::string& request, std::string* reply = nullptr) {
  RawConn c(port);
  // A failed connect or send gives -1, as does a header that does not arrive within 5 s, so no
  // failure can pass for a status.
  if (!c.ok() || !c.Send(request)) return -1;
  // Stops at the blank line after the header. An event stream, which has no end, can thus be
  // judged by its status too, but the reply may hold only part of the body.
  if (!c.ReadUntil("\r\n\r\n", 1, std::chrono::seconds(5))) return -1;
  if (reply) *reply = c.data();
  const std::string& d = c.data();
  // In "HTTP/1.1 403 Forbidden" the first space stands before 403, and atoi stops at the next one.
  auto sp = d.find(' ');
  return sp == std::string::npos ? -1 : std::atoi(d.c_str() + sp + 1);
}

TEST_F(ConsoleServer, EveryRouteRefusesForeignHostNames) {
  server->AllowHostNames({"console.home"});
  start();
  const std::string t = server->Token();
  const std::string p = std::to_string(port);
  // "localhost.evil.example" begins with an accepted name, so a comparison by prefix would let it
  // in. The accepted names come with a port here, which must not keep them from matching.
  struct Case {
    std::string host;
    int status;
  } hosts[] = {
      {"127.0.0.1:" + p, 200},    {"localhost:" + p, 200},         {"console.home:" + p, 200},
      {"evil.example:" + p, 403}, {"localhost.evil.example", 403},
  };
  const std::string requests[] = {
      "GET /api/state?token=" + t + " HTTP/1.1\r\nHost: {}\r\n\r\n",
      "GET /?token=" + t + " HTTP/1.1\r\nHost: {}\r\n\r\n",
      "GET /assets/app.js?token=" + t + " HTTP/1.1\r\nHost: {}\r\n\r\n",
      "GET /api/events?token=" + t + " HTTP/1.1\r\nHost: {}\r\n\r\n",
      "POST /api/refresh?token=" + t + " HTTP/1.1\r\nHost: {}\r\nContent-Length: 0\r\n\r\n",
      // No token: the Host is checked before authorization.
      "GET /api/qr.svg HTTP/1.1\r\nHost: {}\r\n\r\n",
  };
  for (const auto& h : hosts) {
    for (const auto& tmpl : requests) {
      std::string req = tmpl;
      req.replace(req.find("{}"), 2, h.host);
      std::string reply;
      int want = h.status;
      // With an accepted Host the request without a token gets past the first check and is stopped
      // by authorization, hence 401 and not 200.
      if (want == 200 && tmpl.find("qr.svg") != std::string::npos) want = 401;
      EXPECT_EQ(rawStatus(port, req, &reply), want) << h.host << " " << tmpl.substr(0, 30);
      if (want == 403) {
        // The request is sent again on a new connection because rawStatus may return before the
        // body has arrived. The result of the wait is not checked; the two expectations after it
        // fail and show the data if the text is missing.
        RawConn c(port);
        ASSERT_TRUE(c.Send(req));
        c.ReadUntil("forbidden: unknown host\n", 1, 5s);
        EXPECT_NE(c.data().find("text/plain; charset=utf-8"), std::string::npos);
        EXPECT_NE(c.data().find("\r\n\r\nforbidden: unknown host\n"), std::string::npos) << c.data();
      }
    }
  }
  // A request without Host names nothing the console knows.
  EXPECT_EQ(rawStatus(port, "GET /api/state?token=" + t + " HTTP/1.0\r\n\r\n"), 403);
}

// Each refusal is decided on the header: the body it announces is never
// waited for (rawStatus sends none).
TEST_F(ConsoleServer, RefusalsComeBeforeAnyBodyByte) {
  start();
  const std::string t = server->Token();
  const std::string body = "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"no token", "POST /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\n" + body, 401},
      {"wrong token", "POST /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Relay-Token: x\r\n" + body, 401},
      {"foreign host", "POST /api/config?token=" + t + " HTTP/1.1\r\nHost: evil.example\r\n" + body, 403},
      {"foreign origin",
       "POST /api/config?token=" + t + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n" +
           body,
       403},
      {"wrong method", "PUT /api/config?token=" + t + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + body, 405},
      {"page without token", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + body, 401},
  };
  for (const auto& c : cases) EXPECT_EQ(rawStatus(port, c.request), c.status) << c.name;
}

// A browser that is not let in learns how to get in on this machine; a
// script keeps the plain answer.
TEST_F(ConsoleServer, BrowsersNotLetInGetThePageThatSaysHow) {
  server->SetAccessHelp(accessHelpFor("/var/lib/tessaro <x>", "tessaro"));
  start();
  const httplib::Headers browser = {{"Accept", "text/html,application/xhtml+xml,*/*;q=0.8"}};
  for (const char* path : {"/", "/api/state", "/assets/app.js"}) {
    auto page = get(path, browser);
    ASSERT_TRUE(page) << path;
    EXPECT_EQ(page->status, 401) << path;
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8") << path;
    EXPECT_NE(page->body.find("tessaro pairing --config-dir &#39;/var/lib/tessaro &lt;x&gt;&#39;"),
              std::string::npos)
        << page->body;
    EXPECT_NE(page->body.find("sudo -u tessaro tessaro pairing"), std::string::npos) << path;
    EXPECT_NE(page->body.find("需要访问口令"), std::string::npos) << path;
    EXPECT_NE(page->body.find("<input id=\"token\" name=\"token\""), std::string::npos) << path;
    auto plain = get(path);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 401);
    EXPECT_EQ(plain->body, "unauthorized\n") << path;
  }
  // What the page's field sends opens the console.
  auto in = get("/?token=" + server->Token(), browser);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->status, 200);
  EXPECT_NE(in->get_header_value("Set-Cookie").find(server->Token()), std::string::npos);
}

TEST_F(ConsoleServer, ConsoleTokenIsReplacedOnlyWhereItIsKept) {
  std::vector<std::string> keptTokens;
  bool keepFails = false;
  server->KeepToken(std::string(48, 'a'), [&](const std::string& t) -> base::Status {
    if (keepFails) return base::Err("disk full");
    keptTokens.push_back(t);
    return base::Ok();
  });
  start();
  const std::string old = server->Token();
  EXPECT_EQ(old, std::string(48, 'a'));
  auto r = api("/api/regenerate-console-token");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  ASSERT_EQ(keptTokens.size(), 1u);
  EXPECT_EQ(server->Token(), keptTokens[0]);
  EXPECT_EQ(get("/api/state", {{"X-Relay-Token", old}})->status, 401) << "the old token still opens it";
  EXPECT_EQ(get("/api/state", {{"X-Relay-Token", keptTokens[0]}})->status, 200);
  // A token that cannot be kept is not handed out.
  keepFails = true;
  const std::string current = server->Token();
  auto failed = api("/api/regenerate-console-token");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(server->Token(), current);
}

TEST_F(ConsoleServer, GivenTokenIsNotReplacedFromTheConsole) {
  server->KeepToken(std::string(48, 'a'), [](const std::string&) { return base::Ok(); });
  start("127.0.0.1:0", "given");
  EXPECT_EQ(server->Token(), "given");
  auto r = api("/api/regenerate-console-token");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_NE(r->body.find("--ui-token"), std::string::npos) << r->body;
  EXPECT_EQ(server->Token(), "given");
}

TEST_F(ConsoleServer, PostRoutesWithoutBodyTakeNoBodyAtAll) {
  start();
  for (const char* route : {"/api/refresh", "/api/regenerate-secret"}) {
    // An HTTP/1.1 request with neither Content-Length nor Transfer-Encoding has no body, so both
    // forms must get their 200 without the server waiting for one or demanding a length.
    for (const char* length : {"", "Content-Length: 0\r\n"}) {
      std::string req = std::string("POST ") + route + "?token=" + server->Token() +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + length + "\r\n";
      EXPECT_EQ(rawStatus(port, req), 200) << route << " " << length;
    }
  }
}

TEST_F(ConsoleServer, EveryResponseCarriesTheCommitHeader) {
  start();
  // Without an identifier there is no value to compare the header with.
  if (buildinfo::GitCommit[0] == '\0') GTEST_SKIP() << "build without commit identifier";
  const httplib::Headers auth = {{"X-Relay-Token", server->Token()}};
  // Mixes a success, a missing token, an unknown path, a wrong method, a drawing request and a
  // body that is not JSON, so the header has to appear whichever way a request ends.
  std::vector<httplib::Result> results;
  results.push_back(get("/api/state", auth));
  results.push_back(get("/api/state"));
  results.push_back(get("/nothing-here", auth));
  results.push_back(get("/api/toggle", auth));
  results.push_back(get("/api/qr.svg", auth));
  results.push_back(post("/api/toggle", "not json", auth));
  for (auto& r : results) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("X-Tessaro-Commit"), buildinfo::GitCommit) << r->status;
  }
  // A request the HTTP layer itself rejects.
  RawConn raw(port);
  ASSERT_TRUE(raw.ok());
  ASSERT_TRUE(raw.Send("BREW / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(raw.ReadUntil("\r\n\r\n", 1, 5s));
  EXPECT_NE(raw.data().find(std::string("X-Tessaro-Commit: ") + buildinfo::GitCommit), std::string::npos)
      << raw.data();
}

std::string eventsRequest(const std::string& token) {
  return "GET /api/events?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

TEST_F(ConsoleServer, EventStreamSendsAtOnceThenOnChange) {
  start();
  RawConn conn(port);
  ASSERT_TRUE(conn.ok());
  auto opened = std::chrono::steady_clock::now();
  ASSERT_TRUE(conn.Send(eventsRequest(server->Token())));
  ASSERT_TRUE(conn.ReadUntil("event: state\n", 1, 5s));
  auto first = std::chrono::steady_clock::now() - opened;
  // The bound tells an immediate event from a timed one only while it stays below the timer's
  // interval; a shorter interval would need a smaller bound.
  EXPECT_LT(first, 800ms) << "the first event waited for the timer";
  const std::string& d = conn.data();
  EXPECT_NE(d.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(d.find("Cache-Control: no-cache"), std::string::npos);
  auto ev = d.find("event: state\ndata: {");
  ASSERT_NE(ev, std::string::npos) << d;
  // Points just past "data: ". The document is cut at the next line break, so the whole JSON has
  // to stand on one line to decode.
  const size_t dataAt = ev + std::strlen("event: state\ndata: ");
  auto line = d.substr(dataAt, d.find('\n', dataAt) - dataAt);
  auto state = DecodeUIState(line);
  ASSERT_TRUE(state) << line;
  EXPECT_TRUE(state->Snapshot.IsRunning);
  EXPECT_EQ(server->subscriberCount(), 1u);

  // A change pushes an event at once, well before the next tick.
  auto notified = std::chrono::steady_clock::now();
  server->NotifyStateChanged();
  // The count covers the whole connection, so 2 means one more event after the first.
  ASSERT_TRUE(conn.ReadUntil("event: state\n", 2, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - notified, 300ms);

  // Without changes the timer keeps the stream going.
  ASSERT_TRUE(conn.ReadUntil("event: state\n", 4, 5s));
}

TEST_F(ConsoleServer, NotificationBurstsNeverBlock) {
  start();
  RawConn conn(port);
  ASSERT_TRUE(conn.Send(eventsRequest(server->Token())));
  ASSERT_TRUE(conn.ReadUntil("event: state\n", 1, 5s));
  auto began = std::chrono::steady_clock::now();
  // Nothing is read from the connection during the loop, so a notifier that waited for the client
  // to take each event could stall here. The bound of 1 s allows 1 ms a call on average.
  for (int i = 0; i < 1000; ++i) server->NotifyStateChanged();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  // At most the queued four come through quickly, then the stream goes on.
  ASSERT_TRUE(conn.ReadUntil("event: state\n", 7, 10s));
}

TEST_F(ConsoleServer, VanishedClientIsRemoved) {
  start();
  {
    RawConn a(port), b(port);
    ASSERT_TRUE(a.Send(eventsRequest(server->Token())));
    ASSERT_TRUE(b.Send(eventsRequest(server->Token())));
    ASSERT_TRUE(a.ReadUntil("event: state\n", 1, 5s));
    ASSERT_TRUE(b.ReadUntil("event: state\n", 1, 5s));
    EXPECT_EQ(server->subscriberCount(), 2u);
    a.Close();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // A write to a socket whose peer has gone can still succeed before the reset comes back, so
    // one notification may not be enough. The loop repeats it until the subscriber is dropped or
    // 10 s have passed.
    while (server->subscriberCount() != 1 && std::chrono::steady_clock::now() < deadline) {
      server->NotifyStateChanged();
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(server->subscriberCount(), 1u);
  }
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The second client was closed by its destructor at the end of the block above, without an
  // explicit Close(), and has to vanish in the same way.
  while (server->subscriberCount() != 0 && std::chrono::steady_clock::now() < deadline) {
    server->NotifyStateChanged();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(server->subscriberCount(), 0u);
}

TEST_F(ConsoleServer, StreamsDoNotStarveRequests) {
  start();
  std::vector<std::unique_ptr<RawConn>> streams;
  for (int i = 0; i < 12; ++i) {
    streams.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(streams.back()->Send(eventsRequest(server->Token())));
  }
  // All twelve streams must have delivered an event before the requests begin, so they are known
  // to be open and not still being accepted.
  for (auto& s : streams) ASSERT_TRUE(s->ReadUntil("event: state\n", 1, 5s));
  for (int i = 0; i < 5; ++i) {
    auto r = get(withToken("/api/state"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

// More open streams and header tricklers than the old one-thread-per-
// connection server had threads; the state is still answered at once.
TEST_F(ConsoleServer, StreamsAndSlowClientsDoNotStarveRequests) {
  start();
  // With the five 127.0.2.x addresses used below, 300 connections are spread over ten sources.
  // Each source holds 150 / 5 = 30 of them, which keeps the number from one address low.
  const std::string sources[] = {"127.0.1.1", "127.0.1.2", "127.0.1.3", "127.0.1.4", "127.0.1.5"};
  std::vector<std::unique_ptr<RawConn>> streams, tricklers;
  for (int i = 0; i < 150; ++i) {
    streams.push_back(std::make_unique<RawConn>(port, sources[i % 5].c_str()));
    ASSERT_TRUE(streams.back()->Send(eventsRequest(server->Token())));
    // The temporary address string lives until the end of the statement, which covers the connect
    // in the constructor, the one place that uses it.
    tricklers.push_back(std::make_unique<RawConn>(port, ("127.0.2." + std::to_string(1 + i % 5)).c_str()));
    // Sends the request line without the blank line that ends a header, so the request stays
    // unfinished.
    ASSERT_TRUE(tricklers.back()->Send("GET /api/state HTTP/1.1\r\n"));
  }
  for (auto& s : streams) ASSERT_TRUE(s->ReadUntil("event: state\n", 1, 10s));
  for (int i = 0; i < 5; ++i) {
    // The result is ignored because the server may close a trickler at its header time-out; the
    // test is about the state request that follows.
    for (auto& t : tricklers) t->Send("X-Slow: 1\r\n");
    auto began = std::chrono::steady_clock::now();
    auto r = get(withToken("/api/state"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    std::this_thread::sleep_for(500ms);
  }
  // All streams are still subscribed: neither the slow clients nor the state requests pushed one
  // out.
  EXPECT_EQ(server->subscriberCount(), 150u);
}

// A client that sends a header line every 4 s would keep a per-read time-out
// from ever firing; the whole header is due within 5 s.
TEST_F(ConsoleServer, SlowHeaderIsClosedAfterFiveSeconds) {
  start();
  RawConn slow(port);
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(slow.Send("GET /api/state?token=" + server->Token() + " HTTP/1.1\r\n"));
  // The first wait should run out at 4 s. A limit on the whole header then closes the connection
  // about 1 s after the second line, at 5 s. A time-out restarted by that line would fire at about
  // 9 s, after the second wait has ended at 8 s, and closed would stay false.
  bool closed = slow.WaitClosed(4s);
  if (!closed) {
    slow.Send("Host: 127.0.0.1\r\n");
    closed = slow.WaitClosed(4s);
  }
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(closed);
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 7500ms);
  // The connection is closed without an answer, not even an error status.
  EXPECT_EQ(slow.data(), "");
}

// Idle means idle: no console timer runs without a console connection.
TEST_F(ConsoleServer, TimersRunOnlyWhileAConnectionIsOpen) {
  start();
  auto settles = [this](bool armed) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (server->TimersArmed() != armed && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    return server->TimersArmed() == armed;
  };
  EXPECT_TRUE(settles(false)) << "an idle console keeps a timer running";
  {
    RawConn stream(port);
    ASSERT_TRUE(
        stream.Send("GET /api/events?token=" + server->Token() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(stream.ReadUntil("event: state", 1, 5s));
    EXPECT_TRUE(settles(true)) << "an open stream has no timer";
    // The stream's once-a-second event comes without any change.
    EXPECT_TRUE(stream.ReadUntil("event: state", 2, 5s));
  }
  EXPECT_TRUE(settles(false)) << "the timers outlived the last connection";
  EXPECT_EQ(get("/api/state?token=" + server->Token())->status, 200) << "an idle console stopped answering";
}

TEST_F(ConsoleServer, CloseEndsStreamsAndReturnsPromptly) {
  start();
  RawConn stream(port);
  ASSERT_TRUE(stream.Send(eventsRequest(server->Token())));
  ASSERT_TRUE(stream.ReadUntil("event: state\n", 1, 5s));
  // An idle keep-alive connection that the client never closes.
  RawConn idle(port);
  ASSERT_TRUE(idle.Send("GET /api/state?token=" + server->Token() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // Seeing the body shows the request was answered, so what remains is a connection waiting for a
  // next request that never comes.
  ASSERT_TRUE(idle.ReadUntil("\"lanMode\"", 1, 5s));
  auto began = std::chrono::steady_clock::now();
  // Must return with both clients still connected, so it cannot wait for them to leave.
  server->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  server->Close();  // idempotent
  // Nothing listens any more, so the result holds no response at all, which is different from an
  // error status.
  EXPECT_FALSE(get(withToken("/api/state")));
}

TEST(ConsoleStartup, LANModeAddressRules) {
  struct Case {
    const char* given;
    bool lan;
    const char* want;
  } cases[] = {
      {"", true, "0.0.0.0:49296"},
      {"127.0.0.1:0", true, "0.0.0.0:49296"},
      {" 127.0.0.1:0 ", true, "0.0.0.0:49296"},
      {"0.0.0.0:8080", true, "0.0.0.0:8080"},
      {"127.0.0.1:0", false, "127.0.0.1:0"},
      {"", false, ""},
      {"127.0.0.1:9000", true, "127.0.0.1:9000"},
  };
  for (const auto& c : cases) EXPECT_EQ(consoleListenAddress(c.given, c.lan), c.want) << c.given;
}

TEST_F(ConsoleServer, StartConsoleAppliesTheTokenRulesAndHeadlessAddress) {
  auto started = StartConsole(*relaySrv, network::HostPort{"127.0.0.1", 0}, false, "fixed");
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_EQ(started->server->Token(), "fixed");
  uint16_t p = started->server->BoundPort();
  std::string base = "http://127.0.0.1:" + std::to_string(p) + "/?token=fixed";
  EXPECT_EQ(started->baseURL, base);
  // On loopback the address stays the loopback one, even with a LAN address
  // known: the LAN form would name an address nobody listens on.
  for (const char* lan : {"", "192.168.7.2"}) {
    auto shown = headlessConsoleAddress(*started->server, started->baseURL, lan);
    EXPECT_EQ(shown.url, base) << lan;
    EXPECT_EQ(shown.urlWithoutToken, "http://127.0.0.1:" + std::to_string(p) + "/") << lan;
    EXPECT_TRUE(shown.loopbackOnly) << lan;
    EXPECT_EQ(shown.port, p) << lan;
  }
  started->server->Close();

  // Listening on every address: the LAN form for the LAN address.
  auto all = StartConsole(*relaySrv, network::HostPort{"0.0.0.0", 0}, false, "fixed");
  ASSERT_TRUE(all) << all.error().Message();
  uint16_t q = all->server->BoundPort();
  auto shown = headlessConsoleAddress(*all->server, all->baseURL, "192.168.7.2");
  EXPECT_EQ(shown.url, "http://192.168.7.2:" + std::to_string(q) + "/?token=fixed");
  EXPECT_FALSE(shown.loopbackOnly);
  all->server->Close();

  EXPECT_FALSE(parseConsoleAddress("127.0.0.1:bad", false));
}

}  // namespace
}  // namespace tessaro::webui
