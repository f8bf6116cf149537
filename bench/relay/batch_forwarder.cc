// relay-bench-batch-forwarder: the ceiling beside relay-bench-forwarder's
// floor. It takes up to 64 datagrams with one recvmmsg and sends them with one
// sendmsg per run of equal sizes as UDP GSO (UDP_SEGMENT), the datagrams
// gathered straight from the receive buffers; no crypto. Where the kernel
// refuses GSO it sends one datagram per sendmsg from then on. Same options and output
// as relay-bench-forwarder: {"forwarded":N,"cpuSeconds":S,"syscalls":C}.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef UDP_SEGMENT
// For libc headers that lack the name; the number is the Linux kernel's own for this socket
// option.
#define UDP_SEGMENT 103
#endif

namespace {

// Also the longest possible run, so outIov needs no more entries than this.
constexpr int kBatch = 64;
constexpr size_t kSlot = 2048;
// Keeps a gathered message below the 65,507 bytes that one UDP datagram over IPv4 can carry. With
// 1,200-byte datagrams a run stops at 54 (64,800 bytes), since a 55th would make 66,000.
constexpr size_t kMaxGSOBytes = 65000;

volatile sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

// Takes a numeric IPv4 address only, with no name lookup. Text without a colon fails, so an option
// left empty is caught here.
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
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Counts recvmmsg and sendmsg calls, failed ones included; poll is not counted.
unsigned long long gSyscalls = 0;
bool gGSO = true;

enum class sent { ok, lost, gsoRefused };

// Sends `count` gathered datagrams as one GSO message (a plain one for one).
sent sendRun(int fd, iovec* iov, int count, size_t segment, sockaddr_in& dst) {
  msghdr h{};
  h.msg_name = &dst;
  h.msg_namelen = sizeof dst;
  h.msg_iov = iov;
  h.msg_iovlen = static_cast<size_t>(count);
  // Aligned because a cmsghdr is written into it. It must outlive the sendmsg call below, as the
  // header only points to it.
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(uint16_t))] = {};
  if (count > 1) {
    h.msg_control = ctl;
    h.msg_controllen = sizeof ctl;
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t seg = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
  }
  ++gSyscalls;
  if (sendmsg(fd, &h, 0) >= 0) return sent::ok;
  // A single datagram is never reported as gsoRefused, so the caller's retry cannot loop.
  return count > 1 && (errno == EINVAL || errno == EIO) ? sent::gsoRefused : sent::lost;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen, to, start;
  double seconds = 10;
  // Options are read in pairs; an unknown one is skipped along with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--listen")
      listen = argv[i + 1];
    else if (a == "--to")
      to = argv[i + 1];
    else if (a == "--start")
      start = argv[i + 1];
    else if (a == "--seconds")
      seconds = std::atof(argv[i + 1]);
  }
  sockaddr_in local{}, dst{}, src{};
  if (!parseAddr(listen, local) || !parseAddr(to, dst) || (!start.empty() && !parseAddr(start, src))) {
    std::fprintf(
        stderr,
        "usage: relay-bench-batch-forwarder --listen IP:PORT --to IP:PORT [--start IP:PORT] [--seconds S]\n");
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
  // Sent from the bound socket, so the receiver sees the listen address as its source.
  if (!start.empty()) {
    const char hello[] = "UL\0\0\0\0 start";
    sendto(fd, hello, sizeof hello, 0, reinterpret_cast<sockaddr*>(&src), sizeof src);
  }
  // Static, to keep these 128 KiB off the stack.
  static char buf[kBatch][kSlot];
  mmsghdr in[kBatch];
  iovec inIov[kBatch];
  iovec outIov[kBatch];
  double cpu0 = cpuSeconds();
  timespec t0{};
  clock_gettime(CLOCK_MONOTONIC, &t0);
  unsigned long long forwarded = 0;
  while (!gStop) {
    pollfd p{fd, POLLIN, 0};
    // The timeout lets a quiet loop notice gStop. The time limit is checked only when poll brings
    // no datagram, so steady traffic carries the run past it.
    if (poll(&p, 1, 100) <= 0) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (double(now.tv_sec - t0.tv_sec) > seconds) break;
      continue;
    }
    for (int i = 0; i < kBatch; ++i) {
      inIov[i] = {buf[i], kSlot};
      // recvmmsg writes its results into these headers, so they are set up afresh for each batch.
      in[i] = {};
      in[i].msg_hdr.msg_iov = &inIov[i];
      in[i].msg_hdr.msg_iovlen = 1;
    }
    ++gSyscalls;
    int n = recvmmsg(fd, in, kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) continue;
    int i = 0;
    while (i < n) {
      size_t seg = in[i].msg_len;
      size_t total = seg;
      int j = i + 1;
      // The kernel cuts the message every seg bytes, so only the last datagram may be shorter.
      // Lengths 1200, 1200, 700, 1200 give a run of three, then a run of one. An empty datagram
      // always goes alone.
      while (gGSO && j < n && in[j].msg_len <= seg && in[j].msg_len > 0 &&
             total + in[j].msg_len <= kMaxGSOBytes) {
        total += in[j].msg_len;
        ++j;
        if (in[j - 1].msg_len < seg) break;
      }
      for (int k = i; k < j; ++k) outIov[k - i] = {buf[k], in[k].msg_len};
      sent r = sendRun(fd, outIov, j - i, seg, dst);
      if (r == sent::gsoRefused) {
        gGSO = false;
        continue;  // the same run again, one datagram at a time
      }
      // A lost run is dropped without a retry and left out of the count.
      if (r == sent::ok) forwarded += static_cast<unsigned long long>(j - i);
      i = j;
    }
  }
  std::printf("{\"forwarded\":%llu,\"cpuSeconds\":%.4f,\"syscalls\":%llu}\n", forwarded, cpuSeconds() - cpu0,
              gSyscalls);
  return 0;
}
