/*
 * Runs the HTTP client over real sockets against a scripted peer, so that what is checked is the
 * bytes on the wire and the errors a caller sees. A test gives the server a callback that receives
 * the socket and the request text and writes a raw reply, or holds it back. The request then goes
 * through a client built from a transport and a time limit, where 0s sets no limit. Limits can
 * also come from the context or from the request, and each source has its own error.
 */
#include "network/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "network/udp.h"
#include "test_server.h"

namespace tessaro::network {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedServer;

// Builds a whole response with its length taken from the body: reply(200, "ab") announces
// Content-Length: 2. Since `extra` lands just before the blank line, it must consist of complete
// header lines, each ending in \r\n.
std::string reply(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

TEST(HTTPClient, SendsMethodHeadersAndBodyAndReadsAnyStatus) {
  ScriptedServer srv([](int fd, const std::string&) {
    ScriptedServer::Send(fd, reply(500, "<s:Fault/>", "Date: Tue, 15 Nov 1994 08:12:31 GMT\r\n"));
  });
  HTTPClient client(NewHTTPTransport(), 5s);
  HTTPRequest req;
  req.method = "POST";
  req.url = srv.URL("/ctl");
  req.body = "<x>1</x>";
  req.headers = {{"SOAPAction", "\"urn:x#Y\""}, {"Content-Type", "text/xml"}};
  auto r = client.Do(*base::Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Message();
  // An error status is still a successful exchange: Do fails only when no response could be had,
  // so callers must check the status themselves.
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "<s:Fault/>");
  EXPECT_EQ(r->Header("date"), "Tue, 15 Nov 1994 08:12:31 GMT");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].rfind("POST /ctl HTTP/1.1\r\n", 0) == 0) << reqs[0];
  EXPECT_NE(reqs[0].find("SOAPAction: \"urn:x#Y\"\r\n"), std::string::npos);
  EXPECT_NE(reqs[0].find("\r\n\r\n<x>1</x>"), std::string::npos);
  // With an Expect header the client would hold the body back for an interim reply, which this
  // server does not send.
  EXPECT_EQ(reqs[0].find("Expect:"), std::string::npos);
}

TEST(HTTPClient, BodyCapKeepsThePrefixWithoutError) {
  std::string big(300 * 1024, 'a');
  ScriptedServer srv([&](int fd, const std::string&) { ScriptedServer::Send(fd, reply(200, big)); });
  HTTPClient client(NewPlainHTTPTransport(), 5s);
  HTTPRequest req;
  req.url = srv.URL();
  // The cap is 262144 bytes against a body of 307200, so the surplus is dropped and only
  // `truncated` tells the caller.
  req.maxBody = 256 * 1024;
  auto r = client.Do(*base::Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body.size(), 256u * 1024);
  EXPECT_TRUE(r->truncated);
  // A body exactly as long as the cap is complete and must not be marked truncated.
  req.maxBody = big.size();
  r = client.Do(*base::Context::Background(), req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), big.size());
  EXPECT_FALSE(r->truncated);
}

// A peer that accepts and never answers, or trickles a byte at a time, cannot
// hold a request past its limit.
TEST(HTTPClient, TimeLimitsHoldAgainstSilentAndTricklingPeers) {
  // The callback names the server it belongs to. That works because it runs only once a request
  // arrives, after construction has finished.
  ScriptedServer silent([&](int, const std::string&) { silent.WaitStop(20000); });
  ScriptedServer trickle([&](int fd, const std::string&) {
    ScriptedServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
    // At most 2000 of the 100000 announced bytes are sent, so the response can never complete.
    // Bytes keep arriving all the while, so only a limit on the whole request ends it.
    for (int i = 0; i < 2000; i++) {
      // MSG_NOSIGNAL turns a send to a client that has hung up into an error return; without it
      // SIGPIPE would end the test process.
      if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1 || trickle.WaitStop(5)) break;
    }
  });
  for (auto* srv : {&silent, &trickle}) {
    HTTPClient client(NewPlainHTTPTransport(), 300ms);
    HTTPRequest req;
    req.url = srv->URL();
    auto start = base::Clock::now();
    auto r = client.Do(*base::Context::Background(), req);
    auto took = base::Clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrTimeout)) << r.error().Message();
    EXPECT_LT(took, 3s);
  }
  // The context bounds a client without a limit of its own.
  HTTPClient unlimited(NewPlainHTTPTransport(), 0s);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  HTTPRequest req;
  req.url = silent.URL();
  auto r = unlimited.Do(*ctx, req);
  ASSERT_FALSE(r);
  // The same 300ms gives a different error here: the context's deadline, not the client's
  // ErrTimeout.
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded)) << r.error().Message();
  cancel();
}

