// The console's JSON endpoints and the routes that render the relay's data
// (QR images, the log download).
#include <fmt/format.h>

#include "base/strings.h"
#include "profile/presets.h"
#include "relay/relay_server.h"
#include "webui/access.h"
#include "webui/api_bodies.h"
#include "webui/http_util.h"
#include "webui/qr.h"
#include "webui/server.h"
#include "webui/task_runner.h"

namespace tessaro::webui {

namespace {

using namespace std::chrono_literals;

constexpr const char* kBadRequestBody = "请求格式无效";
constexpr const char* kBadPortMessage = "UDP 端口必须在 1 到 65535 之间";
constexpr int64_t kMaxPort = 65535;
constexpr int kMaxSessionLimit = 8;
// The rule tool runs on its own after the elevation prompt; the state built
// after this pause checks the rule afresh.
constexpr auto kFirewallSettleDelay = 250ms;

// The extra ports of one protocol: the text field wins when it holds
// anything, else every listed number must be a port.
base::Result<std::vector<uint16_t>> servicePorts(const std::string& text, const std::vector<int64_t>& list,
                                                 const char* badPortFormat) {
  if (!base::TrimSpace(text).empty()) return profile::ParseCSVPortList(text);
  std::vector<uint16_t> out;
  for (int64_t p : list) {
    // Checked before the cast, because 65537 would wrap to 1 in a uint16_t. A null list entry is
    // decoded as 0 and so ends here as well. The format is not checked at compile time; it must
    // not ask for more than this one argument.
    if (p < 1 || p > kMaxPort) return base::Err(fmt::format(fmt::runtime(badPortFormat), p));
    out.push_back(static_cast<uint16_t>(p));
  }
  return out;
}

// A blank QR address counts as unset and falls back to the ordinary pairing address.
std::string qrContent(const relay::Snapshot& s) {
  return base::TrimSpace(s.QRPairingURL).empty() ? s.PairingURL : s.QRPairingURL;
}

}  // namespace

// The success answer shared by the handlers that change something. The state is built at the
// moment of the call, so a handler must apply its change and drop outdated caches first, or the
// page receives the old state.
void Server::writeStateOK(httpResponse& res) {
  base::Json j = base::Json::object();
  j["ok"] = true;
  j["state"] = UIStateToJSON(buildUIState());
  writeJSON(res, 200, j);
}

// Only queues the work and returns at once; listeners are notified after the refresh has run. The
// task captures this, so the server must stay alive until queued tasks are finished.
void Server::startRefreshTask() {
  tasks->enqueue([this] {
    relayServer.RefreshNetworkAndHosts();
    NotifyStateChanged();
  });
}

void Server::handleToggle(const httpRequest& req, httpResponse& res) {
  auto body = decodeEnabledBody(req.body);
  if (!body) {
    writePlain(res, 400, body.error().Message());
    return;
  }
  // The preference is set before Start and stays set if Start fails; that path answers 500 without
  // a notification or a state.
  relayServer.SetRelayEnabledPref(body->enabled);
  if (body->enabled) {
    auto st = relayServer.Start(0);
    if (!st) {
      writeJSONError(res, 500, st.error().Message());
      return;
    }
  } else {
    relayServer.Stop();
  }
  NotifyStateChanged();
  writeStateOK(res);
}

// Answers without a state, because the refresh is merely queued and a state built now could still
// show the old network data.
void Server::handleRefresh(const httpRequest&, httpResponse& res) {
  startRefreshTask();
  base::Json j = base::Json::object();
  j["ok"] = true;
  writeJSON(res, 200, j);
}

void Server::handleConfig(const httpRequest& req, httpResponse& res) {
  auto body = decodeConfigBody(req.body);
  if (!body) {
    writePlain(res, 400, body.error().Message());
    return;
  }
  // Port 0 means "keep the current one": the bound port is used, or the default port when none is
  // bound. The value stays 64 bits wide until the range check, so the later cast cannot change it.
  int64_t port = body->port;
  if (port == 0) {
    port = relayServer.Snapshot().BoundPort;
    if (port == 0) port = profile::kDefaultRelayPort;
  }
  if (port < 1 || port > kMaxPort) {
    writeJSONError(res, 400, kBadPortMessage);
    return;
  }
  auto st =
      relayServer.UpdateConfig(body->name, static_cast<uint16_t>(port), body->customHost, body->signalURL);
  if (!st) {
    writeJSONError(res, 400, st.error().Message());
    return;
  }
  // The cached firewall answer may belong to the previous port, so it goes before writeStateOK
  // builds the new state.
  invalidateFirewallCache();
  NotifyStateChanged();
  writeStateOK(res);
}

void Server::handleServices(const httpRequest& req, httpResponse& res) {
  auto body = decodeServicesBody(req.body);
  if (!body) {
    writeJSONError(res, 400, kBadRequestBody);
    return;
  }
  // Both port lists are resolved before the relay is touched, so a bad UDP port does not leave the
  // TCP ports half updated.
  auto tcp = servicePorts(body->extraTCPText, body->extraTCPPorts, "无效 TCP 端口：{}");
  if (!tcp) {
    writeJSONError(res, 400, tcp.error().Message());
    return;
  }
  auto udp = servicePorts(body->extraUDPText, body->extraUDPPorts, "无效 UDP 端口：{}");
  if (!udp) {
    writeJSONError(res, 400, udp.error().Message());
    return;
  }
  // Out-of-range limits are adjusted, not refused: -3 becomes 1 and 20 becomes 8, while 0 is
  // passed on unchanged. Doing this in 64 bits keeps the cast to int exact.
  int64_t limit = body->maxConcurrentSessions;
  if (limit < 0) limit = 1;
  if (limit > kMaxSessionLimit) limit = kMaxSessionLimit;
  auto st = relayServer.UpdateServiceConfig(body->servicePresets, *tcp, *udp, static_cast<int>(limit));
  if (!st) {
    writeJSONError(res, 400, st.error().Message());
    return;
  }
  NotifyStateChanged();
  writeStateOK(res);
}

void Server::handleWOLDevices(const httpRequest& req, httpResponse& res) {
  auto body = decodeWOLDeviceBody(req.body);
  if (!body) {
    writeJSONError(res, 400, kBadRequestBody);
    return;
  }
  auto stored = relayServer.AddWOLDevice(body->ID, body->Name, body->MAC, body->IP, body->BroadcastIP);
  if (!stored) {
    writeJSONError(res, 400, stored.error().Message());
    return;
  }
  NotifyStateChanged();
  base::Json j = base::Json::object();
  j["ok"] = true;
  // The device is the one AddWOLDevice returned, not the one sent, so the page sees the entry as
  // the relay reports it.
  j["device"] = profile::WOLDeviceJSON(*stored);
  j["state"] = UIStateToJSON(buildUIState());
  writeJSON(res, 200, j);
}

void Server::handleWOLDelete(const httpRequest& req, httpResponse& res) {
  auto body = decodeIDBody(req.body);
  if (!body) {
    writeJSONError(res, 400, kBadRequestBody);
    return;
  }
  auto st = relayServer.RemoveWOLDevice(body->id);
  if (!st) {
    writeJSONError(res, 400, st.error().Message());
    return;
  }
  NotifyStateChanged();
  writeStateOK(res);
}

void Server::handleWOLWake(const httpRequest& req, httpResponse& res) {
  auto body = decodeWakeBody(req.body);
  if (!body) {
    writeJSONError(res, 400, kBadRequestBody);
    return;
  }
  // The id wins over the MAC address; a blank id counts as none. With both blank an empty key goes
  // to SendWOL, whose error becomes the 400 answer.
  std::string key(base::TrimSpace(body->id));
  if (key.empty()) key = std::string(base::TrimSpace(body->mac));
  auto st = relayServer.SendWOL(key, body->ip, body->broadcastIP);
  if (!st) {
    writeJSONError(res, 400, st.error().Message());
    return;
  }
  NotifyStateChanged();
  writeStateOK(res);
}

void Server::handleRegenerateSecret(const httpRequest&, httpResponse& res) {
  auto st = relayServer.RegenerateSecret();
  // No input is read from the request, so a failure is reported as 500 and not as 400.
  if (!st) {
    writeJSONError(res, 500, st.error().Message());
    return;
  }
  NotifyStateChanged();
  writeStateOK(res);
}

void Server::handleRegenerateConsoleToken(const httpRequest&, httpResponse& res) {
  if (allowTokenlessLAN || tokenFixed || !keepToken) {
    writeJSONError(
        res, 400, tokenFixed ? "控制台口令由 --ui-token 指定，请更改该选项" : "此控制台没有可更换的访问口令");
    return;
  }
  std::string fresh = newAccessToken();
  std::string old;
  {
    std::lock_guard<std::mutex> lock(tokenMu);
    old = token;
    token = fresh;
  }
  if (auto st = keepToken(fresh); !st) {
    std::lock_guard<std::mutex> lock(tokenMu);
    token = old;
    writeJSONError(res, 500, st.error().Message());
    return;
  }
  // This browser stays in; every other one needs the new token.
  res.setHeader("Set-Cookie",
                fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kTokenCookieName, fresh));
  base::Json body;
  body["ok"] = true;
  body["url"] = BaseURL();
  writeJSON(res, 200, body);
}

