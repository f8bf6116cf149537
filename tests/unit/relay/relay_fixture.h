// The fixture of the relay's in-process tests: a loopback-only relay with
// every side effect off, in a temporary folder of its own, and phones that
// talk to it over a real UDP port.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "phone.h"
#include "profile/pairing.h"
#include "relay/relay_server.h"
#include "test_support.h"

namespace tessaro::relay::testing {

class RelayFixture : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::makeTempDir("relay_test_"); }
  void TearDown() override {
    if (relay_) relay_->Stop();
    relay_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Builds the relay without starting it.
  void makeRelay(std::function<void(RelayServerOptions&)> tweak = nullptr) {
    RelayServerOptions o;
    o.Store = std::make_shared<profile::ConfigStore>(dir_ + "/config.json");
    o.LogDir = dir_ + "/logs";
    o.BindLoopbackOnly = true;
    o.DisableSideEffects = true;
    o.DeviceName = "Test Relay";
    if (tweak) tweak(o);
    auto r = NewRelayServer(std::move(o));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    relay_ = std::move(*r);
  }
  void startRelay(std::function<void(RelayServerOptions&)> tweak = nullptr) {
    makeRelay(std::move(tweak));
    ASSERT_TRUE(relay_->Start(0).has_value());
    port_ = relay_->Snapshot().BoundPort;
    ASSERT_NE(port_, 0);
    secret_ = *profile::Base64URLDecode(relay_->Config().Secret);
  }

  std::unique_ptr<TestPhone> phone() { return std::make_unique<TestPhone>(port_, secret_); }

  std::vector<std::string> logMessages() {
    std::vector<std::string> out;
    for (const auto& l : relay_->Snapshot().Logs) out.push_back(messageText(l));
    return out;
  }
  bool hasLog(const std::string& message) {
    return eventually([&] {
      auto logs = logMessages();
      return std::find(logs.begin(), logs.end(), message) != logs.end();
    });
  }

  std::string dir_;
  std::unique_ptr<RelayServer> relay_;
  uint16_t port_ = 0;
  base::Bytes secret_;
};

}  // namespace tessaro::relay::testing
