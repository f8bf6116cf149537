// A scenario is the list of steps the tessaro-phone command runs against one
// relay, in order, each adding one record to a JSON report: probe, hello,
// ping, control requests, TCP streams and UDP tunnels, the console media
// forward with FEC, NACKs and link feedback, migration, deliberate silence,
// bad input, and file-based hand-offs with a lab script.
//
// A step is written "name" or "name:key=value,key=value". Step failures are
// recorded (the report's "ok" turns false) and the run goes on, so a script
// sees every result at once.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "client/client.h"
#include "client/streams.h"
#include "media.h"

namespace tessaro::phone {

using client::Client;
using client::ClientCounters;
using client::ClientOptions;
using client::HelloResult;
using client::Streams;

struct Step {
  std::string name;
  std::map<std::string, std::string> args;
};

// Parses the command line's step words; unknown step names are an error.
base::Result<std::vector<Step>> ParseSteps(const std::vector<std::string>& words);
// The step names ParseSteps accepts, for the usage text.
const std::vector<std::string>& StepNames();

struct ScenarioOptions {
  // Where stream data of a "tcp" step without "listen" goes; the report is
  // then not written to standard output.
  bool stdioUsed = false;
};

class Scenario {
 public:
  Scenario(Client& client, ScenarioOptions opts);
  // Runs the steps and returns the report: {"ok", "steps": [...], "counters", "media"}.
  base::Json Run(const std::vector<Step>& steps);

 private:
  base::Json runStep(const Step& s);
  base::Json probe(const Step& s);
  base::Json hello(const Step& s, bool repeat);
  base::Json ping(const Step& s);
  base::Json pings(const Step& s);
  base::Json mtu(const Step& s);
  base::Json control(const Step& s, uint8_t request, uint8_t reply, bool json);
  base::Json requestOnly(const Step& s);
  base::Json tcpOpen(const Step& s);
  base::Json udpOpen(const Step& s);
  base::Json tcpEcho(const Step& s);
  base::Json tcpPipe(const Step& s);
  base::Json udpEcho(const Step& s);
  base::Json udpUntilClose(const Step& s);
  base::Json media(const Step& s);
  base::Json migrate(const Step& s);
  base::Json follow(const Step& s);
  base::Json flood(const Step& s);
  base::Json captureSave(const Step& s);

  Client& client_;
  ScenarioOptions opts_;
  Streams streams_;
  std::optional<HelloResult> lastHello_;
  std::map<std::string, uint16_t> tunnels_;  // name given by "as=" -> tunnel ID
  std::optional<MediaStats> lastMedia_;
  uint64_t pingCounter_ = 0;
};

}  // namespace tessaro::phone
