// The log's state lines: sequences of outcomes, as signaling servers and the
// router give them attempt after attempt, and the lines the log gets.
#include "relay/state_lines.h"

#include <gtest/gtest.h>

#include <variant>

namespace tessaro::relay {
namespace {

using namespace std::chrono_literals;
using network::RequestFailure;

constexpr const char* kHost = "signal.example:8080";
constexpr const char* kOther = "backup.example";

signaling::LinkOutcome stream(int status, RequestFailure failure = RequestFailure::Other,
                              const char* host = kHost) {
  return {host, false, status == 200, status, failure};
}
signaling::LinkOutcome publication(int status, RequestFailure failure = RequestFailure::Other) {
  return {kHost, true, status == 200, status, failure};
}

struct mappingRound {
  bool mapped;
  std::vector<std::string> problems;
};
struct mappingLost {};
using Outcome = std::variant<signaling::LinkOutcome, mappingRound, mappingLost>;

struct Step {
  base::Duration at;
  Outcome outcome;
};

StateLine lineOf(const Outcome& o) {
  if (auto* s = std::get_if<signaling::LinkOutcome>(&o)) return SignalingStateLine(*s);
  if (auto* m = std::get_if<mappingRound>(&o))
    return MappingRoundStateLine(m->mapped, "UPnP", 49295, m->problems);
  return MappingLostStateLine("UPnP");
}

TEST(StateLinesTest, OneLinePerChangeOfStateAndNonePerRetry) {
  const std::string connected = "跨平台信令已连接（signal.example:8080）";
  const std::string refused = "跨平台信令连接失败（signal.example:8080）：连接被拒绝，将自动重试";
  const std::string noAnswer = "跨平台信令连接失败（signal.example:8080）：无应答（超时），将自动重试";
  const std::string limited = "跨平台信令连接失败（signal.example:8080）：HTTP 429 限流，将自动重试";
  const std::string serverError =
      "跨平台信令连接失败（signal.example:8080）：服务器出错（HTTP 500），将自动重试";
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"refused at every retry",
       {{0s, stream(0, RequestFailure::Refused)},
        {1s, stream(0, RequestFailure::Refused)},
        {3s, stream(0, RequestFailure::Refused)},
        {7s, stream(0, RequestFailure::Refused)}},
       {refused}},
      {"no answer, then connected, then dropped and connected again",
       {{0s, stream(0, RequestFailure::NoAnswer)},
        {31s, stream(0, RequestFailure::NoAnswer)},
        {62s, stream(200)},
        {200s, stream(200)}},
       {noAnswer, connected}},
      {"rate limited, then a server error whose code moves",
       {{0s, stream(429)}, {15s, stream(429)}, {90s, stream(500)}, {91s, stream(503)}, {93s, stream(502)}},
       {limited, serverError}},
      {"flapping: failures at most once a minute, the recovery always",
       {{0s, stream(200)},
        {1s, stream(0, RequestFailure::Refused)},
        {2s, stream(200)},
        {3s, stream(0, RequestFailure::Refused)},
        {4s, stream(200)},
        {5s, stream(0, RequestFailure::NoAnswer)},
        {70s, stream(0, RequestFailure::NoAnswer)},
        {71s, stream(0, RequestFailure::NoAnswer)}},
       {connected, refused, connected, noAnswer}},
      {"each server has its own state",
       {{0s, stream(200)}, {0s, stream(0, RequestFailure::NameNotResolved, kOther)}, {1s, stream(200)}},
       {connected, "跨平台信令连接失败（backup.example）：无法解析域名，将自动重试"}},
      {"publications: the first success is quiet, a failure and the recovery are said",
       {{0s, publication(200)},
        {10s, publication(429)},
        {20s, publication(429)},
        {30s, publication(200)},
        {40s, publication(200)}},
       {"跨平台信令发布失败（signal.example:8080）：HTTP 429 限流",
        "跨平台信令发布已恢复（signal.example:8080）"}},
      {"a publication's failure is apart from the stream's state",
       {{0s, stream(200)}, {1s, publication(500)}, {2s, stream(200)}},
       {connected, "跨平台信令发布失败（signal.example:8080）：服务器出错（HTTP 500）"}},
      {"the port mapping: no router, then mapped, lost and mapped again",
       {{0s, mappingRound{false, {}}},
        {60s, mappingRound{false, {}}},
        {120s, mappingRound{true, {}}},
        {180s, mappingLost{}},
        {181s, mappingRound{true, {}}}},
       {"路由器端口映射失败：局域网内未找到支持 UPnP、PCP 或 NAT-PMP 的路由器",
        "路由器端口映射已建立（UPnP，外部端口 49295）", "路由器端口映射已失效（UPnP），正在重新映射",
        "路由器端口映射已建立（UPnP，外部端口 49295）"}},
      {"a failed mapping says the round's last problem",
       {{0s, mappingRound{false,
                          {"UPnP AddPortMapping 失败：连接被拒绝",
                           "NAT-PMP 网关 192.168.1.1 无应答或拒绝：无应答"}}}},
       {"路由器端口映射失败：NAT-PMP 网关 192.168.1.1 无应答或拒绝：无应答"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateChangeReporter reporter;
    base::MonoTime start = base::MonoNow();
    std::vector<std::string> lines;
    for (const auto& step : c.steps) {
      StateLine s = lineOf(step.outcome);
      if (auto line = reporter.Report(s.subject, s.outcome, start + step.at)) lines.push_back(*line);
    }
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(StateLinesTest, FailuresAreWarningsAndRecoveriesNewsAndAResetSaysItAllAgain) {
  EXPECT_EQ(SignalingStateLine(stream(0, RequestFailure::Refused)).Level(), LogLevel::Warning);
  EXPECT_EQ(SignalingStateLine(stream(200)).Level(), LogLevel::Info);
  EXPECT_EQ(MappingLostStateLine("PCP").Level(), LogLevel::Warning);

  StateChangeReporter reporter;
  auto now = base::MonoNow();
  StateLine up = SignalingStateLine(stream(200));
  ASSERT_TRUE(reporter.Report(up.subject, up.outcome, now));
  EXPECT_FALSE(reporter.Report(up.subject, up.outcome, now));
  // A new run of the relay.
  reporter.Reset();
  EXPECT_TRUE(reporter.Report(up.subject, up.outcome, now));
}

}  // namespace
}  // namespace tessaro::relay
