// PortMappingKeeper holds the port mapping and the IPv6 pinholes that the
// relay's last setup round made on the home router, whichever protocol made
// them, and keeps their leases alive: a lease is renewed once half of it has
// passed (a permanent one never), and everything is removed when the relay
// stops. The relay owns one keeper; the refresh hands it each round's result,
// the maintenance tick asks it to renew, Stop asks it to remove. Every call is
// thread-safe; the keeper's mutex is never held across network I/O.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "network/upnp.h"

namespace tessaro::network {

// A mapping made by NAT-PMP or PCP (both speak to the gateway on UDP 5351).
struct GatewayMapping {
  std::string Protocol;  // kProtocolNATPMP or kProtocolPCP
  std::string Gateway;   // the gateway's IPv4 address
  std::string InternalClient;
  int InternalPort = 0;
  int ExternalPort = 0;
  std::string ExternalIPv4;
  int LeaseSeconds = 0;
  std::array<uint8_t, 12> Nonce{};  // PCP only
};

inline constexpr std::string_view kProtocolUPnP = "UPnP";
inline constexpr std::string_view kProtocolNATPMP = "NAT-PMP";
inline constexpr std::string_view kProtocolPCP = "PCP";

// What a setup round holds on the router.
struct HeldMappings {
  std::optional<UPnPMapping> UPnP;
  std::optional<GatewayMapping> Gateway;
  std::vector<UPnPPinhole> Pinholes;

  bool Empty() const { return !UPnP && !Gateway && Pinholes.empty(); }
  // The protocol of the IPv4 mapping, "" without one.
  std::string Protocol() const;
  int ExternalPort() const;
  int LeaseSeconds() const;
};

// Maps UDP port `port` of lanIPv4 on the gateway with PCP, or NAT-PMP when
// PCP gets no answer or is refused; what failed goes to problems.
std::optional<GatewayMapping> MapViaGateway(const base::Context& ctx, const std::string& gatewayIPv4,
                                            const std::string& lanIPv4, int port,
                                            std::vector<std::string>& problems);
// The same mapping again (PCP with its nonce); nullopt when refused.
std::optional<GatewayMapping> RenewGatewayMapping(const base::Context& ctx, const GatewayMapping& m,
                                                  std::string* problem);
void RemoveGatewayMapping(const base::Context& ctx, const GatewayMapping& m);

class PortMappingKeeper {
 public:
  // The network operations, replaceable in tests. A failed renewal says why
  // in *problem.
  struct Ops {
    std::function<bool(const base::Context&, const UPnPMapping&, std::string*)> renewUPnP = RenewUPnPMapping;
    std::function<bool(const base::Context&, const UPnPPinhole&, std::string*)> renewPinhole =
        RenewUPnPPinhole;
    std::function<std::optional<GatewayMapping>(const base::Context&, const GatewayMapping&, std::string*)>
        renewGateway;
    std::function<void(const base::Context&, const HeldMappings&)> remove;
  };
  static Ops SystemOps();

  explicit PortMappingKeeper(Ops ops = SystemOps());

  // Replaces what is held (a new round's result), granted at `now`.
  void Adopt(HeldMappings held, base::MonoTime now);
  HeldMappings Held() const;
  bool RenewalDue(base::MonoTime now) const;
  // Renews the leases that are half gone. False when the IPv4 mapping could
  // not be renewed: it is dropped, and the caller should run a new round.
  bool RenewDue(const base::Context& ctx, base::MonoTime now, std::vector<std::string>& problems);
  // Removes everything held from the router and forgets it.
  void RemoveAll(const base::Context& ctx);

 private:
  struct lease {
    int seconds = 0;
    base::MonoTime grantedAt{};
    bool Due(base::MonoTime now) const;
  };

  const Ops ops_;
  mutable std::mutex mu_;
  HeldMappings held_;
  lease mapping_;
  std::vector<lease> pinholes_;
};

}  // namespace tessaro::network
