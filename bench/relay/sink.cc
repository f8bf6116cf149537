// relay-bench-sink: counts the datagrams that arrive and times the ones in
// the lab media format (send time inside, one clock for every namespace),
// read as the phone reads (network/timed_receive.h): at the read and at
// the kernel's arrival stamp. Ends after --seconds, or --idle seconds after
// the last datagram, and prints {"received":N,"latencySamples":N,
// "medianMicros":X,"p99Micros":Y,"arrivalMedianMicros":X,"arrivalP99Micros":Y}.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "network/timed_receive.h"
#include "tools/labsim/media_format.h"

namespace {

volatile sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

uint64_t monoNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// Nearest-rank percentile, turned from nanoseconds into microseconds; an empty vector gives 0.
// With five samples and q 0.5, k is 0.5 * 4 + 0.5 cut to 2, the third smallest. nth_element puts
// just that rank in place, cheaper than a full sort, and leaves v reordered.
double percentile(std::vector<int64_t>& v, double q) {
  if (v.empty()) return 0;
  size_t k = size_t(q * double(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + long(k), v.end());
  return double(v[k]) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen;
  double seconds = 30, idle = 1.5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--listen")
      listen = argv[i + 1];
    else if (a == "--seconds")
      seconds = std::atof(argv[i + 1]);
    else if (a == "--idle")
      idle = std::atof(argv[i + 1]);
  }
  auto colon = listen.rfind(':');
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (colon == std::string::npos ||
      inet_pton(AF_INET, listen.substr(0, colon).c_str(), &local.sin_addr) != 1) {
    std::fprintf(stderr, "usage: relay-bench-sink --listen IP:PORT [--seconds S] [--idle S]\n");
    return 2;
  }
  local.sin_port = htons(static_cast<uint16_t>(std::atoi(listen.c_str() + colon + 1)));
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int big = 16 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::perror("bind");
    return 1;
  }
  std::vector<int64_t> lat, arrival;
  unsigned long long received = 0;
  uint64_t start = monoNanos(), last = 0;
  tessaro::network::TimedReceiver rx(4096);
  while (!gStop) {
    uint64_t now = monoNanos();
    if (double(now - start) / 1e9 > seconds) break;
    if (last != 0 && double(now - last) / 1e9 > idle) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    for (;;) {
      int n = rx.receive(fd);
      if (n <= 0) break;
      last = uint64_t(rx.readNanos());
      for (int i = 0; i < n; ++i) {
        ++received;
        auto info = tessaro::labsim::InspectMediaPacket(rx.data(i), rx.length(i));
        if (!info || lat.size() >= 2000000) continue;
        lat.push_back(rx.readNanos() - int64_t(info->sendNanos));
        if (int64_t at = rx.arrivalNanos(i); at != 0) arrival.push_back(at - int64_t(info->sendNanos));
      }
    }
  }
  std::printf(
      "{\"received\":%llu,\"latencySamples\":%zu,\"medianMicros\":%.1f,\"p99Micros\":%.1f,"
      "\"arrivalMedianMicros\":%.1f,\"arrivalP99Micros\":%.1f}\n",
      received, lat.size(), percentile(lat, 0.5), percentile(lat, 0.99), percentile(arrival, 0.5),
      percentile(arrival, 0.99));
  return 0;
}
