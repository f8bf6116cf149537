// labsim-media: a stand-in console media source for lab tests and benchmarks.
// Every address that sends it a datagram (the relay's console forward socket,
// once the phone's first uplink media passes through) gets a media stream of
// its own: video frames of 60 per second with valid video headers and a
// keyframe of 48 or more source units every second, audio packets every
// 10 ms and small control packets every 100 ms, at the configured bit rate
// for the configured time. --pps sends plain video units at a fixed packet
// rate instead (benchmarks), and --target starts one stream without waiting.
//
// It counts the uplink it receives per peer (datagrams, unique "UL" counters,
// bytes) and writes those counts and what it sent as JSON to --record when it
// ends (SIGINT/SIGTERM, or after the last stream with --exit-after-streams).
// Events go to stdout one line each, flushed, for the lab scripts to wait on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "media_format.h"

namespace {

using tessaro::labsim::BuildMediaPacket;
using tessaro::labsim::kMediaAudio;
using tessaro::labsim::kMediaControl;
using tessaro::labsim::kMediaHeaderSize;
using tessaro::labsim::kMediaVideo;

// Sends paced media packets to each peer and counts what comes back. main receives on one UDP
// socket, and a datagram from a new address makes a Peer and starts a thread that runs a Stream
// over the same socket. Each Stream wakes every millisecond, queues packets and flushes what its
// byte budget allows. The sender thread updates the peer's atomic counts, while main alone updates
// the uplink counts. All threads are joined before the record is written, which makes its numbers
// final.
constexpr size_t kDatagramBuffer = 4096;
constexpr size_t kAudioSize = 200;
constexpr size_t kControlSize = 16;
constexpr int kAudioEveryMs = 10;
constexpr int kControlEveryMs = 100;
constexpr int kKeyframeMinUnits = 48;
constexpr int kRawUnitsPerFrame = 64;
constexpr int kBurstMs = 5;
// Most packets handed to the kernel in one call; it also sets the size of the arrays in send.
constexpr unsigned kBatch = 64;
// Share of the configured rate the frames are sized for, so the sender's
// bucket drains the keyframe bursts.
constexpr double kFrameBudgetShare = 0.95;

std::atomic<bool> gStop{false};
void onSignal(int) { gStop = true; }

struct Options {
  std::string listen = "0.0.0.0:9296";
  double rateKbps = 20000;
  double seconds = 10;
  size_t payload = 1200;
  int fps = 60;
  int keyframeEvery = 60;
  double pps = 0;  // raw mode when above 0
  std::string target;
  std::string record;
  int maxPeers = 64;
  int exitAfterStreams = 0;
};

// The monotonic clock is used so that setting the system time cannot shorten or lengthen a stream.
uint64_t monoNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

bool parseAddr(const std::string& text, sockaddr_in& out) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  out = {};
  out.sin_family = AF_INET;
  std::string host = text.substr(0, colon);
  if (host.empty()) host = "0.0.0.0";
  if (inet_pton(AF_INET, host.c_str(), &out.sin_addr) != 1) return false;
  long port = std::strtol(text.c_str() + colon + 1, nullptr, 10);
  if (port < 0 || port > 65535) return false;
  out.sin_port = htons(static_cast<uint16_t>(port));
  return true;
}

