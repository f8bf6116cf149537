// The command line of tessaro: the option record, the parser for the
// conventional one-or-two-dash syntax with environment defaults, and the usage
// listing. Parsing is a pure function of its arguments and the environment; it
// never exits or prints, so the entry decides what to show. The record keeps
// the texts as read; settings.h turns them into the values the run uses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace tessaro::cmd {

struct Options {
  bool headless = false;
  bool minimized = false;
  int64_t port = 0;
  std::string configDir;
  std::string logDir;
  std::string uiAddr = "127.0.0.1:0";
  bool lanUI = false;
  std::string uiToken;
  std::string uiHosts;
  std::string platform;
  std::string name;
  std::string bindInterface;
  std::string ps5IPs;
  std::string presets;
  std::string allowTCPPorts;
  std::string allowUDPPorts;
  int64_t maxSessions = 0;
  bool lowMem = false;
  std::string memLimit;
  bool readSpin = false;
  bool open = false;
  std::string readyFile;
  bool watchParent = false;
  bool version = false;
  bool selftest = false;
  // `tessaro pairing`: print the running instance's pairing link and QR.
  bool pairing = false;
};

// What the command line asked for: a run with options, or the usage listing.
struct ParsedCommandLine {
  Options options;
  bool help = false;
};

// Options with their TESSARO_ environment defaults, then the arguments (without
// the program name) on top. A first argument "pairing" names that command. Errors are one line, meant to be
// followed by the usage listing.
base::Result<ParsedCommandLine> parseOptions(const std::vector<std::string>& args);

// Whether this command line runs in a console rather than as the desktop
// program: --headless, --help, --version, --selftest, the pairing command, or
// a command line that does not parse (its error is shown there).
bool runsInConsole(const std::vector<std::string>& args);

// Every option with its help text, as shown for -h and after a parse error.
std::string usageText();

}  // namespace tessaro::cmd
