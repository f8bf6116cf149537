// The options as the run uses them: each value trimmed, parsed and checked
// once, here, and handed down typed (an address, a port, a list), so that no
// layer below trims or splits it again. The parser (options.h) keeps what it
// read; these functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/tessaro/options.h"
#include "network/address.h"
#include "profile/platform.h"

namespace tessaro::cmd {

struct Settings {
  // Trimmed; empty: the platform's default directory (and, for the desktop
  // program, the single-instance guard).
  std::string configDir;
  // Trimmed; empty: the default log directory.
  std::string logDir;
  // Trimmed; empty: no ready file.
  std::string readyFile;
  // Trimmed; empty: the configured name stays.
  std::string name;
  // Trimmed; empty: none forced here.
  std::string bindInterface;
  // A platform token, empty when the option names none.
  profile::Platform platform;
  // The static console addresses as one trimmed text, empty when none are
  // given; the relay splits and checks it (it alone knows whether loopback
  // addresses are allowed, and an empty list lets it read its environment).
  std::string staticPS5IPs;

  // The relay port override, 0 when none (an option outside 1-65535 is none).
  uint16_t relayPort = 0;
  // The session ceiling given, 0 when none; at most 1 << 20 (the relay lowers
  // it to its own ceiling).
  int maxSessions = 0;
  bool lowMem = false;
  bool readSpin = false;

  // Where the console listens, or the error its listener gives for the
  // address; reported where the console starts, in the start-up order.
  base::Result<network::HostPort> consoleAddress = network::HostPort{"127.0.0.1", 0};
  bool lanConsole = false;
  // Trimmed; empty: the console keeps or makes a token of its own.
  std::string consoleToken;
  // Further host names as given (the console splits and folds them, with
  // this machine's own name).
  std::string consoleHostNames;

  // The extra ports, sorted, and the preset IDs, normalised; empty when not
  // given. Filled by parseServiceLists.
  std::vector<uint16_t> extraTCPPorts;
  std::vector<uint16_t> extraUDPPorts;
  std::vector<std::string> servicePresets;
};

// Every value but the service lists; never fails (a console address that
// cannot be listened on is kept as its error).
Settings normaliseOptions(const Options& opts);

// The port and preset lists into `settings`. The error is the line the entry
// prints ("无效 --allow-tcp-ports 参数：...").
base::Status parseServiceLists(const Options& opts, Settings& settings);

}  // namespace tessaro::cmd