std::string addrText(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The uplink fields belong to the main thread. The atomics are written by the sender thread and
// may be read while it runs.
struct Peer {
  sockaddr_in addr{};
  uint64_t uplinkDatagrams = 0;
  uint64_t uplinkBytes = 0;
  // A set, so a counter that arrives twice counts once as unique but twice in uplinkDatagrams.
  std::set<uint32_t> uplinkCounters;
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> sentBytes{0};
  std::atomic<bool> done{false};
  std::thread sender;
};

// A packet still waiting to be sent. Its counter and time are added when it is built in send, so
// time spent in the queue does not make them stale.
struct packetSpec {
  uint8_t kind;
  uint16_t frame;
  uint32_t unit, units;
  size_t size;
};

// Lives on one sender thread, so its queues and counters need no lock. The options and the peer
// are held by reference and must outlive it.
class Stream {
 public:
  Stream(const Options& o, int fd, Peer& p) : o_(o), fd_(fd), peer_(p) {}

  void run() {
    const uint64_t start = monoNanos();
    const uint64_t end = start + uint64_t(o_.seconds * 1e9);
    // Bytes per tick: 20000 kbit/s gives 2500 bytes per millisecond.
    const double bytesPerMs = o_.rateKbps * 1000.0 / 8.0 / 1000.0;
    computeUnits();
    double tokens = 0, rawCredit = 0;
    uint64_t tick = 0;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (!gStop && monoNanos() < end) {
      // Counts ticks, not elapsed time. After a delay the missed ticks run one after another, so
      // no audio, control or frame slot is skipped.
      uint64_t ms = tick++;
      if (o_.pps > 0) {
        // Carries the fraction over: at 2500 packets per second each tick adds 2.5, so the ticks
        // send 2 and 3 packets in turn.
        rawCredit += o_.pps / 1000.0;
        while (rawCredit >= 1) {
          queueVideoUnit(rawFrame_, rawUnit_, kRawUnitsPerFrame);
          if (++rawUnit_ == kRawUnitsPerFrame) {
            rawUnit_ = 0;
            ++rawFrame_;
          }
          rawCredit -= 1;
        }
        // A budget this large never holds anything back, because the packet rate is already set by
        // rawCredit.
        flush(1e18);
      } else {
        if (ms % kControlEveryMs == 0) urgent_.push_back({kMediaControl, 0, 0, 0, kControlSize});
        if (ms % kAudioEveryMs == 0) urgent_.push_back({kMediaAudio, 0, 0, 0, kAudioSize});
        // True when the frame number due at this tick differs from that of the tick before. At 60
        // frames per second that is at 0, 17, 34 and 50 ms, which averages out to the exact rate.
        // Tick 0 compares with a value that cannot occur, so the first frame starts at once.
        if (ms * uint64_t(o_.fps) / 1000 != (ms == 0 ? ~0ull : (ms - 1) * uint64_t(o_.fps) / 1000)) {
          bool key = frame_ % uint32_t(o_.keyframeEvery) == 0;
          int units = key ? keyUnits_ : normalUnits_;
          // The whole frame is queued in one tick, and the byte budget spreads its units over the
          // following ticks.
          for (int u = 0; u < units; ++u)
            video_.push_back({kMediaVideo, uint16_t(frame_), uint32_t(u), uint32_t(units), o_.payload});
          ++frame_;
        }
        // Unused budget is kept for 5 ms at most, 12500 bytes at 20000 kbit/s, which limits the
        // burst after a quiet spell.
        tokens = std::min(tokens + bytesPerMs, bytesPerMs * kBurstMs);
        flush(tokens);
        tokens = remaining_;
      }
      // The deadline moves by exactly 1 ms and does not depend on when the thread woke up, so
      // small delays do not add up. A deadline already past returns from the sleep at once.
      next.tv_nsec += 1000000;
      if (next.tv_nsec >= 1000000000) {
        next.tv_nsec -= 1000000000;
        ++next.tv_sec;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
  }

 private:
  // Sizes the frames so that a keyframe and the normal frames around it fit the rate together.
  // With the defaults there are about 1979 units per second: the first guess is 32 per frame, a
  // keyframe gets 64, and (1979 - 64) / 59 gives 32 again.
  void computeUnits() {
    double unitsPerSec = o_.rateKbps * 1000.0 / 8.0 * kFrameBudgetShare / double(o_.payload);
    double keyPerSec = double(o_.fps) / double(std::max(1, o_.keyframeEvery));
    int normal = std::max(1, int(unitsPerSec / o_.fps));
    keyUnits_ = std::max(kKeyframeMinUnits, 2 * normal);
    // When every frame is a keyframe, fps minus keyPerSec is 0, and the lower limit of 1 prevents
    // a division by zero.
    normal = std::max(1, int((unitsPerSec - keyPerSec * keyUnits_) / std::max(1.0, o_.fps - keyPerSec)));
    normalUnits_ = normal;
    // Taken again from the final normal size, but never below 48: at 5000 kbit/s a normal frame
    // has 7 units, and the keyframe keeps 48.
    keyUnits_ = std::max(kKeyframeMinUnits, 2 * normal);
  }

  void queueVideoUnit(uint32_t frame, uint32_t unit, uint32_t units) {
    video_.push_back({kMediaVideo, uint16_t(frame), unit, units, o_.payload});
  }

  // Sends every urgent packet and as much video as `budget` bytes allow.
  void flush(double budget) {
    std::vector<packetSpec> batch;
    for (auto& p : urgent_) batch.push_back(p);
    urgent_.clear();
    // Urgent packets go out even if they cost more than the budget; they then leave less or
    // nothing for video in this tick.
    for (auto& p : batch) budget -= double(p.size);
    while (!video_.empty() && budget >= double(video_.front().size)) {
      budget -= double(video_.front().size);
      batch.push_back(video_.front());
      video_.pop_front();
    }
    // An overdraft is cut to zero and not carried into the next tick. run takes this value as its
    // new token count.
    remaining_ = std::max(budget, 0.0);
    // Cuts the batch into groups: 150 packets are sent as 64, 64 and 22.
    for (size_t i = 0; i < batch.size(); i += kBatch) send(batch, i, std::min(batch.size(), i + kBatch));
  }

  void send(const std::vector<packetSpec>& batch, size_t from, size_t to) {
    size_t n = to - from;
    // One fixed slot per packet. The vector grows on the first call only, and it must not be
    // resized again before sendmmsg, since iov points into it.
    bufs_.resize(kBatch * kDatagramBuffer);
    mmsghdr msgs[kBatch] = {};
    iovec iov[kBatch] = {};
    uint64_t now = monoNanos();
    for (size_t i = 0; i < n; ++i) {
      const packetSpec& p = batch[from + i];
      uint8_t* b = bufs_.data() + i * kDatagramBuffer;
      // Raises the size to what the header needs and limits it to one slot, so building a packet
      // cannot run into the next one.
      size_t size = std::min(std::max(p.size, p.kind == kMediaControl ? kControlSize : kMediaHeaderSize),
                             kDatagramBuffer);
      if (p.kind == kMediaControl) {
        std::memset(b, 0, size);
        b[1] = 'L';
        b[2] = 'S';
        // The low 16 bits of the counter, high byte first: 258 is written as 1 and 2.
        b[3] = static_cast<uint8_t>(counter_ >> 8);
        b[4] = static_cast<uint8_t>(counter_);
        ++counter_;
      } else {
        BuildMediaPacket(b, size, p.kind, p.frame, p.unit, p.units, counter_++, now);
      }
      iov[i] = {b, size};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &peer_.addr;
      msgs[i].msg_hdr.msg_namelen = sizeof peer_.addr;
    }
    size_t done = 0;
    // sendmmsg may accept only the first part of the group, so the loop goes on from the first
    // packet not yet taken.
    while (done < n) {
      int r = sendmmsg(fd_, msgs + done, unsigned(n - done), 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == ENOBUFS) {
          // Counted as not sent; the link is full.
          ++done;
          continue;
        }
        // Other errors give up the rest of this group; the stream itself goes on with the next
        // one.
        return;
      }
      for (int k = 0; k < r; ++k) {
        peer_.sent.fetch_add(1, std::memory_order_relaxed);
        peer_.sentBytes.fetch_add(iov[done + size_t(k)].iov_len, std::memory_order_relaxed);
      }
      done += size_t(r);
    }
  }

  const Options& o_;
  int fd_;
  Peer& peer_;
  std::deque<packetSpec> urgent_;
  std::deque<packetSpec> video_;
  std::vector<uint8_t> bufs_;
  double remaining_ = 0;
  uint32_t frame_ = 0;
  // One sequence for all kinds of packet. It advances when a packet is built, so one that is not
  // sent leaves a gap in the numbers.
  uint32_t counter_ = 0;
  uint32_t rawFrame_ = 0, rawUnit_ = 0;
  int normalUnits_ = 1, keyUnits_ = kKeyframeMinUnits;
};

void usage() {
  std::fprintf(
      stderr,
      "usage: labsim-media [--listen ADDR] [--rate-kbps N] [--seconds S] [--payload BYTES] [--fps N]\n"
      "                    [--keyframe-every FRAMES] [--pps N] [--target ADDR] [--record FILE]\n"
      "                    [--max-peers N] [--exit-after-streams N]\n");
}

// Must run after the senders are joined, so that the totals and the per-peer numbers agree.
void writeRecord(const Options& o, std::map<std::string, std::unique_ptr<Peer>>& peers) {
  if (o.record.empty()) return;
  std::string tmp = o.record + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return;
  uint64_t uplink = 0, sent = 0;
  std::string list;
  for (auto& [name, p] : peers) {
    uplink += p->uplinkDatagrams;
    sent += p->sent;
    if (!list.empty()) list += ",";
    list += "{\"peer\":\"" + name + "\",\"uplinkDatagrams\":" + std::to_string(p->uplinkDatagrams) +
            ",\"uplinkUnique\":" + std::to_string(p->uplinkCounters.size()) +
            ",\"uplinkBytes\":" + std::to_string(p->uplinkBytes) +
            ",\"sent\":" + std::to_string(p->sent.load()) +
            ",\"sentBytes\":" + std::to_string(p->sentBytes.load()) + "}";
  }
  std::fprintf(f, "{\"peers\":[%s],\"uplinkDatagrams\":%llu,\"sent\":%llu}\n", list.c_str(),
               static_cast<unsigned long long>(uplink), static_cast<unsigned long long>(sent));
  std::fclose(f);
  // The record is written under another name and then renamed, so a script waiting for the file
  // does not find it half written.
  std::rename(tmp.c_str(), o.record.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the value after the option and moves i past it, or ends the program with status 2 if
    // there is none.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--listen")
      o.listen = next();
    else if (a == "--rate-kbps")
      o.rateKbps = std::atof(next().c_str());
    else if (a == "--seconds")
      o.seconds = std::atof(next().c_str());
    else if (a == "--payload")
      o.payload = size_t(std::atol(next().c_str()));
    else if (a == "--fps")
      o.fps = std::max(1, std::atoi(next().c_str()));
    else if (a == "--keyframe-every")
      o.keyframeEvery = std::max(1, std::atoi(next().c_str()));
    else if (a == "--pps")
      o.pps = std::atof(next().c_str());
    else if (a == "--target")
      o.target = next();
    else if (a == "--record")
      o.record = next();
    else if (a == "--max-peers")
      o.maxPeers = std::atoi(next().c_str());
    else if (a == "--exit-after-streams")
      o.exitAfterStreams = std::atoi(next().c_str());
    else {
      usage();
      return 2;
    }
  }
  // The lower limit leaves room for the header and the upper one is the slot size in send. A
  // negative argument turns into a huge size_t and ends at the upper limit.
  o.payload = std::clamp<size_t>(o.payload, kMediaHeaderSize, kDatagramBuffer);
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  signal(SIGPIPE, SIG_IGN);

  sockaddr_in local{};
  if (!parseAddr(o.listen, local)) {
    std::fprintf(stderr, "labsim-media: bad --listen %s\n", o.listen.c_str());
    return 2;
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Asks for 8 MiB in each direction to absorb bursts; the kernel may grant less.
  int big = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::fprintf(stderr, "labsim-media: bind %s: %s\n", o.listen.c_str(), std::strerror(errno));
    return 1;
  }
  say("listening " + o.listen);

  std::mutex mu;
  std::map<std::string, std::unique_ptr<Peer>> peers;
  int finished = 0;
  // Call it only for an address that has no entry: replacing a peer whose thread is still joinable
  // would end the program.
  auto startStream = [&](const sockaddr_in& to) -> Peer* {
    auto p = std::make_unique<Peer>();
    p->addr = to;
    Peer* raw = p.get();
    std::string name = addrText(to);
    peers[name] = std::move(p);
    say("stream start " + name);
    // The raw pointer stays valid because entries are not removed while main runs and the Peer
    // itself does not move with the map. The name is copied, as the local one is gone when this
    // function returns.
    raw->sender = std::thread([&o, fd, raw, name] {
      Stream(o, fd, *raw).run();
      raw->done = true;
      say("stream end " + name + " sent=" + std::to_string(raw->sent.load()) +
          " bytes=" + std::to_string(raw->sentBytes.load()));
    });
    return raw;
  };
  if (!o.target.empty()) {
    sockaddr_in to{};
    if (!parseAddr(o.target, to)) {
      std::fprintf(stderr, "labsim-media: bad --target %s\n", o.target.c_str());
      return 2;
    }
    std::lock_guard<std::mutex> lock(mu);
    // The target becomes an ordinary peer, so datagrams from that address count towards it and do
    // not start a second stream.
    startStream(to);
  }

  std::vector<uint8_t> buf(kDatagramBuffer);
  while (!gStop) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms limit lets the loop notice gStop and finished streams even when nothing arrives.
    int r = poll(&p, 1, 100);
    {
      std::lock_guard<std::mutex> lock(mu);
      for (auto& [name, peer] : peers) {
        // After the join the thread is no longer joinable, so each stream adds to finished once.
        // Senders do not take mu, so joining with it held cannot deadlock.
        if (peer->done && peer->sender.joinable()) {
          peer->sender.join();
          ++finished;
        }
      }
      if (o.exitAfterStreams > 0 && finished >= o.exitAfterStreams) break;
    }
    if (r <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    std::lock_guard<std::mutex> lock(mu);
    std::string name = addrText(from);
    auto it = peers.find(name);
    Peer* peer = it == peers.end() ? nullptr : it->second.get();
    if (peer == nullptr) {
      // Peers whose stream has ended still count towards the limit, and datagrams from further
      // addresses are then dropped uncounted.
      if (int(peers.size()) >= o.maxPeers) continue;
      peer = startStream(from);
    }
    ++peer->uplinkDatagrams;
    peer->uplinkBytes += size_t(n);
    // The counter is in bytes 2 to 5, high byte first, so 0, 0, 1, 2 is 258. Other datagrams count
    // in the totals only.
    if (n >= 6 && buf[0] == 'U' && buf[1] == 'L') {
      peer->uplinkCounters.insert((uint32_t(buf[2]) << 24) | (uint32_t(buf[3]) << 16) |
                                  (uint32_t(buf[4]) << 8) | uint32_t(buf[5]));
    }
  }
  // Needed when the loop ended because enough streams had finished: the remaining senders stop
  // early, and the joins below do not wait out their full time.
  gStop = true;
  std::lock_guard<std::mutex> lock(mu);
  for (auto& [name, peer] : peers) {
    if (peer->sender.joinable()) peer->sender.join();
  }
  writeRecord(o, peers);
  say("stopped");
  // Closed last, because the senders use this socket until they are joined.
  close(fd);
  return 0;
}
