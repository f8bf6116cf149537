// The relay's judgement of whether a phone away from home can reach it: the
// health digest that travels to the phone (from the relay's facts), a
// verdict (tier, headline, summary, triage scenario and code) from a state
// snapshot, the short privacy-masked diagnostic card a user pastes into a
// support chat, and the small classifiers they are built from. Every
// function is pure (the digest reads the clock) and safe from any thread;
// none holds state. The web console calls EvaluateHealth again with its own
// firewall state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "protocol/status.h"
#include "relay/diagnostics/snapshot.h"

namespace tessaro::relay {

inline constexpr const char* kTierBlocked = "blocked";
inline constexpr const char* kTierActionNeeded = "actionNeeded";
inline constexpr const char* kTierAdvisory = "advisory";
inline constexpr const char* kTierGreat = "great";

struct HealthVerdict {
  std::string Tier;
  std::string Headline;
  std::string Summary;
  std::string Scenario;
  std::string Code;
  std::string RouterBrand;
  std::string RouterAdminURL;
};

// The first verdict that applies, from the snapshot's digest (or one derived
// from its plain fields when it carries none) and the firewall state.
HealthVerdict EvaluateHealth(const Snapshot& s, bool firewallKnown, bool firewallAllowed);
// Writes the verdict into the snapshot's health and router fields.
void ApplyHealthVerdict(Snapshot& s, const HealthVerdict& v);
// The card: at most 280 characters, addresses masked.
std::string FormatCompactDiagnosticCard(const Snapshot& s, bool firewallKnown, bool firewallAllowed);

// "cgnat", "private", "public" or "unknown".
std::string WANIPv4Kind(std::string_view address);
// Double NAT from the router's and STUN's views of the outside (either may
// be empty): the router's WAN address is not public or is not what STUN saw;
// or the router answered without a usable WAN address (routerWANHidden)
// while STUN saw a public one, so a NAT beyond the router holds the public
// address (a carrier-grade NAT or a modem).
bool DoubleNATFromFacts(std::string_view routerWAN, bool routerWANHidden, std::string_view stunIP);
// "192.168.31" for 192.168.31.20; empty for anything but IPv4.
std::string LANSubnet24(std::string_view address);
// The first 16 bits of an IPv6 address in lower-case hex ("2408"); empty
// for anything else.
std::string IPv6Prefix16(std::string_view address);
// A router brand token from its model text, else from the LAN prefix its
// firmware hands out by default; "other" when neither tells.
std::string InferRouterBrand(std::string_view description, std::string_view lanPrefix24);
// White space collapsed, at most 40 characters.
std::string SanitizeRouterModel(std::string_view text);
// "disabled", "unreachable", "rateLimited", "reconnecting" or "ready".
std::string ClassifySignalingState(std::string_view statusLabel, bool disabled);
// "192.168.1.*" for LAN addresses, "8.8.*.*" for others, "无" for no IPv4.
std::string MaskIPv4ForCard(std::string_view address);
// The router's admin page on the prefix's .1; empty without a prefix.
std::string RouterAdminURLFromSubnet(std::string_view lanPrefix24);
std::string RouterBrandDisplayName(std::string_view brand);
// "HH:MM:SS", with "N 天 " in front from one day on.
std::string FormatDuration(base::Duration d);
// The same for a count of whole seconds (uptimes as the snapshot holds them).
std::string FormatDurationSeconds(int64_t seconds);
// The console state as the card shows it: "开机", "休眠" or "未知".
std::string HostStateLabel(std::string_view state);
// The digest's platform abbreviation ("lin" for linux); empty when unknown.
std::string PlatformAbbreviation(std::string_view platform);

// What the relay knows when it builds the digest of a Status reply or a
// snapshot: copied under its lock, judged here without it.
struct DigestFacts {
  std::string Platform;    // the platform token
  std::string AppVersion;  // the version the phone is told
  int64_t UptimeSec = 0;   // of the current run; 0 when stopped
  std::vector<std::string> GlobalIPv6s;
  std::string LANIPv4;
  std::string ExternalIPv4;
  std::string RouterWANIPv4;
  bool NATSymmetric = false;
  bool DoubleNAT = false;
  bool UPnPIPv4Mapped = false;
  bool UPnPIPv6Pinhole = false;
  bool TUNProxyActive = false;
  std::string RouterDescription;
  bool FirewallKnown = false;
  bool FirewallAllowed = false;
  std::optional<int64_t> ClockDriftSec;
  std::string SignalingStatus;     // the transport's status label
  bool SignalingDisabled = false;  // the signal URL setting turns signaling off
  uint64_t KnocksReceived = 0;
  uint64_t KnocksDroppedClock = 0;
  uint64_t PunchesSent = 0;
  std::vector<std::string> ConsoleStates;  // one per discovered console
};
// The digest of those facts, stamped with the current time.
protocol::HealthDigest BuildHealthDigest(const DigestFacts& facts);
// The same from a snapshot's plain fields, for a snapshot without one: this
// build's version, and signaling off only for the setting "off".
protocol::HealthDigest DeriveHealthDigest(const Snapshot& s);

// The display name of a platform token ("nas" → "NAS / Docker"; unknown → "Windows").
std::string platformDisplayName(const std::string& token);

}  // namespace tessaro::relay
