// netprobe: drives the network package from lab scripts and prints one JSON
// object per run on stdout. A test peer, never part of the product.
//
//   netprobe lan                                   interface choice of this namespace
//   netprobe stun <bind> <server host:port>...     one socket, one request per server
//   netprobe upnp <iface> <ip> <mask> <port> [ipv6...]
//   netprobe upnp-location <url> <ip> <port>       the steps after discovery
//   netprobe ssdp <bind ip> <candidate>...         discovery only
//   netprobe addmap <bind ip> <port> <client> <description>
//   netprobe getmap <bind ip> <port>                the gateway's entry for a UDP port
//   netprobe natpmp|pcp|gateway <gw> <client> <port> [lifetime [remove]]   a NAT-PMP/PCP mapping
//   netprobe upnp-renew <iface> <ip> <mask> <port> [ipv6...]   setup, renewal and removal
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "network/interfaces.h"
#include "network/natpmp.h"
#include "network/pcp.h"
#include "network/port_mappings.h"
#include "network/stun.h"
#include "network/udp.h"
#include "network/upnp.h"

using namespace tessaro;
using namespace std::chrono_literals;

namespace {

constexpr auto kSTUNWait = 2s;

int usage() {
  std::fprintf(stderr,
               "usage: netprobe lan | stun <bind> <server>... | upnp <iface> <ip> <mask> <port> [ipv6...] |\n"
               "       upnp-location <url> <ip> <port> | ssdp <bind ip> <candidate>... |\n"
               "       addmap <bind ip> <port> <client> <description> | getmap <bind ip> <port>\n");
  return 2;
}

// Finds the gateway from `bindIP`'s /24 and returns its connection service.
std::optional<network::upnpService> connectionService(const base::Context& ctx, const std::string& bindIP) {
  auto lan = network::LANInfo{"", bindIP, "255.255.255.0", ""};
  auto dot = bindIP.rfind('.');
  lan.SubnetPrefix24 = bindIP.substr(0, dot);
  std::string loc = network::findIGDLocation(ctx, bindIP, "", network::gatewayCandidates(lan));
  if (loc.empty()) return std::nullopt;
  auto desc = network::httpRequest(ctx, "GET", loc, "", {});
  if (!desc) return std::nullopt;
  for (const auto& s : network::parseServices(*desc, loc)) {
    if (s.ServiceType.find("WANIPConnection") != std::string::npos) return s;
  }
  return std::nullopt;
}

int cmdMapping(const std::vector<std::string>& args, bool add) {
  auto ctx = base::Context::Background();
  auto svc = connectionService(*ctx, args[0]);
  if (!svc) {
    std::fprintf(stderr, "netprobe: no gateway found\n");
    return 1;
  }
  network::soapArgs a = {{"NewRemoteHost", ""}, {"NewExternalPort", args[1]}, {"NewProtocol", "UDP"}};
  if (add) {
    a.insert(a.end(), {{"NewInternalPort", args[1]},
                       {"NewInternalClient", args[2]},
                       {"NewEnabled", "1"},
                       {"NewPortMappingDescription", args[3]},
                       {"NewLeaseDuration", "3600"}});
  }
  auto r = network::soapCall(*ctx, svc->ServiceType, svc->ControlURL,
                             add ? "AddPortMapping" : "GetSpecificPortMappingEntry", a);
  if (!r) {
    std::fprintf(stderr, "netprobe: %s\n", r.error().Message().c_str());
    return 1;
  }
  auto code = network::faultCode(*r);
  base::Json out = {{"fault", code ? *code : 0},
                    {"client", network::tagValue("NewInternalClient", *r)},
                    {"description", network::tagValue("NewPortMappingDescription", *r)}};
  std::printf("%s\n", base::DumpJSON(out).c_str());
  return 0;
}

int64_t millisSince(base::Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - start).count();
}

