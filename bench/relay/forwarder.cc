// relay-bench-forwarder: the smallest possible UDP forwarder, one recv and
// one sendto per datagram, no crypto and no batching. It is the floor the
// relay's downlink is measured against on the same path. With --start it
// first sends one datagram there (the lab media source streams to whoever
// speaks to it). Prints {"forwarded":N,"cpuSeconds":S} when it ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

bool parseAddr(const std::string& text, sockaddr_in& out) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  out = {};
  out.sin_family = AF_INET;
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &out.sin_addr) != 1) return false;
  out.sin_port = htons(static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1)));
  return true;
}

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen, to, start;
  double seconds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--listen") listen = argv[i + 1];
    else if (a == "--to") to = argv[i + 1];
    else if (a == "--start") start = argv[i + 1];
    else if (a == "--seconds") seconds = std::atof(argv[i + 1]);
  }
  sockaddr_in local{}, dst{}, src{};
  if (!parseAddr(listen, local) || !parseAddr(to, dst) || (!start.empty() && !parseAddr(start, src))) {
    std::fprintf(stderr, "usage: relay-bench-forwarder --listen IP:PORT --to IP:PORT [--start IP:PORT] [--seconds S]\n");
    return 2;
  }
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int big = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::perror("bind");
    return 1;
  }
  if (!start.empty()) {
    const char hello[] = "UL\0\0\0\0 start";
    sendto(fd, hello, sizeof hello, 0, reinterpret_cast<sockaddr*>(&src), sizeof src);
  }
  double cpu0 = cpuSeconds();
  timespec t0{};
  clock_gettime(CLOCK_MONOTONIC, &t0);
  unsigned long long forwarded = 0;
  char buf[4096];
  while (!gStop) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (double(now.tv_sec - t0.tv_sec) > seconds) break;
      continue;
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) continue;
    if (sendto(fd, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) >= 0) ++forwarded;
  }
  std::printf("{\"forwarded\":%llu,\"cpuSeconds\":%.4f}\n", forwarded, cpuSeconds() - cpu0);
  return 0;
}
