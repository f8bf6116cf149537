#include "network/port_mappings.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "network/natpmp.h"
#include "network/pcp.h"

namespace tessaro::network {

namespace {

// The lifetime asked of NAT-PMP and PCP gateways, as for UPnP.
constexpr int kGatewayLeaseSeconds = kUPnPLeaseSeconds;

}  // namespace

std::optional<GatewayMapping> MapViaGateway(const base::Context& ctx, const std::string& gatewayIPv4,
                                            const std::string& lanIPv4, int port,
                                            std::vector<std::string>& problems) {
  PCPNonce nonce{};
  // A fresh nonce for each new mapping. MapWithPCP copies it into the result, where renewal and
  // removal find it again.
  base::RandomBytes(nonce);
  std::string problem;
  // The external port is only a suggestion, equal to the internal one. The gateway may grant
  // another, so callers must read ExternalPort from the result.
  auto m = MapWithPCP(ctx, gatewayIPv4, lanIPv4, port, port, kGatewayLeaseSeconds, nonce, &problem);
  if (m) return m;
  // Recorded even if NAT-PMP then succeeds, so a non-empty problems list does not mean that the
  // mapping failed.
  problems.push_back(problem);
  m = MapWithNATPMP(ctx, gatewayIPv4, lanIPv4, port, port, kGatewayLeaseSeconds, &problem);
  if (m) return m;
  problems.push_back(problem);
  return std::nullopt;
}

std::optional<GatewayMapping> RenewGatewayMapping(const base::Context& ctx, const GatewayMapping& m,
                                                  std::string* problem) {
  std::optional<GatewayMapping> renewed;
  if (m.Protocol == kProtocolPCP) {
    PCPNonce nonce;
    std::copy(m.Nonce.begin(), m.Nonce.end(), nonce.begin());
    // Suggests the external port already held, since a renewal is only of use if that port stays
    // the same.
    renewed = MapWithPCP(ctx, m.Gateway, m.InternalClient, m.InternalPort, m.ExternalPort,
                         kGatewayLeaseSeconds, nonce, problem);
  } else {
    renewed = MapWithNATPMP(ctx, m.Gateway, m.InternalClient, m.InternalPort, m.ExternalPort,
                            kGatewayLeaseSeconds, problem);
  }
  // Another external port than before means the old one is gone.
  if (renewed && renewed->ExternalPort != m.ExternalPort) {
    if (problem)
      *problem =
          fmt::format("{} 续期换了外部端口（{} → {}）", m.Protocol, m.ExternalPort, renewed->ExternalPort);
    return std::nullopt;
  }
  return renewed;
}

// Best effort: the outcome is dropped. Lifetime 0 asks for the removal, with the nonce the mapping
// was made with. The ctx must still be live, because MapWithPCP sends nothing once it is done.
void RemoveGatewayMapping(const base::Context& ctx, const GatewayMapping& m) {
  if (m.Protocol == kProtocolPCP) {
    PCPNonce nonce;
    std::copy(m.Nonce.begin(), m.Nonce.end(), nonce.begin());
    (void)MapWithPCP(ctx, m.Gateway, m.InternalClient, m.InternalPort, 0, 0, nonce, nullptr);
  } else {
    (void)MapWithNATPMP(ctx, m.Gateway, m.InternalClient, m.InternalPort, 0, 0, nullptr);
  }
}

// UPnP goes before Gateway here and in the two methods below, so that all three describe the same
// mapping.
std::string HeldMappings::Protocol() const {
  if (UPnP) return std::string(kProtocolUPnP);
  if (Gateway) return Gateway->Protocol;
  return "";
}

int HeldMappings::ExternalPort() const {
  if (UPnP) return UPnP->ExternalPort;
  if (Gateway) return Gateway->ExternalPort;
  return 0;
}

int HeldMappings::LeaseSeconds() const {
  if (UPnP) return UPnP->LeaseSeconds;
  if (Gateway) return Gateway->LeaseSeconds;
  // 0 also stands for a permanent lease, so callers must check separately whether there is a
  // mapping.
  return 0;
}

bool PortMappingKeeper::lease::Due(base::MonoTime now) const {
  // A permanent lease (0) needs no renewal.
  return seconds > 0 && now - grantedAt >= std::chrono::seconds(seconds) / 2;
}

PortMappingKeeper::Ops PortMappingKeeper::SystemOps() {
  // renewUPnP and renewPinhole keep the defaults from their declaration; only the other two are
  // set here.
  Ops ops;
  ops.renewGateway = RenewGatewayMapping;
  ops.remove = [](const base::Context& ctx, const HeldMappings& held) {
    RemoveUPnP(ctx, held.UPnP, held.Pinholes);
    if (held.Gateway) RemoveGatewayMapping(ctx, *held.Gateway);
  };
  return ops;
}

PortMappingKeeper::PortMappingKeeper(Ops ops) : ops_(std::move(ops)) {}

void PortMappingKeeper::Adopt(HeldMappings held, base::MonoTime now) {
  std::lock_guard<std::mutex> lock(mu_);
  // The leases must be read before held is moved from below. What was held earlier is forgotten
  // here, not removed from the router.
  mapping_ = {held.LeaseSeconds(), now};
  pinholes_.clear();
  for (const auto& h : held.Pinholes) pinholes_.push_back({h.LeaseSeconds, now});
  held_ = std::move(held);
}

HeldMappings PortMappingKeeper::Held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

bool PortMappingKeeper::RenewalDue(base::MonoTime now) const {
  std::lock_guard<std::mutex> lock(mu_);
  if ((held_.UPnP || held_.Gateway) && mapping_.Due(now)) return true;
  for (const auto& l : pinholes_) {
    if (l.Due(now)) return true;
  }
  return false;
}

// Works in three steps: copy the state under the lock, renew without it, then lock again and write
// back. The result speaks for the IPv4 mapping only and is true when that was not due; a failed
// pinhole shows up just in problems.
bool PortMappingKeeper::RenewDue(const base::Context& ctx, base::MonoTime now,
                                 std::vector<std::string>& problems) {
  HeldMappings held;
  bool mappingDue;
  std::vector<bool> pinholeDue;
  {
    std::lock_guard<std::mutex> lock(mu_);
    held = held_;
    mappingDue = (held.UPnP || held.Gateway) && mapping_.Due(now);
    for (const auto& l : pinholes_) pinholeDue.push_back(l.Due(now));
  }
  bool mappingKept = true;
  std::optional<GatewayMapping> renewedGateway;
  if (mappingDue) {
    std::string problem;
    if (held.UPnP) {
      // An unset operation counts as a failed renewal; calling an empty std::function would throw.
      mappingKept = ops_.renewUPnP && ops_.renewUPnP(ctx, *held.UPnP, &problem);
    } else if (ops_.renewGateway) {
      // Gateway is set here: mappingDue needs one of the two, and the branch above took UPnP.
      renewedGateway = ops_.renewGateway(ctx, *held.Gateway, &problem);
      mappingKept = renewedGateway.has_value();
    } else {
      mappingKept = false;
    }
    if (!mappingKept) problems.push_back(problem);
  }
  std::vector<bool> pinholeKept(pinholeDue.size(), true);
  for (size_t i = 0; i < held.Pinholes.size() && i < pinholeDue.size(); i++) {
    if (!pinholeDue[i]) continue;
    std::string problem;
    pinholeKept[i] = ops_.renewPinhole && ops_.renewPinhole(ctx, held.Pinholes[i], &problem);
    if (!pinholeKept[i]) problems.push_back(problem);
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (mappingDue) {
    if (!mappingKept) {
      // With both gone, RenewalDue stops reporting the mapping until a new round is adopted.
      held_.UPnP.reset();
      held_.Gateway.reset();
    } else {
      if (renewedGateway) held_.Gateway = renewedGateway;
      // Read after the update above, so a gateway that granted a different lease time sets the
      // next renewal.
      mapping_ = {held_.LeaseSeconds(), now};
    }
  }
  // A round may have replaced the pinholes meanwhile; only the same list is updated.
  if (pinholes_.size() == pinholeKept.size()) {
    // Goes backwards because an erase shifts only later entries, which are already done. If 0 and
    // 2 of three failed, 2 goes first and index 0 still fits.
    for (size_t i = pinholeKept.size(); i-- > 0;) {
      if (!pinholeDue[i]) continue;
      if (pinholeKept[i]) {
        pinholes_[i].grantedAt = now;
      } else {
        pinholes_.erase(pinholes_.begin() + long(i));
        held_.Pinholes.erase(held_.Pinholes.begin() + long(i));
      }
    }
  }
  return mappingKept;
}

void PortMappingKeeper::RemoveAll(const base::Context& ctx) {
  HeldMappings held;
  {
    std::lock_guard<std::mutex> lock(mu_);
    held = std::move(held_);
    // A moved-from optional still counts as set, so without this reset Empty() would be false and
    // a second call would remove again.
    held_ = {};
    pinholes_.clear();
    mapping_ = {};
  }
  if (!held.Empty() && ops_.remove) ops_.remove(ctx, held);
}

}  // namespace tessaro::network
