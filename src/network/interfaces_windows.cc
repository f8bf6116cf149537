#include <winsock2.h>
#include <ws2tcpip.h>
// After the socket headers, which it needs.
#include <iphlpapi.h>

#include <vector>

#include "network/interfaces.h"
#include "network/udp.h"

// Windows: one GetAdaptersAddresses call lists the adapters, their unicast
// addresses with prefix lengths and the IPv6 address states. An adapter is
// named by its friendly name ("Ethernet", "Wi-Fi", "vEthernet (WSL)"), the
// name users see and the interface name rules match.

namespace tessaro::network {

namespace {

constexpr ULONG kFirstBufferBytes = 16 * 1024;
constexpr int kAttempts = 4;

std::string narrow(const wchar_t* s) {
  if (s == nullptr || *s == 0) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::vector<uint8_t> maskOf(size_t bytes, unsigned prefix) {
  std::vector<uint8_t> m(bytes, 0);
  for (unsigned i = 0; i < prefix && i < bytes * 8; i++) m[i / 8] |= uint8_t(0x80 >> (i % 8));
  return m;
}

}  // namespace

uint32_t in6FlagsFromWindows(int dadState, int suffixOrigin) {
  uint32_t out = 0;
  switch (dadState) {
    case IpDadStateTentative:
      out |= kIn6Tentative;
      break;
    case IpDadStateDuplicate:
      out |= kIn6Duplicated;
      break;
    case IpDadStateDeprecated:
      out |= kIn6Deprecated;
      break;
    case IpDadStateInvalid:
      out |= kIn6Detached;
      break;
    default:
      break;
  }
  if (suffixOrigin == IpSuffixOriginRandom) out |= kIn6Temporary;
  return out;
}

base::Result<std::vector<ifaceSnapshot>> collectInterfaceSnapshots() {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  std::vector<uint8_t> buf(kFirstBufferBytes);
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the size query and the read; try a few times.
  for (int attempt = 0; attempt < kAttempts && rc == ERROR_BUFFER_OVERFLOW; attempt++) {
    ULONG size = static_cast<ULONG>(buf.size());
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()),
                              &size);
    if (rc == ERROR_BUFFER_OVERFLOW) buf.resize(size);
  }
  std::vector<ifaceSnapshot> out;
  if (rc == ERROR_NO_DATA) return out;
  if (rc != NO_ERROR) return base::Err(base::Errorf("list interfaces: GetAdaptersAddresses: error {}", rc));
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    ifaceSnapshot s;
    s.Name = narrow(a->FriendlyName);
    if (s.Name.empty()) s.Name = a->AdapterName != nullptr ? a->AdapterName : "";
    if (a->OperStatus == IfOperStatusUp) s.Flags |= kIfaceUp;
    if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) s.Flags |= kIfaceLoopback;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      auto addr = UDPAddr::FromSockaddr(u->Address.lpSockaddr, u->Address.iSockaddrLength);
      if (!addr) continue;
      bool v4 = u->Address.lpSockaddr->sa_family == AF_INET;
      s.IPs.push_back({addr->ip, maskOf(v4 ? 4 : 16, u->OnLinkPrefixLength)});
      if (!v4) s.IPv6Flags[addr->ip.String()] = in6FlagsFromWindows(u->DadState, u->SuffixOrigin);
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::string DefaultGatewayIPv4(const std::string& ifaceName) {
  const ULONG flags =
      GAA_FLAG_INCLUDE_GATEWAYS | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  std::vector<uint8_t> buf(kFirstBufferBytes);
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < kAttempts && rc == ERROR_BUFFER_OVERFLOW; attempt++) {
    ULONG size = static_cast<ULONG>(buf.size());
    rc = GetAdaptersAddresses(AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()),
                              &size);
    if (rc == ERROR_BUFFER_OVERFLOW) buf.resize(size);
  }
  if (rc != NO_ERROR) return "";
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp) continue;
    if (!ifaceName.empty() && narrow(a->FriendlyName) != ifaceName) continue;
    for (auto* g = a->FirstGatewayAddress; g != nullptr; g = g->Next) {
      auto addr = UDPAddr::FromSockaddr(g->Address.lpSockaddr, g->Address.iSockaddrLength);
      if (addr && addr->ip.Is4() && addr->ip.String() != "0.0.0.0") return addr->ip.String();
    }
  }
  return "";
}

}  // namespace tessaro::network
