#include "scenario.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/strings.h"
#include "client/signal_client.h"
#include "network/address.h"
#include "protocol/bridge_codec.h"
#include "protocol/packets.h"
#include "protocol/seal.h"
#include "signaling/messages.h"

namespace tessaro::phone {

namespace {

using namespace std::chrono_literals;

// Control subtypes on channel 0.
constexpr uint8_t kConsoleList = 1, kConsoleListReply = 2;
constexpr uint8_t kOpenForward = 5, kOpenForwardReply = 6;
constexpr uint8_t kEndSession = 7, kEndSessionReply = 8;
constexpr uint8_t kServiceCatalog = 11, kServiceCatalogReply = 12;

constexpr size_t kDefaultPingSize = 20;
constexpr size_t kPipeBuffer = 65536;
// The echo step gives up after this long without a chunk. Each chunk restarts the wait, so a slow
// stream that keeps moving is not cut off.
constexpr auto kStreamIdle = 10s;
// Pause after closing an echo stream, so that close notices still on their way are counted in its
// report.
constexpr auto kCloseNoticeWait = 300ms;
// Pause between rounds of the media loop, and so the granularity of its uplink, migration and idle
// checks.
constexpr auto kMediaPoll = 5ms;
constexpr auto kMediaPing = 1s;
// The receiver stays attached this long after the media loop ends, so that answers to late NACKs
// still count as received.
constexpr auto kNackGrace = 400ms;
// Uplink media payloads: "UL", a 32-bit counter, padding.
constexpr size_t kUplinkPayload = 20;

// ParseSteps accepts only these names and runStep dispatches on the same strings, so a new step
// needs an entry in both places. A name missing here is refused before anything runs.
const std::vector<std::string> kStepNames = {
    "probe",           "hello",     "hello-again",  "ping",
    "pings",           "mtu",       "consoles",     "services",
    "end-session",     "request",   "tcp-open",     "udp-open",
    "tcp-echo",        "tcp",       "udp-echo",     "udp-until-close",
    "media",           "migrate",   "disconnect",   "mute-reliable",
    "unmute-reliable", "capture",   "capture-save", "flood",
    "signal",          "wait-file", "sleep",        "udp-close",
    "follow"};

// The default applies only to an absent key: "key=" yields an empty string and a bare "key" yields
// "1".
std::string arg(const Step& s, const std::string& key, const std::string& def = "") {
  auto it = s.args.find(key);
  return it == s.args.end() ? def : it->second;
}

// A value that does not parse falls back to the default without an error, so count=abc behaves
// like no count at all.
int64_t intArg(const Step& s, const std::string& key, int64_t def) {
  auto it = s.args.find(key);
  if (it == s.args.end()) return def;
  auto v = base::ParseInt64(it->second);
  return v ? *v : def;
}

// The whole text must be a number: "2x" falls back to the default, while an empty value reads as
// 0.
double doubleArg(const Step& s, const std::string& key, double def) {
  auto it = s.args.find(key);
  if (it == s.args.end()) return def;
  char* end = nullptr;
  double v = std::strtod(it->second.c_str(), &end);
  return end != nullptr && *end == '\0' ? v : def;
}

base::Duration msArg(const Step& s, const std::string& key, int64_t defMillis) {
  return std::chrono::milliseconds(intArg(s, key, defMillis));
}

std::optional<network::HostPort> targetArg(const Step& s) {
  auto hp = network::SplitHostPort(arg(s, "target"));
  if (!hp || hp->host.empty()) return std::nullopt;
  return hp;
}

int64_t sinceMillis(base::MonoTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::MonoNow() - t).count();
}

// Takes the result by value and adds to it, so a handler can pass what it has measured and the
// failed entry still shows it.
base::Json fail(base::Json j, const std::string& error) {
  j["ok"] = false;
  j["error"] = error;
  return j;
}

// Deterministic filler for stream transfers, so the echo can be checked.
void fillPattern(base::Bytes& out, size_t n, uint64_t seed) {
  out.resize(n);
  // Setting the lowest bit keeps the state from being zero, from which the shifts would produce
  // zeros forever.
  uint64_t x = seed | 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<uint8_t>(x);
  }
}

std::string hex64(uint64_t v) { return fmt::format("{:016x}", v); }

// Repeats short writes until all n bytes are out and retries after a signal. On false, part of the
// data may already have been written.
bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

uint64_t randomU64() {
  uint64_t v = 0;
  base::RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), sizeof v));
  return v;
}

}  // namespace

const std::vector<std::string>& StepNames() { return kStepNames; }