int cmdLAN() {
  base::Json out = base::Json::object();
  auto lan = network::ActiveLANIPv4();
  if (lan) {
    out["lan"] = {{"interface", lan->Interface},
                  {"ip", lan->IP},
                  {"netmask", lan->Netmask},
                  {"prefix24", lan->SubnetPrefix24}};
  } else {
    out["lan"] = nullptr;
  }
  out["ipv6"] = base::ArrayOf(network::GlobalIPv6Addresses(0));
  base::Json m = base::Json::object();
  if (auto map = network::GlobalIPv6InterfaceMap()) {
    for (const auto& [addr, name] : *map) m[addr] = name;
  }
  out["ipv6Interfaces"] = m;
  out["outboundIPv6"] = network::OutboundIPv6Address();
  out["outboundIPv4"] = network::outboundLANIPv4();
  out["tunProxy"] = network::IsTUNProxyActive();
  out["bindInterface"] = network::ConfiguredBindInterface();
  std::printf("%s\n", base::DumpJSON(out).c_str());
  return 0;
}

int cmdSTUN(const std::string& bind, const std::vector<std::string>& servers) {
  auto ctx = base::Context::Background();
  auto sock = network::ListenUDP4(*ctx, bind);
  if (!sock) {
    std::fprintf(stderr, "netprobe: %s\n", sock.error().Message().c_str());
    return 1;
  }
  std::map<std::string, network::STUNTransactionID> pending;
  for (const auto& s : servers) {
    auto addr = network::UDPAddr::Parse(s);
    if (!addr) {
      std::fprintf(stderr, "netprobe: bad server %s\n", s.c_str());
      return 2;
    }
    auto req = network::BuildSTUNBindingRequest();
    pending[addr->String()] = req.transactionID;
    if (auto sent = sock->SendTo(req.packet, *addr); !sent) {
      std::fprintf(stderr, "netprobe: %s\n", sent.error().Message().c_str());
    }
  }
  base::Json answers = base::Json::array();
  std::vector<uint16_t> ports;
  auto deadline = base::Clock::now() + kSTUNWait;
  std::vector<uint8_t> buf(2048);
  while (!pending.empty() && base::Clock::now() < deadline) {
    auto d = sock->RecvFrom(*ctx, buf, deadline - base::Clock::now());
    if (!d) break;
    auto it = pending.find(d->from.String());
    if (it == pending.end()) continue;
    auto mapped = network::ParseSTUNMappedAddress({buf.data(), d->size}, it->second);
    pending.erase(it);
    if (!mapped) continue;
    answers.push_back({{"server", d->from.String()}, {"ip", mapped->ip}, {"port", mapped->port}});
    ports.push_back(mapped->port);
  }
  bool symmetric = false;
  for (auto p : ports) symmetric = symmetric || p != ports.front();
  base::Json out = {{"local", sock->LocalAddr().String()}, {"answers", answers}, {"symmetric", symmetric}};
  std::printf("%s\n", base::DumpJSON(out).c_str());
  return 0;
}

base::Json resultJSON(const network::UPnPResult& r, int64_t ms) {
  return {{"wan", r.RouterWANIPv4},
          {"mapped", r.IPv4Mapped},
          {"pinhole", r.IPv6Pinhole},
          {"friendlyName", r.FriendlyName},
          {"externalPort", r.Mapping ? r.Mapping->ExternalPort : 0},
          {"lease", r.Mapping ? r.Mapping->LeaseSeconds : -1},
          {"pinholeIDs",
           [&] {
             base::Json ids = base::Json::array();
             for (const auto& h : r.Pinholes) ids.push_back(h.UniqueID);
             return ids;
           }()},
          {"problems", r.Problems},
          {"elapsedMs", ms}};
}

