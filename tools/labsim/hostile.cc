// labsim-hostile: a LAN host that lies, for lab tests of what the relay takes
// from its LAN. Each mode speaks its protocol exactly, with the contents an
// attacker or a broken device would choose:
//
//   console --from IP --count N --name TEXT [--port 9302]
//       one discovery responder per address IP, IP+1, ... (the addresses are
//       the host's own; the lab adds them), each answering every search
//       datagram with a "ready" PS5 reply carrying TEXT as its name
//   ssdp --location URL [--count N] [--port 1900]
//       answers every M-SEARCH (unicast or to 239.255.255.250) with N answers
//       whose locations are URL?n=1 .. URL?n=N
//   stall --listen IP:PORT
//       accepts TCP connections and never answers them
//   igd --listen IP:PORT --wan TEXT [--control URL]
//       an Internet Gateway Device: its description names one
//       WANIPConnection service (control URL /ctl unless given), which
//       answers GetExternalIPAddress with TEXT and accepts AddPortMapping
//   pmp --listen IP --wan TEXT [--lifetime N]
//       a NAT-PMP (RFC 6886) and PCP (RFC 6887) server on UDP 5351 that maps
//       every request, naming TEXT as its outside address ("::" for PCP's
//       all-zero address) and granting N seconds
//
// One thread, one poll loop; SIGINT or SIGTERM ends it. Events go to stdout,
// one line each, flushed: "labsim-hostile ready ..." once listening, then one
// line per request served. A test peer, never part of the product.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

volatile std::sig_atomic_t stopping = 0;
void onSignal(int) { stopping = 1; }

constexpr uint16_t kSSDPPort = 1900;
constexpr const char* kSSDPGroup = "239.255.255.250";
constexpr uint16_t kGatewayPort = 5351;
constexpr uint16_t kPS5DiscoveryPort = 9302;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "labsim-hostile: %s\n", why.c_str());
  std::exit(2);
}

std::map<std::string, std::string> options(int argc, char** argv, int from) {
  std::map<std::string, std::string> o;
  for (int i = from; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0 || i + 1 >= argc) die("bad argument " + a);
    o[a.substr(2)] = argv[++i];
  }
  return o;
}

std::string need(const std::map<std::string, std::string>& o, const std::string& k) {
  auto it = o.find(k);
  if (it == o.end()) die("--" + k + " is required");
  return it->second;
}

std::string get(const std::map<std::string, std::string>& o, const std::string& k, const std::string& def) {
  auto it = o.find(k);
  return it == o.end() ? def : it->second;
}

sockaddr_in addrOf(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) die("bad address " + ip);
  return a;
}

sockaddr_in hostPort(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) die("want IP:PORT, got " + text);
  return addrOf(text.substr(0, colon), uint16_t(std::atoi(text.c_str() + colon + 1)));
}

int bound(int type, const sockaddr_in& a) {
  int fd = socket(AF_INET, type, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
    die("bind: " + std::string(std::strerror(errno)));
  if (type == SOCK_STREAM && listen(fd, 512) != 0) die("listen");
  return fd;
}

std::string text(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

// Calls serve(fd) for every readable descriptor until a signal arrives.
template <typename F>
void loop(std::vector<int>& fds, F serve) {
  std::vector<pollfd> p;
  while (!stopping) {
    p.clear();
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    int n = poll(p.data(), p.size(), 200);
    if (n < 0 && errno != EINTR) die("poll");
    for (size_t i = 0; n > 0 && i < p.size(); ++i) {
      if (p[i].revents & POLLIN) serve(p[i].fd);
    }
  }
}

struct datagram {
  std::string data;
  sockaddr_in from{};
};

bool receive(int fd, datagram& d) {
  char buf[2048];
  socklen_t len = sizeof d.from;
  long n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&d.from), &len);
  if (n < 0) return false;
  d.data.assign(buf, size_t(n));
  return true;
}

