// LAN consoles and Wake-on-LAN devices: the static console addresses given at
// start, the scans that keep the console list fresh, wake tracking and the
// Wake-on-LAN sends.
#include <cstdlib>

#include "base/strings.h"
#include "discovery/wake.h"
#include "network/address.h"
#include "relay/relay_server.h"

namespace tessaro::relay {

namespace {

constexpr const char* kStaticPS5IPsEnv = "TESSARO_PS5_IPS";
constexpr const char* kStaticPS5IPEnv = "TESSARO_PS5_IP";
constexpr const char* kLimitedBroadcast = "255.255.255.255";

std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(base::TrimSpace(v));
}

}  // namespace

std::vector<std::string> ParseStaticPS5IPs(const std::vector<std::string>& values, bool allowLoopback) {
  std::vector<std::string> out;
  for (const auto& value : values) {
    std::string field;
    auto flush = [&] {
      std::string f(base::TrimSpace(field));
      field.clear();
      if (f.empty()) return;
      auto ip = network::ParseIP(f);
      if (!ip || !ip->Is4()) return;
      std::string text = ip->String();
      if (!network::IsPrivateLANIPv4(text, allowLoopback)) return;
      if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
    };
    for (char c : value) {
      if (c == ' ' || c == ',' || c == ';' || c == '\t' || c == '\r' || c == '\n') {
        flush();
      } else {
        field += c;
      }
    }
    flush();
  }
  return out;
}

std::vector<std::string> RelayServer::resolveStaticPS5IPs(const std::vector<std::string>& given) {
  if (!given.empty()) return ParseStaticPS5IPs(given, allowLoopback);
  if (bindLoopbackOnly) return {};
  std::string env = envTrimmed(kStaticPS5IPsEnv);
  if (env.empty()) env = envTrimmed(kStaticPS5IPEnv);
  if (env.empty()) return {};
  return ParseStaticPS5IPs({env}, allowLoopback);
}

// The LAN scan and the wake tracker come with the console discovery of the
// control plane; until then the console list stays as it is.
void RelayServer::scanLANHosts(bool full) { (void)full; }

void RelayServer::handlePostWake(const std::string& ip, const std::string& hostID) {
  (void)ip;
  (void)hostID;
}

base::Status RelayServer::SendWOL(const std::string& keyIn, const std::string& ipIn,
                                  const std::string& bcIn) {
  std::string key(base::TrimSpace(keyIn));
  std::string ip(base::TrimSpace(ipIn));
  std::string broadcast(base::TrimSpace(bcIn));
  std::string macText = key;
  std::string localIP;
  std::string localIface;
  bool loopback;
  base::ContextPtr ctx;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& d : cfg.WOLDevices) {
      if (d.ID == key || base::EqualFoldASCII(d.MAC, key)) {
        if (ip.empty()) ip = d.IP;
        if (broadcast.empty()) broadcast = d.BroadcastIP;
        macText = d.MAC;
        break;
      }
    }
    loopback = allowLoopback;
    if (bindLoopbackOnly) {
      localIP = "127.0.0.1";
    } else {
      localIP = lanIPv4;
      localIface = lanInterface;
    }
    ctx = stopCtx ? stopCtx : base::Context::Background();
  }
  auto mac = discovery::ParseMAC(macText);
  if (!mac) return base::Err(mac.error());
  if (!ip.empty() && !network::IsPrivateLANIPv4(ip, loopback)) {
    return base::Err("WOL 目标 IP 必须为家庭局域网私网地址");
  }
  if (!broadcast.empty() && broadcast != kLimitedBroadcast &&
      !network::IsPrivateLANIPv4(broadcast, loopback)) {
    return base::Err("WOL 广播地址必须为局域网地址或 255.255.255.255");
  }
  std::string canonical = discovery::FormatMAC(*mac);
  auto st = discovery::SendWOL(*ctx, canonical, ip, broadcast, localIP, localIface);
  if (!st) {
    appendLog(fmt::format("发送 Wake-on-LAN 失败 ({})：{}", canonical, st.error().Message()));
    return st;
  }
  appendLog("已发送 Wake-on-LAN 魔术包 → " + canonical);
  return base::Ok();
}

}  // namespace tessaro::relay