network::LANInfo lanOf(const std::string& iface, const std::string& ip, const std::string& mask) {
  network::LANInfo lan{iface, ip, mask, ""};
  auto parsed = network::ParseIP(ip);
  if (parsed && parsed->Is4()) {
    auto v4 = *parsed->To4();
    lan.SubnetPrefix24 = std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." + std::to_string(v4[2]);
  }
  return lan;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  auto ctx = base::Context::Background();
  if (cmd == "lan") return cmdLAN();
  if (cmd == "stun" && args.size() >= 2) return cmdSTUN(args[0], {args.begin() + 1, args.end()});
  if (cmd == "upnp" && args.size() >= 4) {
    auto start = base::Clock::now();
    auto r = network::SetupUPnP(*ctx, lanOf(args[0], args[1], args[2]), {args.begin() + 4, args.end()},
                                std::atoi(args[3].c_str()));
    std::printf("%s\n", base::DumpJSON(resultJSON(r, millisSince(start))).c_str());
    return 0;
  }
  if (cmd == "upnp-renew" && args.size() >= 4) {
    // A setup, then the renewal of its mapping and pinholes and their
    // removal, as the relay does over a lease and on stop.
    auto r = network::SetupUPnP(*ctx, lanOf(args[0], args[1], args[2]), {args.begin() + 4, args.end()},
                                std::atoi(args[3].c_str()));
    std::string problem;
    bool mappingRenewed = r.Mapping && network::RenewUPnPMapping(*ctx, *r.Mapping, &problem);
    bool pinholesRenewed = !r.Pinholes.empty();
    for (const auto& h : r.Pinholes)
      pinholesRenewed = network::RenewUPnPPinhole(*ctx, h, &problem) && pinholesRenewed;
    base::Json out = {{"mapped", r.IPv4Mapped},
                      {"pinhole", r.IPv6Pinhole},
                      {"mappingRenewed", mappingRenewed},
                      {"pinholesRenewed", pinholesRenewed},
                      {"problem", problem}};
    if (args.size() > 4 || r.Mapping) network::RemoveUPnP(*ctx, r.Mapping, r.Pinholes);
    std::printf("%s\n", base::DumpJSON(out).c_str());
    return 0;
  }
  if (cmd == "upnp-location" && args.size() == 3) {
    auto start = base::Clock::now();
    auto r = network::setupUPnPFromLocation(*ctx, args[0], lanOf("", args[1], "255.255.255.0"), {},
                                            std::atoi(args[2].c_str()));
    std::printf("%s\n", base::DumpJSON(resultJSON(r, millisSince(start))).c_str());
    return 0;
  }
  if (cmd == "ssdp" && args.size() >= 2) {
    auto start = base::Clock::now();
    std::string loc = network::findIGDLocation(*ctx, args[0], "", {args.begin() + 1, args.end()});
    base::Json out = {{"location", loc}, {"elapsedMs", millisSince(start)}};
    std::printf("%s\n", base::DumpJSON(out).c_str());
    return 0;
  }
  if ((cmd == "natpmp" || cmd == "pcp" || cmd == "gateway") && args.size() >= 3) {
    // <gateway> <client> <port> [lifetime]: one mapping by that protocol
    // ("gateway": PCP, else NAT-PMP, as the relay tries them).
    auto start = base::Clock::now();
    int port = std::atoi(args[2].c_str());
    int lifetime = args.size() > 3 ? std::atoi(args[3].c_str()) : 3600;
    std::vector<std::string> problems;
    std::string problem;
    std::optional<network::GatewayMapping> m;
    if (cmd == "natpmp") {
      m = network::MapWithNATPMP(*ctx, args[0], args[1], port, port, lifetime, &problem);
    } else if (cmd == "pcp") {
      network::PCPNonce nonce{};
      base::RandomBytes(nonce);
      m = network::MapWithPCP(*ctx, args[0], args[1], port, port, lifetime, nonce, &problem);
      // Renewed with the same nonce, as the relay does; "remove" as a fifth
      // argument removes it again with that nonce.
      if (m && lifetime > 0) {
        auto again = network::RenewGatewayMapping(*ctx, *m, &problem);
        if (!again) m.reset();
      }
      if (m && args.size() > 4 && args[4] == "remove") network::RemoveGatewayMapping(*ctx, *m);
    } else {
      m = network::MapViaGateway(*ctx, args[0], args[1], port, problems);
    }
    if (!problem.empty()) problems.push_back(problem);
    base::Json out = {{"mapped", m.has_value()},
                      {"protocol", m ? m->Protocol : ""},
                      {"externalPort", m ? m->ExternalPort : 0},
                      {"externalIP", m ? m->ExternalIPv4 : ""},
                      {"lease", m ? m->LeaseSeconds : 0},
                      {"problems", problems},
                      {"elapsedMs", millisSince(start)}};
    std::printf("%s\n", base::DumpJSON(out).c_str());
    return 0;
  }
  if (cmd == "addmap" && args.size() == 4) return cmdMapping(args, true);
  if (cmd == "getmap" && args.size() == 2) return cmdMapping(args, false);
  return usage();
}
