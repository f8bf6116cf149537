// tessaro-phone: the reference phone client. It reads a pairing link, opens a
// session with the relay and runs the steps given on the command line (see
// usage()), then prints one JSON line with what happened. Exit status 0 when
// every step succeeded, 1 when one failed, 2 for a bad command line. A phone
// ended by a signal says which, and who sent it, on standard error first.
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "client/client.h"
#include "profile/pairing.h"
#include "scenario.h"

namespace {

using namespace tessaro;

void usage() {
  std::fprintf(
      stderr,
      "usage: tessaro-phone (--link URL | --link-file FILE) [options] STEP...\n"
      "options:\n"
      "  --relay HOST:PORT     relay address (default: the first link endpoint answering a probe)\n"
      "  --name NAME           client name sent in the hello\n"
      "  --caps N              capability bits offered (default 0x19; 0x04 adds pacing)\n"
      "  --bind ADDR           local address of the phone's socket\n"
      "  --ack-interval MS     acknowledge reliable frames at most once per MS\n"
      "  --report FILE         also write the report there\n"
      "steps (NAME or NAME:key=value,...), run in order:\n"
      "  probe hello[:prove=no] hello-again ping[:size] pings[:count,interval,expect=all] mtu[:size]\n"
      "  consoles services end-session request:sub disconnect sleep:ms\n"
      "  tcp-open:target[,expect=refused]  udp-open:target[,as=NAME][,expect=refused]  udp-close:tunnel\n"
      "  tcp-echo:target,bytes   tcp:target[,listen=IP:PORT,conns][,linger]  (no listen: stdin/stdout)\n"
      "  udp-echo:(target|tunnel),count,size,timeout[,expect=all|none]  udp-until-close:tunnel\n"
      "  media:target,seconds[,mode,migrate-at,uplink,dedup,idle-end,drop,nack,max-loss]\n"
      "  migrate mute-reliable unmute-reliable capture:n capture-save:file\n"
      "  follow:kind[,knock,knock-from,timeout]\n"
      "  flood:capture,random,rate,hellos,listen  signal:file wait-file:file[,timeout]\n"
      "target is IP:PORT; times are milliseconds unless named seconds.\n");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

// Appends the decimal digits of v (async-signal-safe).
size_t putNumber(char* out, long v) {
  char digits[24];
  size_t n = 0;
  unsigned long u = v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  size_t len = 0;
  if (v < 0) out[len++] = '-';
  while (n > 0) out[len++] = digits[--n];
  return len;
}

// "tessaro-phone: ended by SIGTERM (signal 15) from pid 1234", then the
// default action. A test that finds no report learns from the log why.
void onEndingSignal(int sig, siginfo_t* info, void*) {
  char line[160];
  size_t len = 0;
  auto put = [&](const char* text) {
    for (; *text != '\0' && len < sizeof line - 24; ++text) line[len++] = *text;
  };
  put("tessaro-phone: ended by SIG");
  const char* abbrev = sigabbrev_np(sig);
  put(abbrev != nullptr ? abbrev : "?");
  put(" (signal ");
  len += putNumber(line + len, sig);
  put(")");
  if (info != nullptr && info->si_code <= 0) {
    // Sent by a process (kill, raise), not raised by a fault.
    put(" from pid ");
    len += putNumber(line + len, info->si_pid);
  }
  put("\n");
  [[maybe_unused]] ssize_t w = ::write(STDERR_FILENO, line, len);
  // SA_RESETHAND restored the default; the signal stays blocked until this
  // handler returns, and then ends the process with its usual status.
  ::raise(sig);
}

void watchEndingSignals() {
  // A peer that closed its end of a stream must not end the phone: the write
  // fails and the step says so.
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_sigaction = onEndingSignal;
  sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM}) sigaction(sig, &sa, nullptr);
  // Faults too, unless a sanitizer reports them itself.
  if (!kSanitized) {
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
  }
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  watchEndingSignals();
  std::string link, linkFile, relayAddr, reportFile;
  client::ClientOptions opts;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    std::string v;
    if (a == "-h" || a == "--help") {
      usage();
      return 0;
    } else if (a == "--link") {
      if (!value(link)) return usage(), 2;
    } else if (a == "--link-file") {
      if (!value(linkFile)) return usage(), 2;
    } else if (a == "--relay") {
      if (!value(relayAddr)) return usage(), 2;
    } else if (a == "--name") {
      if (!value(opts.Name)) return usage(), 2;
    } else if (a == "--caps") {
      if (!value(v)) return usage(), 2;
      opts.Capabilities = static_cast<uint16_t>(std::strtoul(v.c_str(), nullptr, 0));
    } else if (a == "--bind") {
      if (!value(opts.BindAddress)) return usage(), 2;
    } else if (a == "--ack-interval") {
      if (!value(v)) return usage(), 2;
      opts.AckInterval = std::chrono::milliseconds(std::strtol(v.c_str(), nullptr, 10));
    } else if (a == "--report") {
      if (!value(reportFile)) return usage(), 2;
    } else if (base::HasPrefix(a, "--")) {
      std::fprintf(stderr, "tessaro-phone: unknown option %s\n", a.c_str());
      usage();
      return 2;
    } else {
      words.push_back(a);
    }
  }
  if (!linkFile.empty() && !readFile(linkFile, link)) {
    std::fprintf(stderr, "tessaro-phone: cannot read %s\n", linkFile.c_str());
    return 2;
  }
  link = std::string(base::TrimSpace(link));
  if (link.empty() || words.empty()) {
    usage();
    return 2;
  }
  auto payload = profile::DecodePairingURL(link);
  if (!payload) {
    std::fprintf(stderr, "tessaro-phone: bad pairing link: %s\n", payload.error().Message().c_str());
    return 2;
  }
  auto steps = phone::ParseSteps(words);
  if (!steps) {
    std::fprintf(stderr, "tessaro-phone: %s\n", steps.error().Message().c_str());
    return 2;
  }

  network::UDPAddr relay;
  if (!relayAddr.empty()) {
    auto a = network::UDPAddr::Parse(relayAddr);
    if (!a) {
      std::fprintf(stderr, "tessaro-phone: bad relay address %s\n", relayAddr.c_str());
      return 2;
    }
    relay = *a;
  } else {
    auto chosen = client::Client::ChooseRelayAddress(*payload, std::chrono::milliseconds(800));
    if (!chosen) {
      std::cout << base::DumpJSON({{"ok", false}, {"error", chosen.error().Message()}}) << std::endl;
      return 1;
    }
    relay = *chosen;
  }

  auto client = client::Client::New(*payload, relay, opts);
  if (!client) {
    std::cout << base::DumpJSON({{"ok", false}, {"error", client.error().Message()}}) << std::endl;
    return 1;
  }
  phone::ScenarioOptions so;
  for (const auto& s : *steps) {
    if (s.name == "tcp" && s.args.find("listen") == s.args.end()) so.stdioUsed = true;
  }
  base::Json report;
  {
    phone::Scenario scenario(**client, so);
    report = scenario.Run(*steps);
  }
  report["relay"] = relay.String();
  std::string line = base::DumpJSON(report);
  if (!reportFile.empty()) std::ofstream(reportFile) << line << "\n";
  (so.stdioUsed ? std::cerr : std::cout) << line << std::endl;
  bool ok = report.value("ok", false);
  client->reset();
  return ok ? 0 : 1;
}