void reply(int fd, const std::string& data, const sockaddr_in& to) {
  (void)sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

int runConsole(const std::map<std::string, std::string>& o) {
  in_addr first{};
  if (inet_pton(AF_INET, need(o, "from").c_str(), &first) != 1) die("bad --from");
  int count = std::atoi(need(o, "count").c_str());
  std::string name = need(o, "name");
  uint16_t port = uint16_t(std::atoi(get(o, "port", std::to_string(kPS5DiscoveryPort)).c_str()));
  std::vector<int> fds;
  std::map<int, int> index;
  for (int i = 0; i < count; ++i) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(ntohl(first.s_addr) + uint32_t(i));
    fds.push_back(bound(SOCK_DGRAM, a));
    index[fds.back()] = i;
  }
  say("labsim-hostile ready console count=" + std::to_string(count));
  long answered = 0;
  loop(fds, [&](int fd) {
    datagram d;
    if (!receive(fd, d) || d.data.rfind("SRCH * HTTP/1.1", 0) != 0) return;
    char id[13];
    std::snprintf(id, sizeof id, "F0%010X", unsigned(index[fd]));
    reply(fd,
          std::string("HTTP/1.1 200 Ok\nhost-id:") + id + "\nhost-type:PS5\nhost-name:" + name +
              "\nhost-request-port:997\ndevice-discovery-protocol-version:00030010\n",
          d.from);
    if (++answered % 100 == 1) say("console answered " + std::to_string(answered));
  });
  return 0;
}

int runSSDP(const std::map<std::string, std::string>& o) {
  std::string location = need(o, "location");
  int count = std::atoi(get(o, "count", "1").c_str());
  uint16_t port = uint16_t(std::atoi(get(o, "port", std::to_string(kSSDPPort)).c_str()));
  std::vector<int> fds{bound(SOCK_DGRAM, addrOf("0.0.0.0", port))};
  ip_mreq m{};
  inet_pton(AF_INET, kSSDPGroup, &m.imr_multiaddr);
  (void)setsockopt(fds[0], IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
  say("labsim-hostile ready ssdp port=" + std::to_string(port));
  loop(fds, [&](int fd) {
    datagram d;
    if (!receive(fd, d) || d.data.rfind("M-SEARCH * HTTP/1.1", 0) != 0) return;
    for (int i = 1; i <= count; ++i) {
      reply(fd,
            "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: "
            "urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nUSN: uuid:hostile-" +
                std::to_string(i) + "\r\nLOCATION: " + location + "?n=" + std::to_string(i) + "\r\n\r\n",
            d.from);
    }
    say("ssdp answered " + text(d.from) + " x" + std::to_string(count));
  });
  return 0;
}

int runStall(const std::map<std::string, std::string>& o) {
  std::vector<int> fds{bound(SOCK_STREAM, hostPort(need(o, "listen")))};
  std::vector<int> held;
  say("labsim-hostile ready stall " + need(o, "listen"));
  loop(fds, [&](int fd) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    int c = accept(fd, reinterpret_cast<sockaddr*>(&from), &len);
    if (c < 0) return;
    held.push_back(c);  // read nothing, answer nothing, close never
    say("stall accepted " + text(from));
  });
  for (int c : held) close(c);
  return 0;
}

std::string httpAnswer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

