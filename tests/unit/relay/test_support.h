// Waiting and log helpers shared by the relay's in-process tests.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace tessaro::relay::testing {

// Polls `cond` every 5 ms until it holds or the time-out passes.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// The message of a log line "HH:MM:SS message".
inline std::string messageText(const std::string& line) { return line.size() > 9 ? line.substr(9) : line; }

}  // namespace tessaro::relay::testing
