// Waiting and log helpers shared by the relay's in-process tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <system_error>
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

// A new empty directory below the system's temporary directory, its name
// starting with `prefix`.
inline std::string makeTempDir(const std::string& prefix = "relay_test_") {
  std::random_device rd;
  for (;;) {
    auto dir = std::filesystem::temp_directory_path() / (prefix + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directory(dir, ec)) return dir.string();
    if (ec) return "";
  }
}

// The message of a log line "HH:MM:SS message".
inline std::string messageText(const std::string& line) { return line.size() > 9 ? line.substr(9) : line; }

// Makes the system refuse segmentation offload on the UDP socket, so the
// downlink's plain path runs (gso_<system>_test.cc: Linux switches the
// socket's checksums off; Windows has no offload and always takes that path).
bool refuseSegmentationOffload(int fd);

}  // namespace tessaro::relay::testing