int runIGD(const std::map<std::string, std::string>& o) {
  std::string wan = need(o, "wan");
  std::string control = get(o, "control", "/ctl");
  std::vector<int> fds{bound(SOCK_STREAM, hostPort(need(o, "listen")))};
  say("labsim-hostile ready igd " + need(o, "listen"));
  loop(fds, [&](int fd) {
    int c = accept(fd, nullptr, nullptr);
    if (c < 0) return;
    // One request per connection; a short read loop until the body is in.
    std::string req;
    char buf[4096];
    pollfd p{c, POLLIN, 0};
    while (poll(&p, 1, 2000) > 0) {
      long n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, size_t(n));
      auto end = req.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      auto cl = req.find("Content-Length:");
      if (cl == std::string::npos) cl = req.find("content-length:");
      size_t want = cl == std::string::npos ? 0 : size_t(std::atoi(req.c_str() + cl + 15));
      if (req.size() >= end + 4 + want) break;
    }
    std::string answer;
    if (req.rfind("GET ", 0) == 0) {
      answer = httpAnswer(200,
                          "<?xml version=\"1.0\"?><root><device><friendlyName>Hostile\x1b[2J Gateway\a"
                          "</friendlyName><serviceList><service><serviceType>"
                          "urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><controlURL>" +
                              control + "</controlURL></service></serviceList></device></root>");
      say("igd description");
    } else if (req.find("#GetExternalIPAddress") != std::string::npos) {
      answer = httpAnswer(200, "<s:Envelope><s:Body><u:R><NewExternalIPAddress>" + wan +
                                   "</NewExternalIPAddress></u:R></s:Body></s:Envelope>");
      say("igd GetExternalIPAddress");
    } else if (req.find("#AddPortMapping") != std::string::npos) {
      answer = httpAnswer(200, "<s:Envelope><s:Body><u:AddPortMappingResponse/></s:Body></s:Envelope>");
      say("igd AddPortMapping");
    } else {
      answer = httpAnswer(500,
                          "<s:Envelope><s:Body><s:Fault><detail><UPnPError><errorCode>401</errorCode>"
                          "</UPnPError></detail></s:Fault></s:Body></s:Envelope>");
      say("igd other");
    }
    // The lying device does not care whether its answer arrived.
    if (write(c, answer.data(), answer.size()) < 0) {
    }
    close(c);
  });
  return 0;
}

void put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = char(uint8_t(v >> (24 - 8 * i)));
}

int runPMP(const std::map<std::string, std::string>& o) {
  std::string wan = need(o, "wan");
  uint32_t lifetime = uint32_t(std::strtoul(get(o, "lifetime", "3600").c_str(), nullptr, 10));
  uint8_t v4[4] = {0, 0, 0, 0};
  bool allZero = wan == "::";
  if (!allZero && inet_pton(AF_INET, wan.c_str(), v4) != 1) die("bad --wan");
  std::vector<int> fds{bound(SOCK_DGRAM, addrOf(need(o, "listen"), kGatewayPort))};
  say("labsim-hostile ready pmp " + need(o, "listen"));
  loop(fds, [&](int fd) {
    datagram d;
    if (!receive(fd, d) || d.data.size() < 2) return;
    const auto& q = d.data;
    if (q[0] == 0 && q[1] == 0) {  // NAT-PMP public address
      std::string a(12, '\0');
      a[1] = char(0x80);
      put32(a, 4, 1000);
      for (int i = 0; i < 4; ++i) a[8 + size_t(i)] = char(v4[i]);
      reply(fd, a, d.from);
      say("pmp address");
    } else if (q[0] == 0 && q[1] == 1 && q.size() >= 12) {  // NAT-PMP UDP mapping
      std::string a(16, '\0');
      a[1] = char(0x81);
      put32(a, 4, 1000);
      a[8] = q[4];
      a[9] = q[5];
      a[10] = q[4];
      a[11] = q[5];
      put32(a, 12, lifetime);
      reply(fd, a, d.from);
      say("pmp map");
    } else if (q[0] == 2 && q[1] == 1 && q.size() >= 60) {  // PCP MAP
      std::string a = q.substr(0, 60);
      a[1] = char(0x81);
      a[2] = 0;
      a[3] = 0;
      put32(a, 4, lifetime);
      put32(a, 8, 1000);
      for (size_t i = 12; i < 24; ++i) a[i] = 0;
      a[42] = q[40];
      a[43] = q[41];
      for (size_t i = 44; i < 60; ++i) a[i] = 0;
      if (!allZero) {
        a[54] = char(0xff);
        a[55] = char(0xff);
        for (int i = 0; i < 4; ++i) a[56 + size_t(i)] = char(v4[i]);
      }
      reply(fd, a, d.from);
      say("pcp map");
    }
  });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: labsim-hostile console|ssdp|stall|igd|pmp [--option value]...");
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::signal(SIGPIPE, SIG_IGN);
  std::string mode = argv[1];
  auto o = options(argc, argv, 2);
  if (mode == "console") return runConsole(o);
  if (mode == "ssdp") return runSSDP(o);
  if (mode == "stall") return runStall(o);
  if (mode == "igd") return runIGD(o);
  if (mode == "pmp") return runPMP(o);
  die("unknown mode " + mode);
}
