#include "relay/state_lines.h"

#include <fmt/format.h>

namespace tessaro::relay {

namespace {

constexpr int kTooManyRequests = 429;
constexpr const char* kSignalConnected = "跨平台信令已连接（{}）";
constexpr const char* kSignalFailing = "跨平台信令连接失败（{}）：{}，将自动重试";
constexpr const char* kPublishFailing = "跨平台信令发布失败（{}）：{}";
constexpr const char* kPublishRestored = "跨平台信令发布已恢复（{}）";
constexpr const char* kMappingHeld = "路由器端口映射已建立（{}，外部端口 {}）";
constexpr const char* kMappingFailed = "路由器端口映射失败：{}";
constexpr const char* kMappingLost = "路由器端口映射已失效（{}），正在重新映射";
constexpr const char* kNoMappingRouter = "局域网内未找到支持 UPnP、PCP 或 NAT-PMP 的路由器";
constexpr const char* kSubjectMapping = "mapping";

// The state of a failed attempt (a server error is one state whatever its
// code) and its reason in words.
std::pair<std::string, std::string> failureOf(const signaling::LinkOutcome& o) {
  if (o.httpStatus == kTooManyRequests) return {"rate-limited", "HTTP 429 限流"};
  if (o.httpStatus >= 500 && o.httpStatus <= 599) {
    return {"server-error", fmt::format("服务器出错（HTTP {}）", o.httpStatus)};
  }
  if (o.httpStatus != 0) {
    return {fmt::format("http-{}", o.httpStatus), fmt::format("服务器拒绝（HTTP {}）", o.httpStatus)};
  }
  return {fmt::format("no-answer-{}", int(o.failure)), network::RequestFailureWords(o.failure)};
}

}  // namespace

StateLine SignalingStateLine(const signaling::LinkOutcome& o) {
  StateLine out;
  out.subject = (o.publish ? "publish " : "stream ") + o.server;
  if (o.ok) {
    out.outcome.state = "ok";
    out.outcome.good = true;
    out.outcome.line =
        o.publish ? fmt::format(kPublishRestored, o.server) : fmt::format(kSignalConnected, o.server);
    // The first publication has a line of its own.
    out.outcome.sayWhenFirst = !o.publish;
    return out;
  }
  auto [state, reason] = failureOf(o);
  out.outcome.state = state;
  out.outcome.line = o.publish ? fmt::format(kPublishFailing, o.server, reason)
                               : fmt::format(kSignalFailing, o.server, reason);
  return out;
}

StateLine MappingRoundStateLine(bool mapped, const std::string& protocol, int externalPort,
                                const std::vector<std::string>& problems) {
  StateLine out;
  out.subject = kSubjectMapping;
  if (mapped) {
    out.outcome.state = fmt::format("mapped {} {}", protocol, externalPort);
    out.outcome.good = true;
    out.outcome.line = fmt::format(kMappingHeld, protocol, externalPort);
    return out;
  }
  out.outcome.state = "failed";
  out.outcome.line =
      fmt::format(kMappingFailed, problems.empty() ? std::string(kNoMappingRouter) : problems.back());
  return out;
}

StateLine MappingLostStateLine(const std::string& protocol) {
  StateLine out;
  out.subject = kSubjectMapping;
  out.outcome.state = "lost";
  out.outcome.line = fmt::format(kMappingLost, protocol);
  return out;
}

}  // namespace tessaro::relay
