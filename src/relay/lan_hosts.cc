// The relay's side of its LAN consoles (console_directory.h) and the saved
// Wake-on-LAN devices: the static console addresses given at start, what the
// directory asks of the relay, and the Wake-on-LAN sends.
#include <algorithm>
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
constexpr const char* kDefaultDeviceNamePrefix = "设备 ";
constexpr size_t kDefaultNameMACChars = 5;

// An unset variable and a blank one both give an empty string.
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
      // Cleared before the checks, so that a rejected token cannot run into the next one.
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
    // The last token has no separator after it and would be lost without this call.
    flush();
  }
  return out;
}

// A non-empty list from the caller wins outright: even if all its entries are rejected, the
// environment is not consulted. A loopback-only relay accepts such a list but ignores the
// environment.
std::vector<std::string> RelayServer::resolveStaticPS5IPs(const std::vector<std::string>& given) {
  if (!given.empty()) return ParseStaticPS5IPs(given, allowLoopback);
  if (bindLoopbackOnly) return {};
  std::string env = envTrimmed(kStaticPS5IPsEnv);
  if (env.empty()) env = envTrimmed(kStaticPS5IPEnv);
  if (env.empty()) return {};
  return ParseStaticPS5IPs({env}, allowLoopback);
}

ConsoleHost::RunFacts RelayServer::ConsoleRunFacts() {
  ConsoleHost::RunFacts f;
  std::lock_guard<std::mutex> lock(mu);
  f.running = isRunning;
  f.loopbackOnly = bindLoopbackOnly;
  f.stop = stopCtx;
  return f;
}

void RelayServer::ConsolesChanged(bool notify) {
  {
    std::lock_guard<std::mutex> lock(mu);
    rebuildProfileLocked();
  }
  if (notify) notifyChange(true);
}

void RelayServer::ConsoleLog(const std::string& message) { appendLog(message); }

// Saves first and changes cfg only afterwards, so a failed save leaves the list in memory as it
// was. Without a store the list is kept in memory alone. The caller holds mu.
base::Status RelayServer::storeDeviceListLocked(std::vector<profile::WOLDevice> list) {
  if (store) {
    profile::Config copy = cfg;
    copy.WOLDevices = list;
    ++cfgGen;
    auto st = saveConfigSnapshot(copy, cfgGen);
    if (!st) return st;
  }
  cfg.WOLDevices = std::move(list);
  return base::Ok();
}

// Adds a device or overwrites the one with the same ID or MAC, so a MAC that is already saved does
// not get a second entry. IP and broadcast address may be blank.
base::Result<profile::WOLDevice> RelayServer::AddWOLDevice(const std::string& idIn, const std::string& nameIn,
                                                           const std::string& macIn, const std::string& ipIn,
                                                           const std::string& bcIn) {
  auto mac = discovery::ParseMAC(macIn);
  if (!mac) return base::Err(mac.error());
  std::string canonical = discovery::FormatMAC(*mac);
  std::string name(base::TrimSpace(nameIn));
  if (name.empty())
    name = kDefaultDeviceNamePrefix + canonical.substr(canonical.size() - kDefaultNameMACChars);
  std::string ip(base::TrimSpace(ipIn));
  std::string broadcast(base::TrimSpace(bcIn));
  bool loopback;
  {
    std::lock_guard<std::mutex> lock(mu);
    loopback = allowLoopback;
  }
  if (!ip.empty() && !network::IsPrivateLANIPv4(ip, loopback)) {
    return base::Err("WOL 设备 IP 必须是家庭局域网私网地址");
  }
  if (!broadcast.empty() && broadcast != kLimitedBroadcast &&
      !network::IsPrivateLANIPv4(broadcast, loopback)) {
    return base::Err("WOL 广播地址必须是局域网地址或 255.255.255.255");
  }
  profile::WOLDevice rec;
  {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<profile::WOLDevice> list = cfg.WOLDevices;
    std::string id(base::TrimSpace(idIn));
    auto match = std::find_if(list.begin(), list.end(), [&](const profile::WOLDevice& d) {
      return (!id.empty() && d.ID == id) || base::EqualFoldASCII(d.MAC, canonical);
    });
    // Without an ID from the caller, a known MAC keeps its old one and a new device gets a fresh
    // UUID. If the caller gives an ID and only the MAC matches, the entry takes the caller's ID.
    if (id.empty() && match != list.end()) id = match->ID;
    if (id.empty()) id = base::NewUUIDv4();
    rec = profile::WOLDevice{id, name, canonical, ip, broadcast};
    if (match != list.end()) {
      *match = rec;
    } else {
      list.push_back(rec);
    }
    auto st = storeDeviceListLocked(std::move(list));
    if (!st) return base::Err(st.error());
  }
  appendLog(fmt::format("已保存远程唤醒设备：{} ({})", rec.Name, rec.MAC));
  notifyChange(true);
  return rec;
}

base::Status RelayServer::RemoveWOLDevice(const std::string& keyIn) {
  std::string key(base::TrimSpace(keyIn));
  if (key.empty()) return base::Err("缺少设备 ID");
  {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<profile::WOLDevice> list;
    for (const auto& d : cfg.WOLDevices) {
      if (d.ID == key || base::EqualFoldASCII(d.MAC, key)) continue;
      list.push_back(d);
    }
    // Equal sizes mean that nothing was left out, so no device matched the key.
    if (list.size() == cfg.WOLDevices.size()) return base::Err("未找到指定的 WOL 设备");
    auto st = storeDeviceListLocked(std::move(list));
    if (!st) return st;
  }
  appendLog("已删除远程唤醒设备");
  notifyChange(true);
  return base::Ok();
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
      localIP = net.lanIPv4;
      localIface = net.lanInterface;
    }
    // A stopped relay still wakes devices for the console: its old run's
    // stop signal must not cut the send short.
    ctx = isRunning && stopCtx ? stopCtx : base::Context::Background();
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
    appendLog(fmt::format("发送 Wake-on-LAN 失败 ({})：{}", canonical, st.error().Message()),
              LogLevel::Warning);
    return st;
  }
  appendLog("已发送 Wake-on-LAN 魔术包 → " + canonical);
  return base::Ok();
}

}  // namespace tessaro::relay