TEST(HTTPClient, CancelEndsAWaitingRequestAtOnce) {
  ScriptedServer silent([&](int, const std::string&) { silent.WaitStop(20000); });
  HTTPClient client(NewPlainHTTPTransport(), 0s);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The init-capture copies `cancel` under a new name, since C++17 lambdas cannot capture a
  // structured binding directly.
  std::thread canceller([&, c = cancel] {
    // Cancel only once the server holds the request.
    while (silent.Requests().empty()) std::this_thread::yield();
    c();
  });
  HTTPRequest req;
  req.url = silent.URL();
  auto r = client.Do(*ctx, req);
  // Join before any ASSERT: a failed one returns from the test, and destroying a joinable thread
  // terminates the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled)) << r.error().Message();
  EXPECT_NE(r.error().Message().find("Get \"" + silent.URL() + "\""), std::string::npos)
      << r.error().Message();
}

TEST(HTTPClient, StreamsChunksAndStopsWhenTheCallerSaysSo) {
  ScriptedServer srv([&](int fd, const std::string&) {
    ScriptedServer::Send(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nDate: D1\r\n\r\n");
    // No closing zero-size chunk is ever sent, so success below can come only from the caller's
    // stop, not from the stream's end.
    for (int i = 0; i < 50 && !srv.Stopping(); i++) {
      std::string line = "{\"event\":\"keepalive\"}\n";
      char head[16];
      // Chunk sizes are hexadecimal: the 22-byte line is announced as "16".
      snprintf(head, sizeof(head), "%zx\r\n", line.size());
      ScriptedServer::Send(fd, head + line + "\r\n");
      if (srv.WaitStop(10)) break;
    }
  });
  HTTPClient client(NewHTTPTransport(), 0s);
  HTTPRequest req;
  req.url = srv.URL("/t/json");
  int heads = 0, status = 0;
  std::string got;
  req.onHead = [&](const HTTPResponse& h) {
    heads++;
    status = h.status;
    EXPECT_EQ(h.Header("Date"), "D1");
    return true;
  };
  req.onBody = [&](std::string_view chunk) {
    // One call may carry part of a line or several lines, so newlines are counted over everything
    // received so far. This is also why the final count is checked as at least 3.
    got.append(chunk);
    return std::count(got.begin(), got.end(), '\n') < 3;
  };
  auto r = client.Do(*base::Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(status, 200);
  EXPECT_GE(std::count(got.begin(), got.end(), '\n'), 3);
  EXPECT_TRUE(r->body.empty());
}

TEST(HTTPClient, IdleLimitEndsAQuietStream) {
  ScriptedServer srv([&](int fd, const std::string&) {
    ScriptedServer::Send(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab\n\r\n");
    srv.WaitStop(10000);
  });
  HTTPClient client(NewHTTPTransport(), 0s);
  HTTPRequest req;
  req.url = srv.URL();
  // The client has no limit of its own, so only the gap after the single chunk can end this
  // request.
  req.idleTimeout = 300ms;
  std::string got;
  req.onBody = [&](std::string_view c) {
    got.append(c);
    return true;
  };
  auto r = client.Do(*base::Context::Background(), req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrIdleTimeout)) << r.error().Message();
  EXPECT_EQ(got, "ab\n");
}

// Clients on one transport share its connection cache from many threads.
TEST(HTTPClient, ConcurrentRequestsOnOneTransport) {
  ScriptedServer srv([](int fd, const std::string& req) {
    // Searching from index 4 skips the space after "GET" and finds the one after the path, so "GET
    // /2-7 HTTP/1.1" is echoed as "GET /2-7".
    ScriptedServer::Send(fd, reply(200, req.substr(0, req.find(' ', 4))));
  });
  auto transport = NewHTTPTransport();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      HTTPClient client(transport, 5s);
      for (int i = 0; i < 10; i++) {
        HTTPRequest req;
        req.url = srv.URL("/" + std::to_string(t) + "-" + std::to_string(i));
        auto r = client.Do(*base::Context::Background(), req);
        // Every path is unique, so a response delivered to the wrong thread is not counted and the
        // total falls short of 4 * 10.
        if (r && r->body == "GET /" + std::to_string(t) + "-" + std::to_string(i)) ok++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 40);
}

TEST(HTTPClient, RefusedConnectionIsAnError) {
  int port;
  {
    // The inner scope destroys the server before the request is made, leaving a port that was just
    // valid but has no listener.
    ScriptedServer gone([](int, const std::string&) {});
    port = gone.Port();
  }
  HTTPClient client(NewPlainHTTPTransport(), 2s);
  HTTPRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto r = client.Do(*base::Context::Background(), req);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(ErrTimeout));
}

}  // namespace
}  // namespace tessaro::network
