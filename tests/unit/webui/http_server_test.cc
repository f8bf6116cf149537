// The console's HTTP server by itself, with small limits: what slow, greedy
// or refused clients get, and what open streams cost.
#include "webui/http_server.h"

#include <gtest/gtest.h>

#include <thread>

#include "http_server_fixture.h"

namespace tessaro::webui {
namespace {

using namespace std::chrono_literals;

// The loop lets go of a closed connection's body a moment after the client
// sees the close.
bool bodyBudgetReturns(httpServer& srv) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (srv.BodyBytesHeld() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  return srv.BodyBytesHeld() == 0;
}

// Puts the HTTP server under small limits and checks from the client's side what happens at each
// one: late headers, too many connections, refused sources, large bodies, too many streams and
// shutdown. Each test sets its limits, starts the fixture's server and talks to it through
// RawConn, reading the outcome from the bytes received, the close of the socket and the handled
// counter. Different 127.x.x.x source addresses play different clients. Handlers run on server
// threads, so the tests take mu before touching the streams they stored.
TEST_F(HTTPServer, HeaderMustArriveWholeWithinTheTimeOut) {
  httpLimits l;
  l.headerTimeout = 1s;
  start(l);
  // A line every 300 ms keeps the connection busy but never ends the header.
  RawConn trickle(port);
  // The connection is already open here, so the server's 1 s may have begun a little earlier; the
  // 900 ms lower bound leaves room for that.
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(trickle.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  bool closed = false;
  // Twenty rounds of 300 ms last about 6 s, so a server that never closes ends the loop with
  // closed still false. A failed send counts as closed.
  for (int i = 0; i < 20 && !closed; ++i) {
    closed = !trickle.Send("X-Line: " + std::to_string(i) + "\r\n") || trickle.WaitClosed(300ms);
  }
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(closed);
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 4s);
  EXPECT_EQ(trickle.data(), "") << "the slow header was answered";
  EXPECT_EQ(handled.load(), 0);

  // A keep-alive connection owes its next header in time as well.
  RawConn idle(port);
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(idle.ReadUntil("body 0\n", 1, 5s));
  EXPECT_NE(idle.data().find("X-Always: yes"), std::string::npos) << idle.data();
  EXPECT_TRUE(idle.WaitClosed(4s));
}

TEST_F(HTTPServer, ConnectionsAreCappedPerAddressAndInTotal) {
  httpLimits l;
  l.maxPerAddress = 3;
  l.maxConnections = 5;
  // Long enough that the silent held connections are not dropped for a late header, which would
  // free their slots during the test.
  l.headerTimeout = 20s;
  start(l);
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<RawConn>(port, "127.0.0.2"));
  // Accepting is asynchronous: a request on the held ones proves they count.
  std::this_thread::sleep_for(200ms);
  RawConn fourth(port, "127.0.0.2");
  EXPECT_TRUE(fourth.WaitClosed(3s)) << "a fourth connection from one address stayed open";
  // get() asks for "Connection: close", so this connection gives its slot back. The three held
  // ones and two more then make exactly five.
  EXPECT_NE(get("127.0.0.3").find("body 0"), std::string::npos) << "another address was refused";
  for (int i = 0; i < 2; ++i) held.push_back(std::make_unique<RawConn>(port, "127.0.0.4"));
  std::this_thread::sleep_for(200ms);
  // At the total cap a new connection waits unserved until a slot frees.
  RawConn sixth(port, "127.0.0.5");
  ASSERT_TRUE(sixth.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_FALSE(sixth.ReadUntil("body 0\n", 1, 500ms)) << "the total cap let a sixth connection in";
  // Frees all five slots; the sixth client's request was sent earlier and must now be answered
  // without being repeated.
  held.clear();
  EXPECT_TRUE(sixth.ReadUntil("body 0\n", 1, 5s));
}

TEST_F(HTTPServer, RefusedSourcesAreClosedBeforeAnyByteIsRead) {
  start(httpLimits{}, [](const std::string& remote) {
    return remote.rfind("127.0.0.6:", 0) != 0 ? httpServer::clientKind::lan : httpServer::clientKind::refused;
  });
  RawConn refused(port, "127.0.0.6");
  EXPECT_TRUE(refused.WaitClosed(3s));
  EXPECT_EQ(refused.data(), "");
  EXPECT_EQ(handled.load(), 0);
  EXPECT_NE(get("127.0.0.7").find("body 0"), std::string::npos);
}

TEST_F(HTTPServer, BodiesOverTheCapAreRefusedBeforeTheyAreRead) {
  httpLimits l;
  l.maxBodyBytes = 100;
  start(l);
  // The first two cases send only a header, so their 413 must come without a body. In the chunked
  // case, sizes are hexadecimal: 50 is 80 bytes, so the first chunk fits under 100 and the second
  // brings the total to 160.
  struct Case {
    const char* name;
    std::string request;
    const char* want;
  } cases[] = {
      {"announced length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\n\r\n", "HTTP/1.1 413"},
      {"waiting for 100-continue",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\nExpect: 100-continue\r\n\r\n",
       "HTTP/1.1 413"},
      {"chunked past the cap",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string("50\r\n") +
           std::string(80, 'a') + "\r\n50\r\n" + std::string(80, 'b') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413"},
      {"at the cap", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'),
       "body 100\n"},
      {"none", "POST / HTTP/1.1\r\nHost: h\r\n\r\n", "body 0\n"},
  };
  for (const auto& c : cases) {
    RawConn conn(port);
    ASSERT_TRUE(conn.Send(c.request)) << c.name;
    EXPECT_TRUE(conn.ReadUntil(c.want, 1, 5s)) << c.name << ": " << conn.data();
    EXPECT_EQ(conn.data().find("100 Continue"), std::string::npos) << c.name;
  }
  // The handler ran just for the body of exactly 100 bytes and the empty one.
  EXPECT_EQ(handled.load(), 2);
}

TEST_F(HTTPServer, RequestsTheGateRefusesAreAnsweredBeforeTheirBodyIsRead) {
  start(httpLimits{}, nullptr, [](const httpRequest& req, httpResponse& res) {
    if (req.header("X-Key") == "yes") return true;
    res.status = 401;
    res.setContent("no\n", "text/plain");
    return false;
  });
  struct Case {
    const char* name;
    std::string head;
    bool admitted;
  } cases[] = {
      {"announced body", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n", false},
      {"waiting for 100-continue",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n", false},
      {"chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", false},
      {"with the key", "POST / HTTP/1.1\r\nHost: h\r\nX-Key: yes\r\nContent-Length: 3\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    RawConn conn(port);
    // No body byte is sent: a refusal must not wait for one.
    ASSERT_TRUE(conn.Send(c.head)) << c.name;
    if (c.admitted) {
      EXPECT_FALSE(conn.ReadUntil("HTTP/1.1", 1, 300ms)) << c.name << ": answered before its body";
      ASSERT_TRUE(conn.Send("abc"));
      EXPECT_TRUE(conn.ReadUntil("body 3\n", 1, 5s)) << c.name << ": " << conn.data();
      continue;
    }
    EXPECT_TRUE(conn.ReadUntil("no\n", 1, 5s)) << c.name << ": " << conn.data();
    EXPECT_EQ(conn.data().rfind("HTTP/1.1 401", 0), 0u) << c.name << ": " << conn.data();
    EXPECT_TRUE(conn.WaitClosed(5s)) << c.name << ": the connection stayed open for the body";
  }
  EXPECT_EQ(handled.load(), 1);
  EXPECT_TRUE(bodyBudgetReturns(*srv));
}

TEST_F(HTTPServer, WholeRequestMustArriveWithinTheRequestTimeOut) {
  httpLimits l;
  l.requestTimeout = 1s;
  // Linux's loop sees a cut connection end at once; Windows' sees it only
  // when it reads again, or when it has been idle this long.
  l.idleTimeout = 2s;
  start(l);
  // The header comes at once, the body a byte every 200 ms: it would take
  // 20 s in all.
  RawConn trickle(port);
  ASSERT_TRUE(trickle.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n"));
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) closed = !trickle.Send("x") || trickle.WaitClosed(200ms);
  EXPECT_TRUE(closed) << "a body trickled in for the whole 20 s";
  EXPECT_EQ(trickle.data(), "");
  EXPECT_EQ(handled.load(), 0);
  EXPECT_TRUE(bodyBudgetReturns(*srv)) << "a cut-off body kept its share";
}

TEST_F(HTTPServer, BodiesBeingReadShareOneBudget) {
  httpLimits l;
  l.maxBodyBytes = 800;
  l.maxBodyMemory = 1000;
  start(l);
  RawConn first(port);
  ASSERT_TRUE(first.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 800\r\n\r\n" + std::string(10, 'a')));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (srv->BodyBytesHeld() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(srv->BodyBytesHeld(), 800u);
  struct Case {
    const char* name;
    std::string request;
    const char* want;
  } cases[] = {
      {"announced past the budget", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 400\r\n\r\n",
       "HTTP/1.1 503"},
      {"chunked past the budget",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nfa\r\n" + std::string(250, 'c') +
           "\r\n0\r\n\r\n",
       "HTTP/1.1 503"},
      {"within what is left",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 200\r\n\r\n" + std::string(200, 'b'), "body 200\n"},
  };
  for (const auto& c : cases) {
    RawConn conn(port);
    ASSERT_TRUE(conn.Send(c.request)) << c.name;
    EXPECT_TRUE(conn.ReadUntil(c.want, 1, 5s)) << c.name << ": " << conn.data();
  }
  ASSERT_TRUE(first.Send(std::string(790, 'a')));
  EXPECT_TRUE(first.ReadUntil("body 800\n", 1, 5s)) << first.data();
  EXPECT_EQ(srv->BodyBytesHeld(), 0u) << "a handled body kept its share";
  EXPECT_EQ(handled.load(), 2);
}

TEST_F(HTTPServer, LANClientsLeaveRoomForLocalOnesAndTheGreediestMakesWay) {
  httpLimits l;
  l.maxConnections = 8;
  l.loopbackReserve = 4;
  l.headerTimeout = 20s;
  l.requestTimeout = 20s;
  start(l, [](const std::string& remote) {
    return remote.rfind("127.0.0.1:", 0) == 0 ? httpServer::clientKind::local : httpServer::clientKind::lan;
  });
  // One LAN address takes the LAN's whole share with connections that never
  // finish their request.
  std::vector<std::unique_ptr<RawConn>> greedy;
  auto holdOne = [&] {
    greedy.push_back(std::make_unique<RawConn>(port, "127.0.0.2"));
    ASSERT_TRUE(greedy.back()->Send("GET / HTTP/1.1\r\n"));
  };
  // Accepting is asynchronous: the held ones count once the loop has them.
  auto held = [this](size_t n) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (srv->OpenConnections() != n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    return srv->OpenConnections() == n;
  };
  for (int i = 0; i < 4; ++i) holdOne();
  ASSERT_TRUE(held(4));
  EXPECT_NE(get("127.0.0.1").find("body 0"), std::string::npos) << "this machine was crowded out";
  // Another LAN address gets in: the greedy one's oldest makes way.
  EXPECT_NE(get("127.0.0.3").find("body 0"), std::string::npos) << "a second LAN client was crowded out";
  EXPECT_TRUE(greedy[0]->WaitClosed(3s)) << "the oldest of the greediest address stayed";
  for (size_t i = 1; i < greedy.size(); ++i) EXPECT_FALSE(greedy[i]->WaitClosed(100ms)) << i;
  // Its client closes its end, as clients do (Windows' loop lets the slot go
  // when it reads that, Linux's at the cut).
  greedy[0]->Close();
  // The greedy address takes the freed slot again, and then gains nothing
  // from more: it is turned away.
  ASSERT_TRUE(held(3));
  holdOne();
  ASSERT_TRUE(held(4));
  RawConn more(port, "127.0.0.2");
  ASSERT_TRUE(more.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_FALSE(more.ReadUntil("body 0", 1, 1s)) << more.data();
  EXPECT_EQ(more.data(), "");
}

TEST_F(HTTPServer, StreamsCostNoThreadAndTheOldestIsClosedFirst) {
  httpLimits l;
  l.maxStreams = 40;
  start(l);
  const std::string req = "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::unique_ptr<RawConn>> open;
  // Waiting for "hello" before the next stream is opened makes open[0] the oldest.
  auto openOne = [&] {
    open.push_back(std::make_unique<RawConn>(port, "127.0.0.8"));
    ASSERT_TRUE(open.back()->Send(req));
    ASSERT_TRUE(open.back()->ReadUntil("hello\n", 1, 5s));
  };
  openOne();
  // Counted after the first stream, so threads started for a first request are already included.
  size_t threads = processThreadCount();
  for (int i = 1; i < 40; ++i) openOne();
  EXPECT_EQ(processThreadCount(), threads) << "open streams took threads";
  EXPECT_EQ(srv->OpenStreams(), 40u);

  // Messages reach an open stream in order.
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_TRUE(streams[5]->Send("one\n"));
  }
  ASSERT_TRUE(open[5]->ReadUntil("one\n", 1, 5s));
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_TRUE(streams[5]->Send("two\n"));
  }
  ASSERT_TRUE(open[5]->ReadUntil("two\n", 1, 5s));
  EXPECT_LT(open[5]->data().find("one\n"), open[5]->data().find("two\n"));

  std::atomic<bool> firstEnded{false};
  {
    std::lock_guard<std::mutex> lock(mu);
    streams[0]->OnClose([&] { firstEnded = true; });
  }
  openOne();
  // A chunked body ends with a chunk of size zero, so seeing it shows the stream was ended in
  // order and not just cut off.
  const std::string lastChunk = "\r\n0\r\n\r\n";
  EXPECT_TRUE(open[0]->ReadUntil(lastChunk, 1, 3s)) << "the oldest stream stayed open";
  EXPECT_FALSE(open[1]->ReadUntil(lastChunk, 1, 300ms)) << "a younger stream was closed";
  EXPECT_EQ(srv->OpenStreams(), 40u);
  EXPECT_TRUE(firstEnded.load());
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_FALSE(streams[0]->Send("late\n"));
  }

  // A client that leaves ends its stream.
  std::atomic<bool> leftEnded{false};
  {
    std::lock_guard<std::mutex> lock(mu);
    streams[2]->OnClose([&] { leftEnded = true; });
  }
  open[2]->Close();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // The pings keep giving the server something to write, so a departure that shows only as a
  // failed write is noticed too. The lock is released before each sleep.
  while (!leftEnded && std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> lock(mu);
      streams[2]->Send("ping\n");
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(leftEnded.load());
}

TEST_F(HTTPServer, CloseLetsRunningHandlersFinishAndEndsStreams) {
  start(httpLimits{});
  RawConn stream(port);
  ASSERT_TRUE(stream.Send("GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(stream.ReadUntil("hello\n", 1, 5s));
  RawConn slow(port);
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // Lets the /slow handler get into its 300 ms sleep, so Close() is called with about 200 ms of it
  // left.
  std::this_thread::sleep_for(100ms);
  auto began = std::chrono::steady_clock::now();
  srv->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  EXPECT_TRUE(stream.WaitClosed(3s));
  EXPECT_TRUE(slow.WaitClosed(3s));
  srv->Close();  // idempotent
  RawConn after(port);
  EXPECT_FALSE(after.ok());
}

}  // namespace
}  // namespace tessaro::webui