// Splits each word at its first colon, so later colons, as in target=HOST:PORT, stay in the value.
// One unknown step name refuses the whole list before any step runs, whereas unknown keys are
// stored and simply never read.
base::Result<std::vector<Step>> ParseSteps(const std::vector<std::string>& words) {
  std::vector<Step> out;
  for (const auto& w : words) {
    Step s;
    auto colon = w.find(':');
    s.name = w.substr(0, colon);
    if (std::find(kStepNames.begin(), kStepNames.end(), s.name) == kStepNames.end()) {
      return base::Err(base::Errorf("unknown step {}", base::Quote(s.name)));
    }
    if (colon != std::string::npos) {
      for (const auto& kv : base::Split(std::string_view(w).substr(colon + 1), ",")) {
        if (kv.empty()) continue;
        auto eq = kv.find('=');
        if (eq == std::string::npos) {
          // A bare word is a flag: "linger" is stored as "1".
          s.args[kv] = "1";
        } else {
          // Only the first equals sign splits, and a key given twice keeps its last value.
          s.args[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

Scenario::Scenario(Client& client, ScenarioOptions opts) : client_(client), opts_(opts), streams_(client) {}

base::Json Scenario::Run(const std::vector<Step>& steps) {
  base::Json report = base::Json::object();
  base::Json list = base::Json::array();
  bool ok = true;
  for (const auto& s : steps) {
    auto started = base::MonoNow();
    base::Json r = runStep(s);
    if (!r.contains("ok")) r["ok"] = true;
    r["ms"] = sinceMillis(started);
    base::Json entry = base::Json::object();
    entry["step"] = s.name;
    for (auto& [k, v] : r.items()) entry[k] = v;
    // The result is folded in without leaving the loop, so steps after a failure still run and
    // appear in the report.
    ok = ok && entry["ok"].get<bool>();
    list.push_back(std::move(entry));
  }
  report["ok"] = ok;
  report["local"] = client_.LocalAddr().String();
  report["sessionID"] = hex64(client_.SessionID());
  report["capabilities"] = client_.AgreedCapabilities();
  report["steps"] = std::move(list);
  // Read after the last step, so these counters cover the client's whole life and not a single
  // step.
  ClientCounters c = client_.Counters();
  report["counters"] = {
      {"datagramsReceived", c.datagramsReceived}, {"undecryptable", c.undecryptable},
      {"replayRejected", c.replayRejected},       {"reliableFrames", c.reliableFrames},
      {"reliableAcksSent", c.reliableAcksSent},   {"maxRelayInFlight", c.maxRelayInFlight},
      {"tunnelDatagrams", c.tunnelDatagrams},     {"reliableFailed", client_.ReliableFailed()}};
  // Present only if some media step got as far as reading its statistics; with several such steps,
  // the last one wins.
  if (lastMedia_) report["media"] = lastMedia_->ToJSON();
  return report;
}

// Short steps are handled inline and the others in their own methods. The three plain control
// requests share one method and differ only in subtypes and in whether the reply is parsed as
// JSON.
base::Json Scenario::runStep(const Step& s) {
  const std::string& n = s.name;
  if (n == "probe") return probe(s);
  if (n == "hello") return hello(s, false);
  if (n == "hello-again") return hello(s, true);
  if (n == "ping") return ping(s);
  if (n == "pings") return pings(s);
  if (n == "mtu") return mtu(s);
  if (n == "consoles") return control(s, kConsoleList, kConsoleListReply, true);
  if (n == "services") return control(s, kServiceCatalog, kServiceCatalogReply, true);
  if (n == "end-session") return control(s, kEndSession, kEndSessionReply, false);
  if (n == "request") return requestOnly(s);
  if (n == "tcp-open") return tcpOpen(s);
  if (n == "udp-open") return udpOpen(s);
  if (n == "tcp-echo") return tcpEcho(s);
  if (n == "tcp") return tcpPipe(s);
  if (n == "udp-echo") return udpEcho(s);
  if (n == "udp-until-close") return udpUntilClose(s);
  if (n == "media") return media(s);
  if (n == "migrate") return migrate(s);
  if (n == "follow") return follow(s);
  if (n == "flood") return flood(s);
  if (n == "capture-save") return captureSave(s);
  if (n == "udp-close") {
    auto it = tunnels_.find(arg(s, "tunnel"));
    if (it == tunnels_.end()) return fail(base::Json::object(), "no tunnel named " + arg(s, "tunnel"));
    streams_.CloseUDP(it->second);
    // Forgetting the name makes a later step that uses it fail with a clear message instead of
    // sending on a closed tunnel.
    tunnels_.erase(it);
    return base::Json::object();
  }
  if (n == "disconnect") {
    auto st = client_.Disconnect();
    return st ? base::Json::object() : fail(base::Json::object(), st.error().Message());
  }
  if (n == "mute-reliable" || n == "unmute-reliable") {
    client_.MuteReliable(n == "mute-reliable");
    return base::Json::object();
  }
  if (n == "capture") {
    client_.CaptureSent(static_cast<size_t>(intArg(s, "n", 2000)));
    return base::Json::object();
  }
  if (n == "signal") {
    // Creates the file that a wait-file step, for example in another phone process, is polling
    // for.
    std::ofstream(arg(s, "file")) << "1\n";
    return base::Json::object();
  }
  if (n == "wait-file") {
    auto deadline = base::MonoNow() + msArg(s, "timeout", 60000);
    struct stat st {};
    // Only existence counts, so a file left from an earlier run ends the wait at once. A stat
    // failure of whatever kind is taken as not there yet.
    while (::stat(arg(s, "file").c_str(), &st) != 0) {
      if (base::MonoNow() >= deadline)
        return fail(base::Json::object(), "file did not appear: " + arg(s, "file"));
      std::this_thread::sleep_for(10ms);
    }
    return base::Json::object();
  }
  if (n == "sleep") {
    std::this_thread::sleep_for(msArg(s, "ms", 1000));
    return base::Json::object();
  }
  return fail(base::Json::object(), "unknown step");
}

// Fails only when Probe returns an error; the status is reported but not judged.
base::Json Scenario::probe(const Step& s) {
  auto r = client_.Probe(msArg(s, "timeout", 3000));
  if (!r) return fail(base::Json::object(), r.error().Message());
  return {{"rttMicros", r->RoundTripMicros}, {"status", r->Status}};
}

base::Json Scenario::hello(const Step& s, bool repeat) {
  auto r = client_.Hello(repeat, msArg(s, "timeout", 3000), arg(s, "prove", "yes") != "no");
  if (!r) return fail(base::Json::object(), r.error().Message());
  base::Json j = {{"sessionID", hex64(r->SessionID)},
                  {"serverNonce", base::HexEncode(r->ServerNonce)},
                  {"agreedSize", r->AgreedSize},
                  {"capabilities", r->Capabilities},
                  {"status", r->Status}};
  if (repeat && lastHello_) {
    j["sameSession"] = lastHello_->SessionID == r->SessionID;
    j["sameServerNonce"] = lastHello_->ServerNonce == r->ServerNonce;
  }
  lastHello_ = *r;
  return j;
}

base::Json Scenario::ping(const Step& s) {
  // A negative size becomes 0, which would otherwise turn into a huge unsigned length.
  size_t size = static_cast<size_t>(std::max<int64_t>(0, intArg(s, "size", kDefaultPingSize)));
  base::Bytes body(size, 0x5A);
  // 48 random bits and a 16-bit counter in the low end make each ping of this scenario distinct.
  // The tag goes in with its highest byte first, so a body shorter than 8 bytes carries only the
  // leading, random part.
  uint64_t tag = (randomU64() & ~0xFFFFull) | (++pingCounter_ & 0xFFFF);
  for (size_t i = 0; i < std::min<size_t>(8, size); ++i) body[i] = static_cast<uint8_t>(tag >> (56 - 8 * i));
  auto r = client_.Ping(body, msArg(s, "timeout", 3000));
  if (!r) return fail(base::Json::object(), r.error().Message());
  size_t echo = std::min<size_t>(r->Reply.size(), r->RelayUptimeMillis ? 12 : 16);
  base::Json j = {{"size", size},
                  {"replySize", r->Reply.size()},
                  {"rttMicros", r->RoundTripMicros},
                  {"echoed", std::equal(r->Reply.begin(), r->Reply.begin() + static_cast<ptrdiff_t>(echo),
                                        body.begin())}};
  if (r->RelayUptimeMillis) j["uptimeMillis"] = *r->RelayUptimeMillis;
  return j;
}

// Sends pings at a steady spacing and counts the answers. Misses are only reported unless
// expect=all is given.
base::Json Scenario::pings(const Step& s) {
  int64_t count = intArg(s, "count", 10);
  auto interval = msArg(s, "interval", 500);
  int64_t answered = 0;
  int64_t firstMissMs = -1;
  auto start = base::MonoNow();
  for (int64_t i = 0; i < count; ++i) {
    auto sent = base::MonoNow();
    base::Bytes body(kDefaultPingSize, 0);
    uint64_t tag = randomU64();
    std::memcpy(body.data(), &tag, sizeof tag);
    // Waiting no longer than the interval keeps one lost answer from delaying the next ping.
    auto r = client_.Ping(body, std::min<base::Duration>(interval, 1s));
    if (r) {
      ++answered;
    } else if (firstMissMs < 0) {
      // Taken after the wait has run out, so it includes that wait: with an interval of 500 ms, a
      // miss on the third ping shows as about 1500.
      firstMissMs = sinceMillis(start);
    }
    auto next = sent + interval;
    if (base::MonoNow() < next) std::this_thread::sleep_until(next);
  }
  base::Json j = {{"sent", count}, {"answered", answered}};
  if (firstMissMs >= 0) j["firstUnansweredMs"] = firstMissMs;
  if (arg(s, "expect") == "all" && answered != count) return fail(j, "some pings were not answered");
  return j;
}

base::Json Scenario::mtu(const Step& s) {
  size_t size = static_cast<size_t>(intArg(s, "size", 1200));
  auto r = client_.MTUProbe(size, msArg(s, "timeout", 3000));
  if (!r) return fail(base::Json::object(), r.error().Message());
  return {{"size", size}, {"replySize", *r}};
}

// Sends a request with an empty body and waits for the matching reply subtype. With json false
// only the size of the body is reported; with json true a body that does not parse fails the step
// but still shows its size.
base::Json Scenario::control(const Step& s, uint8_t request, uint8_t reply, bool json) {
  auto r = client_.Request(request, {}, reply, msArg(s, "timeout", 3000));
  if (!r) return fail(base::Json::object(), r.error().Message());
  base::Json j = {{"bodySize", r->size()}};
  if (json) {
    auto parsed = base::ParseJSON(base::AsString(*r));
    if (!parsed) return fail(j, "reply is not JSON: " + parsed.error().Message());
    j["reply"] = *parsed;
  }
  return j;
}

// Does not wait for a reply: success means the reliable channel took the frame.
base::Json Scenario::requestOnly(const Step& s) {
  auto sub = static_cast<uint8_t>(intArg(s, "sub", kConsoleList));
  auto bg = base::Context::Background();
  if (!client_.SendReliable(0, sub, {}, *bg)) return fail(base::Json::object(), "reliable channel failed");
  return {{"sub", sub}};
}

// Tests only whether the stream opens, so an opened one is closed at once. With expect=refused the
// verdict is turned round: an open stream fails the step and an error passes it.
base::Json Scenario::tcpOpen(const Step& s) {
  auto t = targetArg(s);
  if (!t) return fail(base::Json::object(), "target=IP:PORT is required");
  auto r = streams_.OpenTCP(t->host, t->port, msArg(s, "timeout", 6000));
  // Whatever error OpenTCP returns counts as the refusal; the error text in the entry tells which
  // one it was.
  if (!r) return {{"opened", false}, {"error", r.error().Message()}, {"ok", arg(s, "expect") == "refused"}};
  streams_.CloseTCP(*r);
  return {{"opened", true}, {"id", *r}, {"ok", arg(s, "expect") != "refused"}};
}

base::Json Scenario::udpOpen(const Step& s) {
  auto t = targetArg(s);
  if (!t) return fail(base::Json::object(), "target=IP:PORT is required");
  auto r = streams_.OpenUDP(t->host, t->port, msArg(s, "timeout", 3000));
  if (!r) return {{"opened", false}, {"error", r.error().Message()}, {"ok", arg(s, "expect") == "refused"}};
  std::string name = arg(s, "as");
  // Without a name no later step could reach the tunnel, so it is closed here. A named one stays
  // open until udp-close or the end of the scenario, and a repeated name then refers to the newer
  // tunnel.
  if (name.empty()) {
    streams_.CloseUDP(*r);
  } else {
    tunnels_[name] = *r;
  }
  return {{"opened", true}, {"id", *r}, {"ok", arg(s, "expect") != "refused"}};
}

// Sends a random pattern and checks that the same bytes come back in order. Writing has its own
// thread while this one reads; if all data were written before the first read, both directions
// could fill up and stall.
base::Json Scenario::tcpEcho(const Step& s) {
  auto t = targetArg(s);
  if (!t) return fail(base::Json::object(), "target=IP:PORT is required");
  size_t total = static_cast<size_t>(std::max<int64_t>(0, intArg(s, "bytes", 1 << 20)));
  auto opened = streams_.OpenTCP(t->host, t->port, 6s);
  if (!opened) return fail(base::Json::object(), opened.error().Message());
  uint16_t id = *opened;
  base::Bytes data;
  fillPattern(data, total, randomU64());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto start = base::MonoNow();
  std::atomic<bool> writeOK{true};
  // The thread uses data, writeOK and id by reference, so it must be joined before this method
  // returns. The init-capture gives it its own handle on the context.
  std::thread writer([&, ctx = ctx] {
    constexpr size_t kSlice = 64 * 1024;
    for (size_t off = 0; off < data.size() && writeOK; off += kSlice) {
      if (!streams_.WriteTCP(id, base::ByteView(data).subspan(off, std::min(kSlice, data.size() - off)),
                             *ctx)) {
        writeOK = false;
      }
    }
  });
  size_t received = 0;
  bool intact = true, closed = false;
  auto lastProgress = base::MonoNow();
  // Ends when all bytes are back, when the stream closes with nothing left to read, or after
  // kStreamIdle without progress.
  while (received < total && base::MonoNow() - lastProgress < kStreamIdle) {
    auto chunk = streams_.ReadTCP(id, 200ms, closed);
    if (!chunk) {
      if (closed) break;
      continue;
    }
    lastProgress = base::MonoNow();
    // The clamp keeps the comparison inside data when more comes back than was sent. With 10 bytes
    // outstanding, a chunk of 16 compares 10, clears intact and leaves received 6 above total.
    size_t n = std::min(chunk->size(), total - received);
    if (chunk->size() > total - received ||
        !std::equal(chunk->begin(), chunk->begin() + static_cast<ptrdiff_t>(n),
                    data.begin() + static_cast<ptrdiff_t>(received))) {
      intact = false;
    }
    received += chunk->size();
  }
  // Cancelling first releases a writer still waiting to send after an early end; joining without
  // it could hang.
  cancel();
  writer.join();
  // Measured before the close and its pause, so that neither lowers the reported rate.
  double secs = std::chrono::duration<double>(base::MonoNow() - start).count();
  streams_.CloseTCP(id);
  std::this_thread::sleep_for(kCloseNoticeWait);
  base::Json j = {{"bytesSent", writeOK ? total : 0},
                  {"bytesReceived", received},
                  {"intact", intact && received == total},
                  {"seconds", secs},
                  {"mbitPerSecond", secs > 0 ? double(received) * 8 / secs / 1e6 : 0},
                  {"closeNotices", streams_.TCPCloseNotices(id)},
                  {"maxRelayInFlight", client_.Counters().maxRelayInFlight}};
  // Checked before the echo, since a failed write also explains an echo that came back short.
  if (!writeOK) return fail(j, "writing to the stream failed");
  if (received != total || !intact) return fail(j, "the echo did not come back intact");
  return j;
}

// Carries one local byte stream (stdin/stdout or an accepted connection)
// through a relay stream until both directions end.
static base::Json pumpStream(Streams& streams, uint16_t id, int inFd, int outFd, base::Duration linger) {
  // These are shared with the reader thread, hence atomic. lastDownMs starts at 0, so while
  // nothing has come down the linger time counts from the start.
  std::atomic<bool> inputDone{false};
  std::atomic<uint64_t> up{0}, down{0};
  std::atomic<int64_t> lastDownMs{0};
  auto start = base::MonoNow();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread reader([&, ctx = ctx] {
    std::vector<uint8_t> buf(kPipeBuffer);
    for (;;) {
      // Waiting through the context instead of inside read lets cancel() below end a reader on an
      // idle input; otherwise join could wait for input that never comes.
      auto r = ctx->PollFd(inFd, POLLIN);
      if (!r) break;
      ssize_t n = ::read(inFd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      // End of input stops only the upward direction. The loop below goes on delivering what the
      // far end still sends.
      if (n <= 0) break;
      if (!streams.WriteTCP(id, base::ByteView(buf.data(), static_cast<size_t>(n)), *ctx)) break;
      up += static_cast<uint64_t>(n);
    }
    inputDone = true;
  });
  bool closedByRelay = false;
  for (;;) {
    bool closed = false;
    auto chunk = streams.ReadTCP(id, 50ms, closed);
    if (chunk) {
      down += chunk->size();
      lastDownMs = sinceMillis(start);
      if (!writeAll(outFd, chunk->data(), chunk->size())) break;
      // Chunks already waiting are written out before the close and linger checks get a turn.
      continue;
    }
    if (closed) {
      closedByRelay = true;
      break;
    }
    // Input ended: wait for what the far end still sends back, then close.
    if (inputDone && sinceMillis(start) - lastDownMs.load() >=
                         std::chrono::duration_cast<std::chrono::milliseconds>(linger).count()) {
      break;
    }
  }
  // The reader refers to locals of this function, so it has to be stopped and joined before they
  // go away.
  cancel();
  reader.join();
  if (!closedByRelay) streams.CloseTCP(id);
  return {{"bytesUp", up.load()}, {"bytesDown", down.load()}, {"closedByRelay", closedByRelay}};
}

// Without listen, standard input and output are joined to one relay stream. With it, local
// connections are accepted and served one after another, each over a relay stream of its own.
base::Json Scenario::tcpPipe(const Step& s) {
  auto t = targetArg(s);
  if (!t) return fail(base::Json::object(), "target=IP:PORT is required");
  auto linger = msArg(s, "linger", 1000);
  std::string listen = arg(s, "listen");
  if (listen.empty()) {
    auto opened = streams_.OpenTCP(t->host, t->port, 6s);
    if (!opened) return fail(base::Json::object(), opened.error().Message());
    return pumpStream(streams_, *opened, STDIN_FILENO, STDOUT_FILENO, linger);
  }
  auto hp = network::SplitHostPort(listen);
  // An empty host in listen means loopback, so the port is not offered to the network unless an
  // address is named.
  auto ip = hp ? network::ParseIP(hp->host.empty() ? "127.0.0.1" : hp->host) : std::nullopt;
  if (!ip || !ip->Is4()) return fail(base::Json::object(), "listen=IPv4:PORT is required");
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets a repeated run bind the same port while connections of the last run are still in
  // TIME_WAIT.
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(hp->port);
  std::memcpy(&sa.sin_addr, ip->To4()->data(), 4);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lfd, 4) != 0) {
    ::close(lfd);
    return fail(base::Json::object(), std::string("listen: ") + std::strerror(errno));
  }
  int64_t conns = intArg(s, "conns", 1);
  base::Json sessions = base::Json::array();
  auto bg = base::Context::Background();
  for (int64_t i = 0; i < conns; ++i) {
    auto ready = bg->PollFd(lfd, POLLIN, msArg(s, "accept-timeout", 30000));
    // The wait applies to each connection separately. Running out of time ends the loop without
    // failing the step, and the report then lists fewer connections than asked for.
    if (!ready || *ready == 0) break;
    int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) break;
    auto opened = streams_.OpenTCP(t->host, t->port, 6s);
    if (!opened) {
      ::close(cfd);
      // The failure is recorded in the list, uses up one of the allowed connections and does not
      // fail the step.
      sessions.push_back({{"error", opened.error().Message()}});
      continue;
    }
    base::Json r = pumpStream(streams_, *opened, cfd, cfd, linger);
    ::shutdown(cfd, SHUT_RDWR);
    ::close(cfd);
    sessions.push_back(std::move(r));
  }
  ::close(lfd);
  return {{"connections", sessions}};
}

// Sends datagrams one at a time and waits for each to come back before sending the next. It uses a
// tunnel kept by udp-open, which stays open, or opens its own and closes it at the end.
base::Json Scenario::udpEcho(const Step& s) {
  uint16_t id = 0;
  bool own = false;
  std::string name = arg(s, "tunnel");
  if (!name.empty()) {
    auto it = tunnels_.find(name);
    if (it == tunnels_.end()) return fail(base::Json::object(), "no tunnel named " + name);
    id = it->second;
  } else {
    auto t = targetArg(s);
    if (!t) return fail(base::Json::object(), "target=IP:PORT or tunnel=NAME is required");
    auto opened = streams_.OpenUDP(t->host, t->port, 3s);
    if (!opened) return fail(base::Json::object(), opened.error().Message());
    id = *opened;
    own = true;
  }
  int64_t count = intArg(s, "count", 10);
  // Replies are recognised by content alone, so the payload needs enough random bytes to tell one
  // datagram from another.
  size_t size = static_cast<size_t>(std::max<int64_t>(4, intArg(s, "size", 200)));
  auto timeout = msArg(s, "timeout", 1000);
  int64_t answered = 0, intact = 0;
  for (int64_t i = 0; i < count; ++i) {
    base::Bytes payload;
    fillPattern(payload, size, randomU64());
    (void)streams_.SendUDP(id, payload);
    auto deadline = base::MonoNow() + timeout;
    while (base::MonoNow() < deadline) {
      // The remaining time is worked out again after each datagram, so strays cannot stretch the
      // wait beyond the deadline.
      auto r = streams_.RecvUDP(id, deadline - base::MonoNow());
      if (!r) break;
      // Something else, such as a late echo of an earlier datagram, is dropped and the wait goes
      // on. Only an exact copy counts, so answered and intact stay equal.
      if (*r == payload) {
        ++answered;
        ++intact;
        break;
      }
    }
  }
  base::Json j = {{"tunnel", id},
                  {"sent", count},
                  {"answered", answered},
                  {"intact", intact},
                  {"closedByRelay", streams_.UDPClosedByRelay(id)}};
  if (own) streams_.CloseUDP(id);
  // Unlike pings, this step demands every answer by default. A value other than all or none turns
  // both checks off.
  std::string expect = arg(s, "expect", "all");
  if (expect == "all" && answered != count) return fail(j, "some datagrams did not come back");
  if (expect == "none" && answered != 0) return fail(j, "a datagram came back");
  return j;
}

// Keeps sending on a named tunnel until the relay announces its close or time runs out, and fails
// in the second case. The name stays registered afterwards.
base::Json Scenario::udpUntilClose(const Step& s) {
  auto it = tunnels_.find(arg(s, "tunnel"));
  if (it == tunnels_.end()) return fail(base::Json::object(), "tunnel=NAME of an open tunnel is required");
  uint16_t id = it->second;
  auto interval = msArg(s, "interval", 50);
  auto deadline = base::MonoNow() + msArg(s, "timeout", 20000);
  auto start = base::MonoNow();
  int64_t sent = 0;
  while (base::MonoNow() < deadline && !streams_.UDPClosedByRelay(id)) {
    base::Bytes payload(64, 0x33);
    (void)streams_.SendUDP(id, payload);
    ++sent;
    // Serves as the pause between two sends while watching for the close notice.
    streams_.AwaitUDPClose(id, interval);
  }
  // Asked again because the loop may have ended on the deadline just as the notice came in.
  bool closed = streams_.UDPClosedByRelay(id);
  base::Json j = {{"tunnel", id}, {"sent", sent}, {"closeNotice", closed}, {"afterMs", sinceMillis(start)}};
  if (!closed) return fail(j, "the relay sent no close notice");
  return j;
}

// Opens a console forward, receives its media for a while with optional uplink, simulated loss and
// a socket change on the way, then judges the receiver's statistics. The receiver is attached
// before the request and detached on each way out after that.
base::Json Scenario::media(const Step& s) {
  auto t = targetArg(s);
  if (!t) return fail(base::Json::object(), "target=IP:PORT is required");
  uint16_t caps = client_.AgreedCapabilities();
  MediaOptions mo;
  mo.ReedSolomon = (caps & protocol::CapRSFEC) != 0;
  // XOR is used only when Reed-Solomon was not agreed, so at most one of the two is on.
  mo.XOR = !mo.ReedSolomon && (caps & protocol::CapXORFEC) != 0;
  mo.Nack = intArg(s, "nack", 1) != 0;
  mo.DropPercent = doubleArg(s, "drop", 0);
  auto receiver = std::make_shared<MediaReceiver>(mo);
  // Attached before the forward is requested: media may follow the reply at once, and since
  // sequence 0 is expected first, packets missed here would count as lost.
  client_.AttachMedia(receiver);

  base::Json req = {{"targetIP", t->host}, {"hostID", ""}, {"udpPort", t->port}};
  if (!arg(s, "mode").empty()) req["mode"] = arg(s, "mode");
  std::string body = base::DumpJSON(req);
  auto reply = client_.Request(kOpenForward, base::AsBytes(body), kOpenForwardReply, 3s);
  if (!reply) {
    client_.DetachMedia();
    return fail(base::Json::object(), reply.error().Message());
  }
  auto parsed = base::ParseJSON(base::AsString(*reply));
  // A reply that is not JSON becomes an empty object, which the check of ok below treats as a
  // refusal.
  base::Json open = parsed ? *parsed : base::Json::object();
  base::Json j = {{"open", open}, {"fec", mo.ReedSolomon ? "rs" : (mo.XOR ? "xor" : "none")}};
  if (!open.value("ok", false)) {
    client_.DetachMedia();
    return fail(j, open.value("error", std::string("the relay refused the console forward")));
  }

  auto seconds = std::chrono::duration<double>(doubleArg(s, "seconds", 10));
  // The negative default means no migration; 0 moves the socket in the first round.
  double migrateAt = doubleArg(s, "migrate-at", -1);
  double uplinkRate = doubleArg(s, "uplink", 10);
  bool dedup = intArg(s, "dedup", 0) != 0;
  auto idleEnd = msArg(s, "idle-end", 0);
  // An uplink of 10 per second gives an interval of 100 ms. Zero or less would have no valid
  // interval, so the longest duration stands in and is not used.
  auto uplinkInterval =
      uplinkRate > 0
          ? std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(1.0 / uplinkRate))
          : base::Duration::max();
  auto start = base::MonoNow();
  // The first uplink frame is due at once. Its schedule then advances from its own last value, so
  // frames held up by a slow round are made up, while the ping schedule restarts from the current
  // time and skips what it missed.
  auto nextUplink = start;
  auto nextPing = start + kMediaPing;
  uint32_t uplinkCounter = 0;
  uint16_t uplinkSeq = 0;
  uint64_t uplinkSent = 0;
  std::optional<base::MonoTime> rebindAt;
  uint64_t receivedAtRebind = 0;
  base::Json migration = base::Json::object();
  for (;;) {
    auto now = base::MonoNow();
    if (now - start >= seconds) break;
    if (idleEnd > base::Duration::zero()) {
      auto last = receiver->LastArrival();
      // Idleness counts only after a first packet, so a stream that never starts runs for the full
      // time and then fails for lack of media.
      if (last && now - *last >= idleEnd) break;
    }
    if (now >= nextUplink) {
      base::Bytes payload(kUplinkPayload, 0);
      payload[0] = 'U';
      payload[1] = 'L';
      protocol::WriteU32BE(payload.data() + 2, uplinkCounter++);
      base::Bytes frame;
      uint8_t flags = dedup ? protocol::MediaFlagDedup : 0;
      protocol::EncodeMediaFrameInto(frame, uplinkSeq++, flags, payload);
      (void)client_.SendSession(protocol::TypeMedia, frame);
      // The identical frame, sequence number included, goes out twice. uplinkSent counts it once
      // and uplinkDatagrams twice.
      if (dedup) (void)client_.SendSession(protocol::TypeMedia, frame);
      ++uplinkSent;
      // Without an uplink rate only the first frame goes, which starts the console's stream.
      nextUplink = uplinkRate > 0 ? nextUplink + uplinkInterval : base::MonoTime::max();
    }
    // rebindAt is set even when the rebind reports an error, so the move is tried only once.
    if (migrateAt >= 0 && !rebindAt && now - start >= std::chrono::duration<double>(migrateAt)) {
      migration["before"] = client_.LocalAddr().String();
      // Read before the move, so that the difference taken at the end counts only media accepted
      // after this point.
      receivedAtRebind = receiver->UniqueReceived();
      auto st = client_.Rebind();
      rebindAt = base::MonoNow();
      if (!st) migration["error"] = st.error().Message();
      // The first packet from the new socket moves the session.
      base::Bytes ping(kDefaultPingSize, 0x42);
      (void)client_.SendSession(protocol::TypePing, ping);
      migration["after"] = client_.LocalAddr().String();
    }
    if (rebindAt && !migration.contains("firstMediaAfterMs")) {
      auto last = receiver->LastArrival();
      // The margin of 1 ms keeps a packet that was being handled during the switch from passing as
      // the first one on the new path.
      if (last && *last > *rebindAt + 1ms) {
        migration["firstMediaAfterMs"] = std::chrono::duration<double, std::milli>(*last - *rebindAt).count();
      }
    }
    if (now >= nextPing) {
      nextPing = now + kMediaPing;
      // Only for the round-trip sample in link feedback.
      client_.PingAsync();
    }
    std::this_thread::sleep_for(kMediaPoll);
  }
  // Let the last NACKs be answered.
  std::this_thread::sleep_for(intArg(s, "nack", 1) != 0 ? kNackGrace : 50ms);
  // Detached before the statistics are read, so that the figures below belong to a receiver the
  // client no longer feeds.
  client_.DetachMedia();
  MediaStats stats = receiver->Stats();
  lastMedia_ = stats;
  j["stats"] = stats.ToJSON();
  j["uplinkSent"] = uplinkSent;
  j["uplinkDatagrams"] = dedup ? uplinkSent * 2 : uplinkSent;
  if (rebindAt) {
    // With 5000 unique packets before the move and 8000 at the end, this reports 3000.
    migration["mediaAfter"] = receiver->UniqueReceived() - receivedAtRebind;
    j["migration"] = migration;
  }
  if (stats.Expected == 0) return fail(j, "no media arrived");
  if (stats.Corrupt != 0) return fail(j, "media arrived corrupted");
  double maxLoss = doubleArg(s, "max-loss", -1);
  // The limit is in percent: a loss ratio of 0.015 is 1.5 and fails max-loss=1. Packets rebuilt or
  // sent again are not part of the loss, and a negative limit turns the check off.
  if (maxLoss >= 0 && stats.LossRatio() * 100 > maxLoss) return fail(j, "loss above the limit");
  return j;
}

// Moves the phone to a new local socket and proves with one ping that the session still works from
// there. The addresses before and after stay in the entry even if the ping fails.
base::Json Scenario::migrate(const Step& s) {
  base::Json j = {{"before", client_.LocalAddr().String()}};
  auto st = client_.Rebind();
  if (!st) return fail(j, st.error().Message());
  j["after"] = client_.LocalAddr().String();
  base::Bytes body(kDefaultPingSize, 0x77);
  uint64_t tag = randomU64();
  std::memcpy(body.data(), &tag, sizeof tag);
  auto r = client_.Ping(body, msArg(s, "timeout", 3000));
  j["pingOK"] = r.has_value();
  if (!r) return fail(j, "no ping reply after moving");
  return j;
}

// The relay's address changed under the session: read its advertisements
// (knocking first when asked) until one names an endpoint of the kind that
// differs from the address in use, send there from now on and prove the
// session with a ping. The session and the phone's socket stay as they are.
base::Json Scenario::follow(const Step& s) {
  auto started = base::MonoNow();
  auto deadline = started + msArg(s, "timeout", 30000);
  std::string kind = arg(s, "kind", std::string(profile::kKindExternalIPv4));
  auto before = client_.RelayAddr();
  base::Json j = {{"before", before.String()}};
  auto signal = client::SignalClient::FromLink(client_.Link());
  if (!signal) return fail(j, signal.error().Message());
  // (No structured binding: a lambda below uses the context.)
  auto timed = base::WithTimeout(base::Context::Background(), deadline - base::MonoNow());
  base::ContextPtr ctx = timed.first;
  struct cancelOnExit {
    base::CancelFunc cancel;
    ~cancelOnExit() { cancel(); }
  } releaseTimer{timed.second};
  // With knock=MODE the phone knocks as it loses the path and again, as an
  // ordinary knock, once it knows the new address (the relay's punches then
  // open its side of the new path). The knocks name the phone's outside
  // address as the lab script knows it.
  std::string mode = arg(s, "knock");
  auto knock = [&](const std::string& m, const char* key) {
    auto from = network::SplitHostPort(arg(s, "knock-from"));
    std::vector<profile::Endpoint> eps;
    if (from) eps.push_back({from->host, from->port, std::string(profile::kKindExternalIPv4)});
    auto st = (*signal)->SendKnock(ctx, client::NewKnock(eps, m));
    j[key] = st.has_value();
    return st.has_value();
  };
  if (!mode.empty() && !knock(mode, "knocked")) return fail(j, "the knock was not accepted");
  std::optional<network::UDPAddr> next;
  client::FetchOptions opts;
  while (!next && base::MonoNow() < deadline) {
    opts.Wait = std::chrono::duration_cast<base::Duration>(deadline - base::MonoNow());
    auto ad = (*signal)->FetchHostAdvertisement(ctx, opts);
    if (!ad) {
      if (ad.error().Is(client::ErrNoHostAdvertisement)) {
        std::this_thread::sleep_for(100ms);
        continue;
      }
      return fail(j, ad.error().Message());
    }
    for (const auto& ep : ad->Endpoints) {
      if (ep.Kind != kind) continue;
      auto a = network::UDPAddr::Parse(network::JoinHostPort(ep.Host, ep.Port));
      if (a && a->String() != before.String()) {
        next = *a;
        break;
      }
    }
    // Only a newer advertisement can name another address.
    opts.NotBefore = ad->UpdatedAt + 0.001;
  }
  if (!next) return fail(j, "no advertisement named another " + kind + " address");
  j["adMs"] = std::chrono::duration<double, std::milli>(base::MonoNow() - started).count();
  j["after"] = next->String();
  client_.Retarget(*next);
  if (!mode.empty()) knock("", "knockedAgain");
  base::Bytes body(kDefaultPingSize, 0x66);
  while (base::MonoNow() < deadline) {
    uint64_t tag = randomU64();
    std::memcpy(body.data(), &tag, sizeof tag);
    if (client_.Ping(body, 1000ms)) {
      j["pingMs"] = std::chrono::duration<double, std::milli>(base::MonoNow() - started).count();
      return j;
    }
  }
  return fail(j, "no ping reply at the new address");
}

// Writes one packet per line in hex, the format the flood step reads back.
base::Json Scenario::captureSave(const Step& s) {
  std::ofstream out(arg(s, "file"));
  size_t n = 0;
  for (const auto& w : client_.Captured()) {
    out << base::HexEncode(w) << "\n";
    ++n;
  }
  // A stream that could not be opened stays failed through the loop, so one check at the end
  // notices it.
  if (!out) return fail(base::Json::object(), "cannot write " + arg(s, "file"));
  return {{"packets", n}};
}

// Bad input against a live session: random datagrams (some with a valid
// header naming the live session), truncated, bit-flipped and replayed
// copies of the live phone's captured packets, and hellos sealed with a
// secret of its own. Nothing of it may be answered.
base::Json Scenario::flood(const Step& s) {
  std::vector<base::Bytes> captured;
  std::ifstream in(arg(s, "capture"));
  for (std::string line; std::getline(in, line);) {
    auto b = base::HexDecode(base::TrimSpace(line));
    // Short or unreadable lines are skipped. The stages below rely on this minimum length when
    // they copy header bytes or cut one byte off the end. Without a capture file only the random
    // datagrams and the foreign hellos are sent.
    if (b && b->size() >= protocol::SealOverhead) captured.push_back(*b);
  }
  int64_t randomCount = intArg(s, "random", 100000);
  // The lower bound also keeps the division in pace away from zero.
  int64_t rate = std::max<int64_t>(1000, intArg(s, "rate", 40000));
  uint64_t before = client_.Counters().datagramsReceived;
  uint64_t x = randomU64() | 1;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  auto start = base::MonoNow();
  int64_t sent = 0;
  // Holds the average rate by checking the clock once every 256 packets: at 40000 per second,
  // packet 256 is due 6400 microseconds after the start. In between, packets leave in a burst.
  auto pace = [&] {
    ++sent;
    if (sent % 256 == 0) {
      auto due = start + std::chrono::microseconds(sent * 1000000 / rate);
      if (base::MonoNow() < due) std::this_thread::sleep_until(due);
    }
  };
  static constexpr uint8_t kTypes[] = {0x01, 0x03, 0x10, 0x11, 0x20, 0x21, 0x23, 0x25, 0x30, 0x31, 0x32};
  base::Bytes buf;
  for (int64_t i = 0; i < randomCount; ++i) {
    // Lengths run from 0 to 1400, so empty datagrams are sent too.
    size_t len = next() % 1401;
    buf.resize(len);
    for (auto& b : buf) b = static_cast<uint8_t>(next());
    // Every fourth datagram that is long enough gets a plausible start and so comes further
    // through parsing than pure noise. The other bytes stay random.
    if (len >= protocol::SealOverhead && i % 4 == 0) {
      buf[0] = protocol::PacketVersion;
      buf[1] = kTypes[next() % sizeof kTypes];
      if (!captured.empty()) std::memcpy(buf.data() + 2, captured[next() % captured.size()].data() + 2, 8);
    }
    client_.SendRaw(buf);
    pace();
  }
  int64_t truncated = 0, flipped = 0, replayed = 0;
  for (const auto& w : captured) {
    // A packet of 60 bytes is cut to 0, 17, 33, 30 and 59 bytes. The clamp in the send covers
    // packets shorter than the fixed cuts.
    for (size_t cut : {size_t{0}, size_t{17}, size_t{33}, w.size() / 2, w.size() - 1}) {
      client_.SendRaw(base::ByteView(w).subspan(0, std::min(cut, w.size())));
      ++truncated;
      pace();
    }
    for (int k = 0; k < 3; ++k) {
      base::Bytes f = w;
      // Chooses one bit of the whole packet: bit 75 is bit 3 of byte 9. A single change anywhere
      // should be enough to make authentication fail.
      size_t bit = next() % (f.size() * 8);
      f[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      client_.SendRaw(f);
      ++flipped;
      pace();
    }
    // Sent unchanged, so it would still authenticate, and only replay protection can turn it away.
    client_.SendRaw(w);
    ++replayed;
    pace();
  }
  // A random key of its own makes these hellos well formed but sealed with a secret the relay does
  // not share.
  base::Bytes foreign(32);
  base::RandomBytes(foreign);
  auto foreignAEAD = protocol::AEAD::New(foreign);
  int64_t foreignHellos = 0;
  // If the cipher could not be set up the loop does not run, and the report shows 0 foreign
  // hellos.
  for (int i = 0; foreignAEAD && i < intArg(s, "hellos", 50); ++i) {
    base::Bytes nonce(16);
    base::RandomBytes(nonce);
    base::Bytes wire;
    (void)protocol::SealWithAEADInto(wire, protocol::TypeHello, 0, protocol::RandomNonceCounter(false),
                                     protocol::EncodeHello(nonce, 1200, "intruder", 0x7F),
                                     foreignAEAD->get());
    client_.SendRaw(wire);
    ++foreignHellos;
    pace();
  }
  // Leaves time for late answers before the counter is read; the reported seconds include this
  // wait.
  std::this_thread::sleep_for(msArg(s, "listen", 1000));
  // Whatever this client received since the start counts as an answer, so the step needs a client
  // to which nothing else is being sent.
  uint64_t answers = client_.Counters().datagramsReceived - before;
  base::Json j = {{"random", randomCount},
                  {"truncated", truncated},
                  {"bitFlipped", flipped},
                  {"replayed", replayed},
                  {"foreignHellos", foreignHellos},
                  {"captured", captured.size()},
                  {"answers", answers},
                  {"seconds", std::chrono::duration<double>(base::MonoNow() - start).count()}};
  if (answers != 0) return fail(j, "the relay answered bad input");
  return j;
}

}  // namespace tessaro::phone
