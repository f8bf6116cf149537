// labsim-console: a stand-in PlayStation console for lab tests. It answers the
// discovery search datagram with the console's reply (620 in standby, 200 when
// ready), turns ready a set time after a wake-up datagram that carries the
// right registration credential, and echoes whatever arrives on its TCP port.
// It deliberately parses requests with its own code rather than the product's,
// so a fault in the product's message builders shows up as a refused request.
//
// One thread, one poll loop; SIGINT or SIGTERM ends it. Events are printed on
// stdout, one line each, flushed, for the lab scripts to wait on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Answers discovery and wake-up datagrams over UDP and echoes TCP bytes, all from one poll loop.
// main turns the arguments into Options, installs the signal handlers, then calls open before run,
// since run polls the sockets that open creates. A datagram is split by requestLines and
// requestHeaders and judged in onDatagram, which replies or sets readyAt_. The loop later turns
// that deadline into o_.ready, the flag that decides which reply later searches get.
constexpr uint16_t kPS5DiscoveryPort = 9302;
constexpr uint16_t kPS4DiscoveryPort = 987;
constexpr uint16_t kDefaultTCPPort = 9295;
constexpr const char* kPS5Version = "00030010";
constexpr const char* kPS4Version = "00020020";
constexpr size_t kDatagramBuffer = 4096;
constexpr size_t kEchoBuffer = 16384;
constexpr int kListenBacklog = 16;

// A handler may interrupt the program at any point, so it does no more than set this flag, and the
// poll loop tests it once per pass.
volatile sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

struct Options {
  std::string bind = "0.0.0.0";
  std::string kind = "ps5";
  std::string name = "PS5-Lab";
  std::string hostID = "F8461C9A0B2D";
  std::string hostType;  // from the kind when empty
  std::string appName;
  std::string credential;  // hexadecimal, as the user types it; empty accepts none
  bool ready = false;
  double readyDelay = 2.0;
  // Negative means not given, which leaves 0 free as a real request for a port chosen by the
  // kernel.
  int udpPort = -1;  // from the kind when negative
  int tcpPort = kDefaultTCPPort;
};

void usage() {
  std::fprintf(stderr,
               "usage: labsim-console [--bind ADDR] [--kind ps5|ps4] [--name NAME] [--host-id ID]\n"
               "         [--host-type TYPE] [--app-name NAME] [--credential HEX] [--state standby|ready]\n"
               "         [--ready-delay SECONDS] [--udp-port N] [--tcp-port N (0: none)]\n");
}

// Returns nothing on any bad input, and main then prints the usage text. Defaults that depend on
// the kind are filled in after the loop, so the order of the options does not matter.
std::optional<Options> parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Every option takes a value, so a last argument standing alone is refused before its name is
    // looked at.
    if (i + 1 >= argc) return std::nullopt;
    std::string v = argv[++i];
    if (a == "--bind")
      o.bind = v;
    else if (a == "--kind")
      o.kind = v;
    else if (a == "--name")
      o.name = v;
    else if (a == "--host-id")
      o.hostID = v;
    else if (a == "--host-type")
      o.hostType = v;
    else if (a == "--app-name")
      o.appName = v;
    else if (a == "--credential")
      o.credential = v;
    else if (a == "--state") {
      if (v != "standby" && v != "ready") return std::nullopt;
      o.ready = v == "ready";
    } else if (a == "--ready-delay")
      o.readyDelay = std::atof(v.c_str());
    else if (a == "--udp-port")
      o.udpPort = std::atoi(v.c_str());
    else if (a == "--tcp-port")
      o.tcpPort = std::atoi(v.c_str());
    else
      return std::nullopt;
  }
  if (o.kind != "ps5" && o.kind != "ps4") return std::nullopt;
  if (o.hostType.empty()) o.hostType = o.kind == "ps4" ? "PS4" : "PS5";
  if (o.udpPort < 0) o.udpPort = o.kind == "ps4" ? kPS4DiscoveryPort : kPS5DiscoveryPort;
  return o;
}

