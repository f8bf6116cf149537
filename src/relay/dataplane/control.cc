// Control messages on a session's reliable channel and the forwarding policy
// that decides which LAN targets a phone may reach.
#include "base/strings.h"
#include "discovery/scanner.h"
#include "network/address.h"
#include "network/interfaces.h"
#include "protocol/bridge_codec.h"
#include "protocol/packets.h"
#include "relay/dataplane/data_plane.h"
#include "relay/dataplane/forward_targets.h"
#include "relay/dataplane/session.h"
#include "relay/policy.h"
#include "relay/wire.h"

namespace tessaro::relay {

// The stream and tunnel messages (protocol/bridge_codec.h).
using protocol::decodeBridgeOpen;
using protocol::EncodeTCPOpened;
using protocol::EncodeUDPOpened;
using protocol::kTCPOpenRefusedText;
using protocol::kUDPOpenRefusedText;

namespace {

// Control channel (0) subtypes.
constexpr uint8_t kConsoleListRequest = 1;
constexpr uint8_t kConsoleList = 2;
constexpr uint8_t kWakeRequest = 3;
constexpr uint8_t kWakeResult = 4;
constexpr uint8_t kOpenStreamRequest = 5;
constexpr uint8_t kOpenStreamResult = 6;
constexpr uint8_t kEndSession = 7;
constexpr uint8_t kEndSessionAck = 8;
constexpr uint8_t kWOLRequest = 9;
constexpr uint8_t kWOLResult = 10;
constexpr uint8_t kServiceCatalogRequest = 11;
constexpr uint8_t kServiceCatalog = 12;

constexpr size_t kOpenBodyMin = 5;
constexpr size_t kIDBodyMin = 2;
// The reply when the system refuses the thread a wake-up or Wake-on-LAN request runs on.
constexpr const char* kNoTaskText = "中继系统资源不足，请稍后重试";

// A JSON request body decoded the way the phone's encoder means it: an
// object (or null) whose known keys are matched without regard to case;
// a known key of the wrong type fails the whole request.
class jsonRequest {
 public:
  explicit jsonRequest(const base::Bytes& body) {
    auto parsed = base::ParseJSON(base::AsString(body));
    if (!parsed || !(parsed->is_object() || parsed->is_null())) {
      ok_ = false;
      return;
    }
    value_ = std::move(*parsed);
  }
  bool ok() const { return ok_; }
  std::string str(std::string_view key) {
    const base::Json* v = find(key);
    if (v == nullptr || v->is_null()) return "";
    if (!v->is_string()) {
      ok_ = false;
      return "";
    }
    return v->get<std::string>();
  }
  uint16_t port(std::string_view key) {
    const base::Json* v = find(key);
    if (v == nullptr || v->is_null()) return 0;
    if (!v->is_number_integer() && !v->is_number_unsigned()) {
      ok_ = false;
      return 0;
    }
    int64_t n = v->is_number_unsigned()
                    ? static_cast<int64_t>(std::min<uint64_t>(v->get<uint64_t>(), 1 << 20))
                    : v->get<int64_t>();
    if (n < 0 || n > 65535) {
      ok_ = false;
      return 0;
    }
    return static_cast<uint16_t>(n);
  }

