// labsim-echo: TCP and UDP echo services standing in for LAN services in lab
// tests. Each TCP connection gets its bytes back until it closes its side;
// each UDP datagram is returned to its sender. Events go to stdout one line
// each, flushed; on SIGINT/SIGTERM a summary line and, with --record, a JSON
// file of the counts are written.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Echoes TCP and UDP traffic and counts it. main polls the listener and the UDP socket, answers
// datagrams itself, and gives each accepted connection a thread of its own running echoConnection.
// The threads share the atomic counters and gStop with main. Once gStop is set, main joins the
// threads before it reads the counters for the summary.
constexpr size_t kTCPBuffer = 65536;
constexpr size_t kUDPBuffer = 65536;
constexpr int kBacklog = 16;

std::atomic<bool> gStop{false};
void onSignal(int) { gStop = true; }

std::atomic<uint64_t> tcpConnections{0}, tcpBytes{0}, udpDatagrams{0}, udpBytes{0};

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

bool parseAddr(const std::string& text, sockaddr_in& out) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  out = {};
  out.sin_family = AF_INET;
  std::string host = text.substr(0, colon);
  if (host.empty()) host = "0.0.0.0";
  if (inet_pton(AF_INET, host.c_str(), &out.sin_addr) != 1) return false;
  out.sin_port = htons(static_cast<uint16_t>(std::strtol(text.c_str() + colon + 1, nullptr, 10)));
  return true;
}

// Returns a bound socket that the caller must close, or -1. The type decides whether listen
// follows, since a datagram socket is ready after bind.
int listenOn(int type, const std::string& addr) {
  sockaddr_in sa{};
  if (!parseAddr(addr, sa)) return -1;
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  if (type == SOCK_STREAM && listen(fd, kBacklog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    // send may take part of the buffer or be interrupted, so the loop goes on until all n bytes
    // are handed over.
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Owns fd and closes it on every way out of the loop.
void echoConnection(int fd) {
  std::vector<uint8_t> buf(kTCPBuffer);
  uint64_t total = 0;
  while (!gStop) {
    pollfd p{fd, POLLIN, 0};
    // The 200 ms limit lets an idle connection notice gStop; without it, the join in main could
    // wait for a silent peer.
    if (poll(&p, 1, 200) <= 0) continue;
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer has closed its side, and a negative count is an error; both end the
    // echo.
    if (n <= 0) break;
    if (!writeAll(fd, buf.data(), size_t(n))) break;
    total += uint64_t(n);
    // Added per chunk to the count shared by all connections, while total is for this one's
    // closing line.
    tcpBytes += uint64_t(n);
  }
  close(fd);
  say("tcp close bytes=" + std::to_string(total));
}

void usage() { std::fprintf(stderr, "usage: labsim-echo [--tcp ADDR] [--udp ADDR] [--record FILE]\n"); }

}  // namespace

int main(int argc, char** argv) {
  std::string tcpAddr, udpAddr, record;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage(), 2;
    if (a == "--tcp")
      tcpAddr = argv[++i];
    else if (a == "--udp")
      udpAddr = argv[++i];
    else if (a == "--record")
      record = argv[++i];
    else
      return usage(), 2;
  }
  if (tcpAddr.empty() && udpAddr.empty()) return usage(), 2;
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  signal(SIGPIPE, SIG_IGN);
  int tfd = -1, ufd = -1;
  // The socket is opened only if its address was given; otherwise the descriptor stays at -1.
  if (!tcpAddr.empty() && (tfd = listenOn(SOCK_STREAM, tcpAddr)) < 0) {
    std::fprintf(stderr, "labsim-echo: cannot listen on tcp %s: %s\n", tcpAddr.c_str(), std::strerror(errno));
    return 1;
  }
  if (!udpAddr.empty() && (ufd = listenOn(SOCK_DGRAM, udpAddr)) < 0) {
    std::fprintf(stderr, "labsim-echo: cannot bind udp %s: %s\n", udpAddr.c_str(), std::strerror(errno));
    return 1;
  }
  say("listening tcp=" + tcpAddr + " udp=" + udpAddr);
  std::vector<std::thread> conns;
  std::vector<uint8_t> buf(kUDPBuffer);
  while (!gStop) {
    // poll skips entries with a negative descriptor, so a service that is not in use needs no
    // special case here.
    pollfd fds[2] = {{tfd, POLLIN, 0}, {ufd, POLLIN, 0}};
    if (poll(fds, 2, 200) <= 0) continue;
    if (tfd >= 0 && (fds[0].revents & POLLIN)) {
      int c = accept4(tfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        ++tcpConnections;
        say("tcp accept");
        conns.emplace_back(echoConnection, c);
      }
    }
    if (ufd >= 0 && (fds[1].revents & POLLIN)) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      // A socket reported as readable may still have nothing to deliver, for example after a
      // failed checksum; MSG_DONTWAIT keeps that from blocking the loop.
      ssize_t n =
          recvfrom(ufd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      // An empty datagram has n equal to 0 and is counted and returned like the others.
      if (n >= 0) {
        ++udpDatagrams;
        udpBytes += uint64_t(n);
        sendto(ufd, buf.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }
  // Joining first makes the counters final, so the summary includes the last bytes of each
  // connection.
  for (auto& t : conns) t.join();
  std::string summary = "{\"tcpConnections\":" + std::to_string(tcpConnections.load()) +
                        ",\"tcpBytes\":" + std::to_string(tcpBytes.load()) +
                        ",\"udpDatagrams\":" + std::to_string(udpDatagrams.load()) +
                        ",\"udpBytes\":" + std::to_string(udpBytes.load()) + "}";
  say("summary " + summary);
  if (!record.empty()) {
    if (FILE* f = std::fopen(record.c_str(), "w")) {
      std::fprintf(f, "%s\n", summary.c_str());
      std::fclose(f);
    }
  }
  if (tfd >= 0) close(tfd);
  if (ufd >= 0) close(ufd);
  return 0;
}
