// discoprobe: drives the discovery package from inside a lab namespace and
// prints one JSON document per run (one per datagram for listen), so lab
// scripts can assert on what the product's own code found and sent.
//
//   discoprobe scan   --bind IP --prefix A.B.C [--skip IP]... [--kind K] [--port N]
//   discoprobe probe  --bind IP --ip IP... [--kind K] [--port N] [--attempts N] [--timeout-ms N]
//   discoprobe wake   --bind IP --ip IP --credential HEX [--kind K] [--port N]
//   discoprobe wol    --mac MAC [--device IP] [--broadcast IP] [--local IP]
//   discoprobe listen --port N... [--count N] [--timeout-ms N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/json.h"
#include "discovery/probe_trace.h"
#include "discovery/scanner.h"
#include "discovery/wake.h"

namespace {

using namespace tessaro;
using Args = std::multimap<std::string, std::string>;

std::string arg(const Args& a, const std::string& key, const std::string& fallback = "") {
  auto it = a.find(key);
  return it == a.end() ? fallback : it->second;
}

std::vector<std::string> all(const Args& a, const std::string& key) {
  std::vector<std::string> out;
  auto [lo, hi] = a.equal_range(key);
  for (auto it = lo; it != hi; ++it) out.push_back(it->second);
  return out;
}

double millis(base::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void print(const base::Json& j) {
  std::printf("%s\n", base::DumpJSON(j).c_str());
  std::fflush(stdout);
}

discovery::Scanner scannerFrom(const Args& a) {
  discovery::Scanner s = discovery::NewPS5Scanner();
  s.Kind = arg(a, "--kind", "ps5");
  s.BindIP = arg(a, "--bind");
  s.Port = uint16_t(std::stoi(arg(a, "--port", "0")));
  if (a.count("--attempts")) s.Attempts = std::stoi(arg(a, "--attempts"));
  if (a.count("--timeout-ms"))
    s.ResponseTimeout = std::chrono::milliseconds(std::stoi(arg(a, "--timeout-ms")));
  return s;
}

int reportProbe(const base::Result<std::vector<discovery::ConsoleInfo>>& got,
                const discovery::ProbeTrace& t) {
  base::Json j = base::Json::object();
  j["ok"] = got.has_value();
  if (!got) {
    j["error"] = got.error().Message();
    print(j);
    return 1;
  }
  j["durationMs"] = millis(t.end - t.start);
  j["collectMs"] = millis(t.collectEnd - t.start);
  base::Json rounds = base::Json::array();
  for (const auto& r : t.rounds) {
    rounds.push_back({{"sent", r.sent}, {"failed", r.failed}, {"burstMs", millis(r.sendEnd - r.sendStart)}});
  }
  j["rounds"] = rounds;
  j["roundTripAnswers"] = t.roundTripAnswers;
  j["consoles"] = discovery::ConsoleListToJSON(*got);
  print(j);
  return 0;
}

// The same burst from a bare socket with a plain sendto loop: the floor the
// probe's own send round is compared with. Run after the probes, so the
// kernel's neighbour entries exist for both, as they do in a probe's later rounds.
double anchorBurst(const discovery::Scanner& s, const std::vector<std::string>& targets) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, s.BindIP.c_str(), &local.sin_addr);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return -1;
  base::Bytes req = discovery::SearchRequest(s.Kind);
  std::vector<sockaddr_in> dests;
  for (const auto& t : targets) {
    sockaddr_in d{};
    d.sin_family = AF_INET;
    d.sin_port = htons(s.effectivePort());
    if (inet_pton(AF_INET, t.c_str(), &d.sin_addr) == 1) dests.push_back(d);
  }
  auto start = base::MonoNow();
  for (const auto& d : dests)
    sendto(fd, req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&d), sizeof d);
  double ms = millis(base::MonoNow() - start);
  close(fd);
  return ms;
}

