// The away client's configuration: the pairing link of one base station and
// the forwards `up` opens, kept as JSON in its own file (directory 0700, file
// 0600; written whole through a temporary file, so a failed save leaves the
// old one). Forwards are parsed here once, where they enter, and passed
// on as typed values. Pure functions apart from Load and Save; no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "network/udp.h"
#include "profile/pairing.h"

namespace tessaro::client {

enum class ForwardKind { TCP, UDP, SOCKS };

// One local listener: LOCAL=HOST:PORT for TCP and UDP, LOCAL for SOCKS.
// LOCAL is "PORT" (loopback) or "IP:PORT".
struct Forward {
  ForwardKind Kind = ForwardKind::TCP;
  network::UDPAddr Local;  // the listen address (TCP or UDP)
  std::string TargetIPv4;  // empty for SOCKS
  uint16_t TargetPort = 0;
  std::string Text;  // as given, for status and the configuration file
};

// "2222=192.168.1.10:22", "0.0.0.0:2222=192.168.1.10:22"; for SOCKS
// "127.0.0.1:1080" or "1080". Errors name what is wrong.
base::Result<Forward> ParseForward(ForwardKind kind, std::string_view text);
std::string_view ForwardKindName(ForwardKind kind);  // "tcp", "udp", "socks"

struct AwayConfig {
  std::string Link;  // empty until paired
  std::vector<Forward> Forwards;
};

// A pairing link accepted for storing: it decodes and names a base station.
base::Result<profile::PairingPayload> CheckPairingLink(std::string_view link);

// The JSON text of a configuration and back. Keys match without regard to
// letter case; unknown keys are ignored; a bad link or forward is an error.
std::string EncodeAwayConfig(const AwayConfig& cfg);
base::Result<AwayConfig> DecodeAwayConfig(std::string_view text);

// $XDG_CONFIG_HOME/tessaro-away/config.json, else ~/.config/tessaro-away/...;
// empty when neither is known.
std::string DefaultAwayConfigPath();
// A missing file is an empty configuration; an unreadable or damaged one an error.
base::Result<AwayConfig> LoadAwayConfig(const std::string& path);
base::Status SaveAwayConfig(const std::string& path, const AwayConfig& cfg);

}  // namespace tessaro::client
