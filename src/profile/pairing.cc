/*
 * Turns a pairing profile into a link and back. Both link forms run through one encoder, which
 * trims for the QR code, writes the fields under short JSON keys and puts the base64url text
 * behind the fixed prefix. Decoding undoes these steps in reverse order and stops at the first one
 * that fails. Endpoint kinds travel as one-letter codes, and both directions read the same table.
 */
#include "profile/pairing.h"

#include "base/json.h"
#include "base/strings.h"
#include "profile/json_fields.h"
#include "profile/signal_url.h"

namespace tessaro::profile {

namespace {

constexpr std::string_view kSignalOff = "off";

struct KindCode {
  std::string_view kind;
  std::string_view code;
};
// Searched in both directions, so kinds and codes must each stay distinct, and "c" must stay out:
// kindOfCode would otherwise return that row instead of custom.
constexpr KindCode kKindCodes[] = {{kKindIPv6, "6"}, {kKindExternalIPv4, "4"}, {kKindLANIPv4, "l"}};
// Every kind without a code of its own travels as custom.
constexpr std::string_view kCustomCode = "c";

std::string_view kindCode(std::string_view kind) {
  for (const auto& k : kKindCodes) {
    if (k.kind == kind) return k.code;
  }
  return kCustomCode;
}

// A code outside the table, "c" included, reads as custom and is no error. A kind that was sent as
// "c" therefore does not get its own name back.
std::string_view kindOfCode(std::string_view code) {
  for (const auto& k : kKindCodes) {
    if (k.code == code) return k.kind;
  }
  return kKindCustom;
}

std::string linkSignalURL(std::string_view setting) {
  setting = base::TrimSpace(setting);
  // NormalizeSignalURL would turn an empty setting into the default server; returning early leaves
  // "s" out of the link instead.
  if (setting.empty()) return {};
  auto normalised = NormalizeSignalURL(setting);
  // A setting that does not parse is carried as written, only trimmed, because the link functions
  // have no way to report an error.
  if (!normalised) return std::string(setting);
  if (normalised->Disabled) return std::string(kSignalOff);
  return normalised->Text;
}

std::string encodePairingURL(const Profile& p, bool forQR) {
  std::vector<Endpoint> endpoints;
  size_t ipv6Kept = 0;
  for (auto& e : SortEndpoints(p.Endpoints)) {
    if (forQR && e.Kind == kKindIPv6) {
      // The limit counts in SortEndpoints order: of four IPv6 endpoints the first two stay, while
      // other kinds still pass.
      if (ipv6Kept == kQRMaxIPv6Endpoints) continue;
      ++ipv6Kept;
    }
    endpoints.push_back(std::move(e));
  }

  base::Json payload = base::Json::object();
  payload["v"] = kPairingFormatVersion;
  payload["id"] = p.ID;
  payload["n"] = forQR ? base::TruncateRunes(p.Name, kQRMaxNameRunes) : p.Name;
  payload["k"] = base::Base64URLEncode(p.Secret, false);
  payload["p"] = p.Port;
  payload["e"] = base::ArrayOf(endpoints, [](const Endpoint& e) {
    return base::Json::array({std::string(kindCode(e.Kind)), e.Host, std::to_string(e.Port)});
  });
  base::SetIfNotEmpty(payload, "s", linkSignalURL(p.SignalURL));
  base::SetIfNotEmpty(payload, "pl", CompactToken(p.Platform));
  return std::string(kPairingURLPrefix) +
         base::Base64URLEncode(base::AsBytes(base::DumpJSON(payload)), false);
}

base::Status decodeEndpoints(const base::Json& v, std::vector<Endpoint>& out) {
  if (!v.is_array()) return base::Err("pairing: \"e\" is not an array");
  for (const auto& item : v) {
    if (!item.is_array() || item.size() != 3 || !item[0].is_string() || !item[1].is_string() ||
        !item[2].is_string()) {
      return base::Err("pairing: an endpoint is not three texts");
    }
    auto port = base::ParseInt64(item[2].get<std::string>());
    // The range is checked before the cast, which would wrap 65536 to 0. Port 0 itself is
    // accepted.
    if (!port || *port < 0 || *port > 65535) return base::Err("pairing: bad endpoint port");
    out.push_back(Endpoint{item[1].get<std::string>(), static_cast<uint16_t>(*port),
                           std::string(kindOfCode(item[0].get<std::string>()))});
  }
  return base::Ok();
}

}  // namespace

std::string PairingURL(const Profile& p) { return encodePairingURL(p, false); }
std::string QRPairingURL(const Profile& p) { return encodePairingURL(p, true); }

base::Result<PairingPayload> DecodePairingURL(std::string_view url) {
  if (!base::HasPrefix(url, kPairingURLPrefix)) return base::Err("pairing: not a bellwyn://relay?d= link");
  auto raw = Base64URLDecode(url.substr(kPairingURLPrefix.size()));
  if (!raw) return base::Err(base::Wrapf(raw.error(), "pairing: "));
  auto parsed = base::ParseJSON(base::AsString(*raw));
  if (!parsed) return base::Err(base::Wrapf(parsed.error(), "pairing: "));
  PairingPayload out;
  std::string secret;
  JSONFields fields;
  // Members missing from the JSON keep the defaults of `out`. The secret is read as text first,
  // since it needs a decoding step of its own.
  fields.Int64("v", out.Version)
      .String("id", out.ID)
      .String("n", out.Name)
      .String("k", secret)
      .Uint16("p", out.Port)
      .Custom("e", [&out](const base::Json& v) { return decodeEndpoints(v, out.Endpoints); })
      .String("s", out.SignalURL)
      .String("pl", out.PlatformToken);
  if (auto st = fields.Decode(*parsed); !st) return base::Err(base::Wrapf(st.error(), "pairing: "));
  auto key = Base64URLDecode(secret);
  if (!key) return base::Err(base::Wrapf(key.error(), "pairing: secret: "));
  out.Secret = std::move(*key);
  return out;
}

base::Result<base::Bytes> Base64URLDecode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return base::Base64URLDecode(text, false);
}

}  // namespace tessaro::profile