int scan(const Args& a) {
  auto skipList = all(a, "--skip");
  std::set<std::string> skip(skipList.begin(), skipList.end());
  std::string prefix = arg(a, "--prefix");
  // ScanSubnet's own candidates, run through the traced probe so the send
  // bursts can be timed.
  std::vector<std::string> candidates = discovery::subnetCandidates(prefix, skip);
  discovery::ProbeTrace trace;
  auto got = discovery::probeIPsTraced(scannerFrom(a), *base::Context::Background(), candidates, &trace);
  // ScanSubnet itself, to check it agrees with the traced run on who is there.
  auto plain = scannerFrom(a).ScanSubnet(*base::Context::Background(), prefix, skip);
  int rc = reportProbe(got, trace);
  base::Json j = base::Json::object();
  j["anchorBurstMs"] = anchorBurst(scannerFrom(a), candidates);
  j["scanSubnetOk"] = plain.has_value();
  if (plain) j["scanSubnetConsoles"] = discovery::ConsoleListToJSON(*plain);
  print(j);
  return rc;
}

int probe(const Args& a) {
  discovery::ProbeTrace trace;
  auto got = discovery::probeIPsTraced(scannerFrom(a), *base::Context::Background(), all(a, "--ip"), &trace);
  return reportProbe(got, trace);
}

int wake(const Args& a) {
  auto start = base::MonoNow();
  auto st = scannerFrom(a).Wake(*base::Context::Background(), arg(a, "--ip"), arg(a, "--credential"));
  base::Json j = {{"ok", st.has_value()}, {"durationMs", millis(base::MonoNow() - start)}};
  if (!st) j["error"] = st.error().Message();
  print(j);
  return st ? 0 : 1;
}

int wol(const Args& a) {
  std::string device = arg(a, "--device"), bcast = arg(a, "--broadcast"), local = arg(a, "--local");
  auto start = base::MonoNow();
  auto st = discovery::SendWOL(*base::Context::Background(), arg(a, "--mac"), device, bcast, local, "");
  base::Json j = {{"ok", st.has_value()},
                  {"durationMs", millis(base::MonoNow() - start)},
                  {"targets", base::ArrayOf(discovery::buildWOLTargets(device, bcast, local))}};
  if (!st) j["error"] = st.error().Message();
  print(j);
  return st ? 0 : 1;
}

// Receives on the given ports of every local address, with each datagram's
// destination address taken from IP_PKTINFO so broadcasts can be told apart.
int listen(const Args& a) {
  std::vector<pollfd> fds;
  std::vector<int> ports;
  for (const auto& p : all(a, "--port")) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(std::stoi(p)));
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("discoprobe listen: bind");
      return 1;
    }
    fds.push_back({fd, POLLIN, 0});
    ports.push_back(std::stoi(p));
  }
  int want = std::stoi(arg(a, "--count", "1000000"));
  auto deadline = base::MonoNow() + std::chrono::milliseconds(std::stoi(arg(a, "--timeout-ms", "10000")));
  std::fprintf(stderr, "discoprobe listening\n");
  int seen = 0;
  while (seen < want) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::MonoNow()).count();
    if (left <= 0 || poll(fds.data(), fds.size(), int(left)) <= 0) break;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      uint8_t buf[2048];
      char control[256];
      sockaddr_in from{};
      iovec iov{buf, sizeof buf};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = recvmsg(fds[i].fd, &msg, 0);
      if (n < 0) continue;
      char to[INET_ADDRSTRLEN] = "?", src[INET_ADDRSTRLEN] = "?";
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info;
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          inet_ntop(AF_INET, &info.ipi_addr, to, sizeof to);
        }
      }
      inet_ntop(AF_INET, &from.sin_addr, src, sizeof src);
      print({{"from", src},
             {"to", to},
             {"port", ports[i]},
             {"hex", base::HexEncode(base::ByteView(buf, size_t(n)))}});
      ++seen;
    }
  }
  for (auto& p : fds) close(p.fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: discoprobe scan|probe|wake|wol|listen [--option value]...\n");
    return 2;
  }
  std::string cmd = argv[1];
  Args a;
  for (int i = 2; i + 1 < argc; i += 2) a.emplace(argv[i], argv[i + 1]);
  if (cmd == "scan") return scan(a);
  if (cmd == "probe") return probe(a);
  if (cmd == "wake") return wake(a);
  if (cmd == "wol") return wol(a);
  if (cmd == "listen") return listen(a);
  std::fprintf(stderr, "discoprobe: unknown command %s\n", cmd.c_str());
  return 2;
}