 private:
  const base::Json* find(std::string_view key) const {
    if (!value_.is_object()) return nullptr;
    return base::FindKey(value_, key);
  }
  base::Json value_;
  bool ok_ = true;
};

// A target written as IPv4-mapped IPv6 ("::ffff:192.168.1.20") is the IPv4
// address it maps, for the policy and for the open alike: every forward
// leaves from an IPv4 socket. Any other text comes back as it is.
std::string ipv4FormOf(const std::string& target) {
  auto ip = network::ParseIP(target);
  return ip && ip->Is4() ? ip->String() : target;
}

base::Bytes jsonBytes(const base::Json& j) {
  std::string text = base::DumpJSON(j);
  return base::Bytes(text.begin(), text.end());
}

base::Json okError(bool ok, const std::string& error) {
  base::Json j = base::Json::object();
  j["ok"] = ok;
  base::SetIfNotEmpty(j, "error", error);
  return j;
}

}  // namespace

std::string DataPlane::resolvePrivateTargetIP(const std::string& target, const std::string& hostID) {
  if (hostID.empty()) return ipv4FormOf(target);
  if (auto ip = host_.ConsoleAddress(hostID)) return *ip;
  return ipv4FormOf(target);
}

void DataPlane::handleReliableMessage(uint64_t sid, uint8_t channel, uint8_t subType,
                                      const base::Bytes& body) {
  if (channel == 0) {
    switch (subType) {
      case kConsoleListRequest: {
        protocol::Status st = host_.PhoneStatus();
        base::Json list = base::Json::array();
        for (auto& h : st.Hosts) list.push_back(h);
        sendReliableToSession(sid, 0, kConsoleList, jsonBytes(list));
        return;
      }
      case kWakeRequest: {
        jsonRequest req(body);
        std::string ip = req.str("ip");
        std::string hostID = req.str("hostID");
        std::string registKey = req.str("registKey");
        if (!req.ok()) return;
        std::string target = resolvePrivateTargetIP(ip, hostID);
        if (!network::IsPrivateLANIPv4(target, options_.allowLoopback)) {
          sendReliableToSession(sid, 0, kWakeResult, jsonBytes(okError(false, "目标地址不在家庭局域网内")));
          return;
        }
        localBind bind = localBindFor(target);
        base::ContextPtr run;
        bool loopbackOnly = options_.bindLoopbackOnly;
        {
          std::lock_guard<std::mutex> lock(mu_);
          run = run_;
        }
        if (!run) return;
        bool started =
            tasks_.Go("relay-wake", [this, sid, target, hostID, registKey, bind, run, loopbackOnly] {
              discovery::Scanner scanner = discovery::NewPS5Scanner();
              scanner.BindIP = bind.ip;
              scanner.Interface = bind.iface;
              scanner.Port = host_.ConsoleDiscoveryPort();
              auto st = scanner.Wake(*run, target, registKey);
              sendReliableToSession(sid, 0, kWakeResult,
                                    jsonBytes(okError(st.has_value(), st ? "" : st.error().Message())));
              if (!st) {
                log(fmt::format("向 {} 发送唤醒包失败：{}", target, st.error().Message()));
              } else if (loopbackOnly) {
                log(fmt::format("已向 {} 发出唤醒包", target));
              } else {
                host_.ConsoleWakeSent(target, hostID);
              }
            });
        if (!started) sendReliableToSession(sid, 0, kWakeResult, jsonBytes(okError(false, kNoTaskText)));
        return;
      }
      case kOpenStreamRequest: {
        jsonRequest req(body);
        std::string targetIP = req.str("targetIP");
        std::string hostID = req.str("hostID");
        uint16_t udpPort = req.port("udpPort");
        std::string mode = req.str("mode");
        if (!req.ok()) return;
        std::string target = resolvePrivateTargetIP(targetIP, hostID);
        if (!network::IsPrivateLANIPv4(target, options_.allowLoopback)) {
          sendReliableToSession(sid, 0, kOpenStreamResult,
                                jsonBytes(okError(false, "不允许转发到非局域网地址：" + target)));
          return;
        }
        localBind bind = localBindFor(target);
        base::Status opened;
        {
          std::lock_guard<std::mutex> lock(mu_);
          auto s = table_.Find(sid);
          if (!s) return;
          opened = openConsoleForwardLocked(s, bind, target, udpPort, mode);
        }
        if (!opened) {
          sendReliableToSession(sid, 0, kOpenStreamResult,
                                jsonBytes(okError(false, opened.error().Message())));
          return;
        }
        base::Json resp = base::Json::object();
        resp["ok"] = true;
        resp["resolvedIP"] = target;
        sendReliableToSession(sid, 0, kOpenStreamResult, jsonBytes(resp));
        log(fmt::format("打开 PS5 UDP 转发：{}:{}", target, udpPort));
        return;
      }
      case kEndSession: {
        {
          std::lock_guard<std::mutex> lock(mu_);
          if (sessionState* s = table_.Get(sid)) s->closeResources();
        }
        sendReliableToSession(sid, 0, kEndSessionAck, {});
        return;
      }
      case kWOLRequest: {
        jsonRequest req(body);
        std::string deviceID = req.str("deviceId");
        std::string mac = req.str("mac");
        std::string ip = req.str("ip");
        std::string broadcast = req.str("broadcastIP");
        if (!req.ok()) return;
        std::string key(base::TrimSpace(deviceID));
        if (key.empty()) key = std::string(base::TrimSpace(mac));
        {
          std::lock_guard<std::mutex> lock(mu_);
          if (!run_) return;
        }
        bool started = tasks_.Go("relay-wol", [this, sid, key, ip, broadcast] {
          auto st = host_.WakeOnLAN(key, ip, broadcast);
          sendReliableToSession(sid, 0, kWOLResult,
                                jsonBytes(okError(st.has_value(), st ? "" : st.error().Message())));
        });
        if (!started) sendReliableToSession(sid, 0, kWOLResult, jsonBytes(okError(false, kNoTaskText)));
        return;
      }
      case kServiceCatalogRequest: {
        base::Json catalog = host_.ServiceCatalog();
        sendReliableToSession(sid, 0, kServiceCatalog, jsonBytes(catalog));
        return;
      }
      default:
        return;
    }
  }

  if (channel == 1 || channel == 2) {
    const bool tcp = channel == 1;
    if (subType == 1) {
      if (body.size() < kOpenBodyMin) return;
      auto open = decodeBridgeOpen(body);
      if (!open) return;
      open->target = ipv4FormOf(open->target);
      bool allowed;
      {
        std::lock_guard<std::mutex> lock(mu_);
        const auto& set = tcp ? settings_.allowedTCPPorts : settings_.allowedUDPPorts;
        allowed = open->port != 0 && set.count(open->port) != 0;
      }
      if (allowed && (!tcp || open->port == consolePort_.load()) &&
          forwardTargetRefused(tcp, open->target, open->port, consolePort_.load(), hostIPv4Addresses())) {
        allowed = false;
      }
      if (network::IsPrivateLANIPv4(open->target, options_.allowLoopback) && allowed) {
        if (tcp) {
          openTCPBridge(sid, open->id, open->target, open->port);
        } else {
          openUDPBridge(sid, open->id, open->target, open->port);
        }
        return;
      }
      base::Bytes reply = tcp ? EncodeTCPOpened(open->id, false, kTCPOpenRefusedText)
                              : EncodeUDPOpened(open->id, false, kUDPOpenRefusedText);
      sendReliableToSession(sid, channel, 2, reply);
      return;
    }
    if (tcp && subType == 3) {
      if (body.size() < kIDBodyMin) return;
      uint16_t id = protocol::ReadU16BE(body.data());
      writeToTCPBridge(sid, id, base::ByteView(body.data() + 2, body.size() - 2));
      return;
    }
    if ((tcp && subType == 4) || (!tcp && subType == 3)) {
      if (body.size() < kIDBodyMin) return;
      uint16_t id = protocol::ReadU16BE(body.data());
      if (tcp) {
        // What the phone sent before its close still reaches the host.
        closeTCPBridgeByPhone(sid, id);
        return;
      }
      std::lock_guard<std::mutex> lock(mu_);
      sessionState* s = table_.Get(sid);
      if (!s) return;
      auto& tunnels = s->udpBridges;
      auto bit = tunnels.find(id);
      if (bit == tunnels.end()) return;
      bit->second->close();
      tunnels.erase(bit);
      return;
    }
  }
}

}  // namespace tessaro::relay