// Lines of a request, split at LF, with a trailing CR and anything after a
// zero byte dropped.
std::vector<std::string> requestLines(std::string_view data) {
  // Cutting at the first zero byte comes before the splitting, so a datagram that starts with one
  // yields no lines at all.
  if (size_t nul = data.find('\0'); nul != std::string_view::npos) data = data.substr(0, nul);
  std::vector<std::string> lines;
  size_t start = 0;
  // A final LF adds no empty line: for "a\r\nb\n" the lines are "a" and "b", and start then equals
  // the size. A blank line in the middle is kept as an empty string.
  while (start < data.size()) {
    size_t end = data.find('\n', start);
    if (end == std::string_view::npos) end = data.size();
    std::string line(data.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::map<std::string, std::string> requestHeaders(const std::vector<std::string>& lines) {
  std::map<std::string, std::string> h;
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    h[lines[i].substr(0, colon)] = lines[i].substr(colon + 1);
  }
  return h;
}

// The credential the console expects, as the decimal text a wake-up carries.
std::optional<std::string> expectedCredential(const std::string& hex) {
  // Sixteen hexadecimal digits fill 64 bits, so strtoull below cannot overflow. The character
  // check also keeps out signs, spaces and a 0x prefix, which strtoull would accept.
  if (hex.empty() || hex.size() > 16 ||
      hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return std::nullopt;
  }
  // Going through a number drops leading zeros and case: "000A" and "a" both become "10".
  return std::to_string(std::strtoull(hex.c_str(), nullptr, 16));
}

std::string peerText(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Holds the sockets and the standby or ready state. Everything runs on the caller's thread, so no
// member needs a lock.
class Console {
 public:
  // want_ is computed from o_, not from the moved-from parameter, and this relies on o_ being
  // declared before want_.
  explicit Console(Options o) : o_(std::move(o)), want_(expectedCredential(o_.credential)) {}

  bool open() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (inet_pton(AF_INET, o_.bind.c_str(), &addr.sin_addr) != 1) {
      std::fprintf(stderr, "labsim-console: bad bind address %s\n", o_.bind.c_str());
      return false;
    }
    udp_ = bound(SOCK_DGRAM, addr, o_.udpPort);
    if (udp_ < 0) return false;
    // Port 0 means no TCP service here, and tcp_ then stays at -1, which run and the start line
    // both test.
    if (o_.tcpPort > 0) {
      tcp_ = bound(SOCK_STREAM, addr, o_.tcpPort);
      if (tcp_ < 0 || listen(tcp_, kListenBacklog) != 0) {
        std::perror("labsim-console: listen");
        return false;
      }
    }
    // Printed once the sockets are bound, so a script that waits for this line can send at once.
    // The ports come from the kernel, which shows the real number when UDP port 0 was asked for.
    say("labsim-console ready udp=" + o_.bind + ":" + std::to_string(localPort(udp_)) +
        " tcp=" + (tcp_ >= 0 ? o_.bind + ":" + std::to_string(localPort(tcp_)) : std::string("none")) +
        " kind=" + o_.kind + " state=" + state());
    return true;
  }

  void run() {
    std::vector<char> buf(kEchoBuffer);
    while (!gStop) {
      // Rebuilt on each pass because clients_ changes. The order is fixed: UDP first, then the
      // listener if there is one, then the clients.
      std::vector<pollfd> fds;
      fds.push_back({udp_, POLLIN, 0});
      if (tcp_ >= 0) fds.push_back({tcp_, POLLIN, 0});
      for (int c : clients_) fds.push_back({c, POLLIN, 0});
      // Without a pending wake-up poll waits for as long as it takes; otherwise it waits until the
      // deadline at most.
      int timeout = -1;
      if (readyAt_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*readyAt_ - Clock::now()).count();
        timeout = int(std::max<int64_t>(0, left));
      }
      int n = poll(fds.data(), fds.size(), timeout);
      // An interrupted poll is no error: it falls through to the deadline check and then back to
      // the loop condition, where gStop is seen.
      if (n < 0 && errno != EINTR) {
        std::perror("labsim-console: poll");
        return;
      }
      // Done before the datagrams are read, so a search that arrives together with the deadline is
      // already answered as ready.
      if (readyAt_ && Clock::now() >= *readyAt_) {
        readyAt_.reset();
        o_.ready = true;
        say("state ready");
      }
      if (n <= 0) continue;
      if (fds[0].revents & POLLIN) onDatagram();
      // Index of the first client in fds: 1 without a listener, 2 with one.
      size_t first = 1;
      if (tcp_ >= 0) {
        if (fds[1].revents & POLLIN) {
          int c = accept(tcp_, nullptr, nullptr);
          // The new client is not in fds yet, so it is first polled on the next pass.
          if (c >= 0) clients_.push_back(c);
        }
        first = 2;
      }
      for (size_t i = first; i < fds.size(); ++i) {
        // Hang-ups and errors are read too, because the failing or empty read is what leads to the
        // close below.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t got = read(fds[i].fd, buf.data(), buf.size());
        if (got <= 0 || !writeAll(fds[i].fd, buf.data(), size_t(got))) {
          close(fds[i].fd);
          // Erasing here does not disturb the loop, which walks fds and not clients_.
          clients_.erase(std::find(clients_.begin(), clients_.end(), fds[i].fd));
        }
      }
    }
  }

 private:
  // The address is taken by value, so setting the port leaves the caller's copy unchanged for its
  // next socket. The reuse option has to be set before bind to have an effect on it.
  static int bound(int type, sockaddr_in addr, int port) {
    int fd = socket(AF_INET, type, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    addr.sin_port = htons(uint16_t(port));
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("labsim-console: bind");
      if (fd >= 0) close(fd);
      return -1;
    }
    return fd;
  }

  static int localPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  // write may take fewer bytes than asked, so the rest is sent again from where it stopped.
  static bool writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = write(fd, p, n);
      if (w <= 0) return false;
      p += w;
      n -= size_t(w);
    }
    return true;
  }

  std::string state() const { return o_.ready ? "ready" : "standby"; }

  std::string reply() const {
    std::string r = o_.ready ? "HTTP/1.1 200 Ok\n" : "HTTP/1.1 620 Server Standby\n";
    r += "host-id:" + o_.hostID + "\n";
    r += "host-type:" + o_.hostType + "\n";
    r += "host-name:" + o_.name + "\n";
    r += "host-request-port:997\n";
    r += std::string("device-discovery-protocol-version:") + (o_.kind == "ps4" ? kPS4Version : kPS5Version) +
         "\n";
    // The application name is given in the ready state alone, and only if one was set.
    if (o_.ready && !o_.appName.empty()) r += "running-app-name:" + o_.appName + "\n";
    return r;
  }

  void onDatagram() {
    char buf[kDatagramBuffer];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t got = recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (got <= 0) return;
    std::vector<std::string> lines = requestLines(std::string_view(buf, size_t(got)));
    if (lines.empty()) return;
    auto headers = requestHeaders(lines);
    std::string version = o_.kind == "ps4" ? kPS4Version : kPS5Version;
    if (lines[0] == "SRCH * HTTP/1.1") {
      // operator[] makes an empty entry for a missing header, so a search without a version is
      // refused like one with a wrong version.
      if (headers["device-discovery-protocol-version"] != version) {
        say("search refused from " + peerText(from) + ": protocol version");
        return;
      }
      std::string r = reply();
      sendto(udp_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      say("search from " + peerText(from) + " answered " + state());
    } else if (lines[0] == "WAKEUP * HTTP/1.1") {
      // want_ is tested before it is read; without a usable credential each wake-up is refused.
      // All the other fields must match exactly too.
      bool ok = want_ && headers["user-credential"] == *want_ &&
                headers["device-discovery-protocol-version"] == version && headers["client-type"] == "vr" &&
                headers["auth-type"] == "R" && headers["model"] == "w" && headers["app-type"] == "r";
      if (!ok) {
        say("wake refused from " + peerText(from));
        return;
      }
      say("wake accepted from " + peerText(from));
      // A repeated wake-up does not restart the delay: with 2 seconds, one at 0 s and another at 1
      // s still give ready at 2 s.
      if (!o_.ready && !readyAt_) {
        readyAt_ = Clock::now() +
                   std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.readyDelay));
      }
    } else {
      say("unknown datagram from " + peerText(from));
    }
  }

  Options o_;
  std::optional<std::string> want_;
  int udp_ = -1;
  int tcp_ = -1;
  std::vector<int> clients_;
  // Set only while an accepted wake-up waits for its delay to pass.
  std::optional<Clock::time_point> readyAt_;
};

}  // namespace

int main(int argc, char** argv) {
  auto opts = parseArgs(argc, argv);
  if (!opts) {
    usage();
    // Exit status 2 means bad arguments, and 1 means that a socket could not be opened.
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Writing to a client that has gone then fails with an error, which drops that client, where the
  // signal would end the process.
  signal(SIGPIPE, SIG_IGN);
  Console console(std::move(*opts));
  if (!console.open()) return 1;
  console.run();
  return 0;
}