void Server::handleAutostart(const httpRequest& req, httpResponse& res) {
  auto body = decodeEnabledBody(req.body);
  if (!body) {
    writePlain(res, 400, body.error().Message());
    return;
  }
  // The body has already been accepted here, so a failing hook is a server error, unlike the 400
  // for a bad body.
  auto st = hooks.setAutoStart(body->enabled);
  if (!st) {
    writeJSONError(res, 500, st.error().Message());
    return;
  }
  NotifyStateChanged();
  writeStateOK(res);
}

void Server::handleFirewall(const httpRequest&, httpResponse& res) {
  auto st = hooks.addFirewallRuleElevated(relayServer.Snapshot().BoundPort);
  if (!st) {
    writeJSONError(res, 500, st.error().Message());
    return;
  }
  // Dropped before any new state is built; otherwise the states below could repeat the answer from
  // before the rule was added.
  invalidateFirewallCache();
  // Holds this request for the settle time. Waiting on closeCtx instead of sleeping lets a closing
  // server end the wait early.
  closeCtx->WaitFor(kFirewallSettleDelay);
  startRefreshTask();
  NotifyStateChanged();
  writeStateOK(res);
}

void Server::handleLogsExport(const httpRequest&, httpResponse& res) {
  std::string text = relayServer.ExportLogText();
  std::string platform = relayServer.Snapshot().Platform;
  // "attachment" makes the browser save the text instead of showing it. The prefix and timestamp
  // stand inside a quoted string, so neither may contain a double quote.
  res.setHeader("Content-Disposition",
                fmt::format("attachment; filename=\"Tessaro-{}-{}.txt\"", exportFilePrefix(platform),
                            exportTimestamp(base::WallNow())));
  res.status = 200;
  res.setContent(text, "text/plain; charset=utf-8");
}

void Server::handleQRSVG(const httpRequest&, httpResponse& res) {
  auto svg = encodeQRSVG(qrContent(relayServer.Snapshot()));
  if (!svg) {
    writePlain(res, 500, svg.error().Message());
    return;
  }
  // The image encodes the pairing address, and a cached copy would go on showing an old one after
  // that address changes.
  res.setHeader("Cache-Control", "no-store");
  res.status = 200;
  res.setContent(*svg, "image/svg+xml; charset=utf-8");
}

void Server::handleQRPNG(const httpRequest&, httpResponse& res) {
  // Uses the same content choice as the SVG route, so both images encode the same text for the
  // same snapshot.
  auto png = encodeQRPNG(qrContent(relayServer.Snapshot()));
  if (!png) {
    writePlain(res, 500, png.error().Message());
    return;
  }
  res.setHeader("Cache-Control", "no-store");
  res.status = 200;
  res.setContent(*png, "image/png");
}

}  // namespace tessaro::webui
