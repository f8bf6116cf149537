// labsim-pubsub: the publish/subscribe server of the lab's "internet", run
// on its own. Flags set the fault switches at start; a running server takes
// new ones as JSON at POST /_labsim/faults (keys as the flags, in lower camel
// case), cuts its streams at POST /_labsim/drop, sends raw lines at POST
// /_labsim/inject and reports counters at GET /_labsim/stats.
//
// With --tls-cert and --tls-key it serves HTTPS. Prints "labsim-pubsub
// listening on <url>" once it serves; SIGINT or SIGTERM ends it.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "server.h"

namespace {

using tessaro::labsim::PubSubServer;

void usage() {
  std::fprintf(stderr,
               "usage: labsim-pubsub [--listen HOST:PORT] [--keepalive SECONDS] [--auth USER:PASSWORD]\n"
               "         [--tls-cert PEM --tls-key PEM]\n"
               "         [--publish-status CODE] [--subscribe-status CODE] [--stall-publish]\n"
               "         [--stall-streams] [--hang-streams] [--overlong-line BYTES]\n"
               "         [--clock-skew SECONDS] [--omit-date]\n");
}

struct Config {
  PubSubServer::Options options;
  PubSubServer::Faults faults;
};

std::optional<int64_t> number(const std::string& v) { return tessaro::base::ParseInt64(v); }

std::optional<Config> parseArgs(int argc, char** argv) {
  Config c;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--stall-publish") {
      c.faults.stallPublish = true;
      continue;
    }
    if (a == "--stall-streams") {
      c.faults.stallStreams = true;
      continue;
    }
    if (a == "--hang-streams") {
      c.faults.hangStreams = true;
      continue;
    }
    if (a == "--omit-date") {
      c.faults.omitDate = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    std::string v = argv[++i];
    if (a == "--listen") {
      auto colon = v.rfind(':');
      if (colon == std::string::npos) return std::nullopt;
      auto port = number(v.substr(colon + 1));
      if (!port || *port < 0 || *port > 65535) return std::nullopt;
      c.options.host = v.substr(0, colon);
      if (c.options.host.size() >= 2 && c.options.host.front() == '[') {
        c.options.host = c.options.host.substr(1, c.options.host.size() - 2);
      }
      c.options.port = int(*port);
    } else if (a == "--keepalive") {
      auto s = number(v);
      if (!s || *s <= 0) return std::nullopt;
      c.options.keepalive = std::chrono::seconds(*s);
    } else if (a == "--auth") {
      c.options.auth = v;
    } else if (a == "--tls-cert") {
      c.options.tlsCert = v;
    } else if (a == "--tls-key") {
      c.options.tlsKey = v;
    } else if (a == "--publish-status" || a == "--subscribe-status") {
      auto code = number(v);
      if (!code || *code < 100 || *code > 599) return std::nullopt;
      (a == "--publish-status" ? c.faults.publishStatus : c.faults.subscribeStatus) = int(*code);
    } else if (a == "--overlong-line") {
      auto n = number(v);
      if (!n || *n < 0) return std::nullopt;
      c.faults.overlongLine = size_t(*n);
    } else if (a == "--clock-skew") {
      auto s = number(v);
      if (!s) return std::nullopt;
      c.faults.clockSkewSec = *s;
    } else {
      return std::nullopt;
    }
  }
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  auto cfg = parseArgs(argc, argv);
  if (!cfg) {
    usage();
    return 2;
  }
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Blocked before any thread starts, so only sigwait below receives them.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  PubSubServer server(cfg->options);
  server.SetFaults(cfg->faults);
  auto port = server.Start();
  if (!port) {
    std::fprintf(stderr, "%s\n", port.error().Message().c_str());
    return 1;
  }
  std::string host =
      cfg->options.host.find(':') != std::string::npos ? "[" + cfg->options.host + "]" : cfg->options.host;
  std::printf("labsim-pubsub listening on %s://%s:%d\n", cfg->options.tlsCert.empty() ? "http" : "https",
              host.c_str(), *port);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stopSignals, &sig);
  server.Stop();
  return 0;
}
