// The console's HTTP server alone on 127.0.0.1 with a handler that answers
// plainly, holds event streams open ("/stream") or takes its time ("/slow"),
// for the tests of the server by itself.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "webui/http_server.h"

namespace tessaro::webui {

using namespace std::chrono_literals;

// The threads of this process (threads_<system>_test.cc).
size_t processThreadCount();

class HTTPServer : public ::testing::Test {
 protected:
  void start(httpLimits limits, httpServer::AcceptFilter filter = nullptr, httpServer::Gate gate = nullptr) {
    auto r = httpServer::Listen(
        "127.0.0.1", 0, limits, std::move(filter),
        [this](const httpRequest& req, httpResponse& res) {
          handled++;
          if (req.path == "/stream") {
            auto s = res.openStream("text/event-stream");
            s->Send("hello\n");
            std::lock_guard<std::mutex> lock(mu);
            streams.push_back(s);
            return;
          }
          if (req.path == "/slow") std::this_thread::sleep_for(300ms);
          res.setContent("body " + std::to_string(req.body.size()) + "\n", "text/plain");
        },
        {{"X-Always", "yes"}}, std::move(gate));
    ASSERT_TRUE(r) << r.error().Message();
    srv = std::move(*r);
    port = srv->Port();
  }

  std::string get(const char* source = nullptr, const std::string& path = "/") {
    RawConn c(port, source);
    if (!c.Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) return "";
    c.WaitClosed(5s);
    return c.data();
  }

  std::unique_ptr<httpServer> srv;
  uint16_t port = 0;
  std::atomic<int> handled{0};
  std::mutex mu;
  std::vector<std::shared_ptr<httpStream>> streams;
};

}  // namespace tessaro::webui
