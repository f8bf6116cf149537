// The per-session downlink task: turns what waits in the session's pacer into
// sealed datagrams towards the phone, numbers media into the ring for NACK
// answers, feeds the FEC encoder and queues its parity back into the pacer,
// and keeps one wake-up deadline so paced packets leave when the token
// bucket allows.
//
// The path of one media payload, and who owns its buffer when:
// - The console pump task reads up to 32 datagrams with one recvmmsg, each
//   straight into a slot of the session's PacketPool (the one write of the
//   payload); while the stream is due it polls its socket instead of
//   sleeping (relay/read_spin.h), so a burst seldom waits for a thread
//   wake-up. It owns the slot until it enqueues the packet into the pacer
//   under dlMu. When something is due it runs the pass below itself if this
//   task is idle (passMu is free); otherwise, or when the pass needs an
//   earlier timer, it wakes this task (the eventfd is written only when this
//   task may be asleep: downlinkWakePending).
// - A pass runs on whichever thread holds passMu (this task on its timer and
//   wake-ups, or the pump). It dequeues under dlMu and stores a second
//   handle to the same slot in the media ring; the pass keeps its own
//   handle, so a ring reset by a reopened forward (under dlMu) cannot pull
//   the bytes from under it.
// - Outside dlMu it writes sequence and flags into the slot's headroom and
//   seals header and payload into the pass's DatagramSender buffer (the one
//   copy), feeds FEC from the slot, and hands the pass's datagrams to the
//   kernel with one sendmmsg, as GSO runs where they allow it. The pass's
//   handles go when the pass ends; the ring's when the payload is older than
//   the NACK age or its slot is reused; the slot then returns to the pool.
// - A NACK (read task) takes a third handle from the ring under dlMu and
//   queues it as a retransmission; a pass seals it like any media.
// Parity and other packets that come as plain bytes are sealed from those.
// Only the holder of passMu writes a slot's headroom and uses the FEC
// encoders, the sender and the timer; lock order passMu → mu → dlMu, and
// passMu is never taken with another lock held.
#include "base/wake_fd.h"
#include "network/batch_io.h"
#include "protocol/fec.h"
#include "protocol/fec_rs.h"
#include "protocol/packets.h"
#include "relay/dataplane/data_plane.h"
#include "relay/dataplane/session.h"
#include "relay/host_services.h"
#include "relay/wire.h"

namespace tessaro::relay {

namespace {

constexpr int kMaxPacketsPerPass = 128;
// Datagrams one sendmmsg carries, and the room for each: the longest
// console datagram the pump keeps, sealed, with a little to spare.
constexpr int kSendBatch = 64;
constexpr size_t kMaxSealedDatagram = 4096 + 64;
constexpr auto kMinTimerDelay = std::chrono::milliseconds(1);

struct downlinkWorkItem {
  DownlinkClass kind = DownlinkControl;
  PacketBuffer buffer;  // media and retransmissions
  base::Bytes payload;  // parity
  uint16_t seq = 0;
  bool isRSFEC = false;
};

// The loop's single wake-up deadline. Re-armed only when an earlier deadline
// is needed, so a stream of wake tokens does not churn it.
struct wakeTimer {
  bool armed = false;
  base::MonoTime deadline{};

  void schedule(const PacerWake& w, base::MonoTime t) {
    if (!w.Pending) {
      armed = false;
      return;
    }
    base::Duration delay = std::max<base::Duration>(w.Delay, kMinTimerDelay);
    base::MonoTime next = t + delay;
    if (armed && deadline <= next && deadline > base::MonoNow()) return;
    armed = true;
    deadline = next;
  }
};

}  // namespace

void DataPlane::sessionDownlinkLoop(base::ContextPtr stop, std::shared_ptr<sessionState> s) {
  relayThreadPin pin(!options_.disableSideEffects, "relay-downlink");
  protocol::FECEncoder xorEncoder;
  protocol::RSFECEncoder rsEncoder;
  uint64_t genSeen = 0;
  std::vector<QueuedPacket> batch;
  batch.reserve(kMaxPacketsPerPass);
  std::vector<downlinkWorkItem> items;
  items.reserve(kMaxPacketsPerPass);
  std::vector<QueuedPacket> parity;
  network::DatagramSender sender(kSendBatch, kMaxSealedDatagram);
  auto flushTo = [&](const relaySocketPtr& sock, const UDPAddr& to) {
    if (sock && !sock->isClosed() && to.valid()) {
      sender.flush(sock->fd());
    } else {
      sender.clear();
    }
  };
  wakeTimer timer;

  base::sys::PollEntry fds[3] = {{s->downlinkWakeCh.Fd(), base::kPollIn, 0},
                                 {stop->Done(), base::kPollIn, 0},
                                 {s->downlinkStop->Done(), base::kPollIn, 0}};
  std::string pollError;

  enum class passResult { again, wait, end };
  auto runPass = [&]() -> passResult {
    base::MonoTime t = base::MonoNow();
    uint64_t gen;
    uint16_t caps;
    protocol::RSFECConfig rsCfg;
    protocol::FECConfig xorCfg;
    relaySocketPtr sock;
    UDPAddr addr;
    bool hasSeenVideo;
    PacerWake wake;
    {
      std::lock_guard<std::mutex> dl(s->dlMu);
      if (s->dlClosed || !s->pacer) return passResult::end;
      gen = s->streamGen;
      caps = s->capabilities;
      rsCfg = s->desiredRSFEC;
      xorCfg = s->desiredFEC;
      sock = s->replySock;
      addr = s->clientAddr;
      batch.clear();
      s->pacer->DequeueDueInto(batch, t, kMaxPacketsPerPass);
      items.clear();
      for (auto& p : batch) {
        downlinkWorkItem item;
        item.kind = p.Kind;
        if (p.Kind == DownlinkParity) {
          item.isRSFEC = p.IsRSFEC;
          item.payload = std::move(p.Payload);
        } else {
          item.buffer = p.Buffer ? std::move(p.Buffer) : PacketBuffer::Copy(p.Payload);
          if (p.Kind == DownlinkRetransmit) {
            item.seq = p.RetransmitSeq;
          } else {
            if (p.Kind == DownlinkVideo) s->hasSeenVideo = true;
            // The ring shares the buffer; the item's own handle keeps it
            // alive if a reopened forward empties the ring meanwhile.
            item.seq = s->mediaRing.Store(item.buffer, t);
          }
        }
        items.push_back(std::move(item));
      }
      hasSeenVideo = s->hasSeenVideo;
      wake = s->pacer->NextWakeDelay(t);
    }
    if (items.empty()) {
      timer.schedule(wake, t);
      return passResult::wait;
    }
    if (gen != genSeen) {
      xorEncoder.Reset();
      rsEncoder.Reset();
      genSeen = gen;
    }
    const bool useRS = (caps & protocol::CapRSFEC) != 0;
    const bool useXOR = !useRS && (caps & protocol::CapXORFEC) != 0;
    if (useRS) {
      rsEncoder.Configure(rsCfg);
    } else if (useXOR) {
      xorEncoder.Configure(xorCfg);
    }
    parity.clear();
    const UDPAddr to = addr;
    auto room = [&]() -> std::span<uint8_t> {
      uint8_t* p = sender.next();
      if (p == nullptr) {
        flushTo(sock, to);
        p = sender.next();
      }
      return {p, kMaxSealedDatagram};
    };
    for (auto& item : items) {
      if (item.kind == DownlinkRetransmit) {
        auto n = sealMediaTo(room(), s->id, s->nextServerNonce(), item.seq, protocol::MediaFlagRetransmit,
                             item.buffer, *s->sessionAEAD);
        if (!n) continue;
        sender.commit(*n, to.sa(), to.len);
        s->nacks.fetch_add(1, std::memory_order_relaxed);
        nackRetransmits_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      if (item.kind == DownlinkParity) {
        uint8_t type = item.isRSFEC ? protocol::TypeRSFECParity : protocol::TypeFECParity;
        auto n = protocol::SealWithAEADTo(room(), type, s->id, s->nextServerNonce(), item.payload,
                                          s->sessionAEAD.get());
        if (!n) continue;
        sender.commit(*n, to.sa(), to.len);
        s->fecPackets.fetch_add(1, std::memory_order_relaxed);
        fecPacketsSent_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      auto n = sealMediaTo(room(), s->id, s->nextServerNonce(), item.seq, 0, item.buffer, *s->sessionAEAD);
      if (n) {
        sender.commit(*n, to.sa(), to.len);
        size_t len = item.buffer.size();
        s->packets.fetch_add(1, std::memory_order_relaxed);
        s->bytes.fetch_add(len, std::memory_order_relaxed);
        packetsForwarded_.fetch_add(1, std::memory_order_relaxed);
        bytesForwarded_.fetch_add(len, std::memory_order_relaxed);
        rateWindowBytes_.fetch_add(len, std::memory_order_relaxed);
      }
      if (!hasSeenVideo) continue;
      base::ByteView payload = item.buffer.view();
      if (useRS) {
        for (auto& frame : rsEncoder.Ingest(item.seq, payload)) {
          QueuedPacket qp;
          qp.Payload = frame.Encode();
          qp.Kind = DownlinkParity;
          qp.EnqueuedAt = t;
          qp.IsRSFEC = true;
          parity.push_back(std::move(qp));
        }
      } else if (useXOR) {
        if (auto frame = xorEncoder.Ingest(item.seq, payload)) {
          QueuedPacket qp;
          qp.Payload = frame->Encode();
          qp.Kind = DownlinkParity;
          qp.EnqueuedAt = t;
          qp.IsRSFEC = false;
          parity.push_back(std::move(qp));
        }
      }
    }
    flushTo(sock, to);
    // The pass's handles go now, so the ring alone decides how long a
    // payload stays.
    items.clear();
    if (!parity.empty()) {
      base::MonoTime t2 = base::MonoNow();
      std::lock_guard<std::mutex> dl(s->dlMu);
      // Parity of an outdated generation protects packets the phone will
      // never connect with it: drop it.
      if (!s->dlClosed && s->streamGen == gen && s->pacer) {
        for (auto& qp : parity) s->pacer->Enqueue(std::move(qp), t2);
        wake = s->pacer->NextWakeDelay(t2);
        t = t2;
      }
    }
    if (!wake.Pending || wake.Delay > base::Duration::zero()) {
      timer.schedule(wake, t);
      return passResult::wait;
    }
    return passResult::again;
  };

  // The console pump runs passes itself when it finds this task idle, which
  // spares a thread hand-off per burst; passMu makes the pass state single
  // owner. It reports whether this task must look again: when the pass
  // ended the loop's work or needs an earlier wake-up than the one armed.
  {
    std::lock_guard<std::mutex> own(s->passMu);
    s->inlinePass = [&]() -> bool {
      const bool wasArmed = timer.armed;
      const base::MonoTime wasDeadline = timer.deadline;
      passResult res;
      do {
        res = runPass();
      } while (res == passResult::again);
      if (res == passResult::end) return false;
      return !timer.armed || (wasArmed && timer.deadline >= wasDeadline);
    };
  }
  struct inlineOff {
    sessionState& s;
    ~inlineOff() {
      std::lock_guard<std::mutex> own(s.passMu);
      s.inlinePass = nullptr;
    }
  } off{*s};

  for (;;) {
    std::chrono::nanoseconds timeout(-1);
    {
      std::lock_guard<std::mutex> own(s->passMu);
      if (timer.armed) {
        auto left = timer.deadline - base::MonoNow();
        if (left < base::Duration::zero()) left = base::Duration::zero();
        timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
      }
    }
    for (auto& f : fds) f.revents = 0;
    int r = base::sys::PollFdsFor(fds, 3, timeout, &pollError);
    if (r < 0) return;
    if (stop->IsDone() || s->downlinkStop->IsDone()) return;
    if (fds[0].revents != 0) s->downlinkWakeCh.TryTake();
    std::lock_guard<std::mutex> own(s->passMu);
    if (timer.armed && base::MonoNow() >= timer.deadline) timer.armed = false;
    passResult res;
    do {
      res = runPass();
    } while (res == passResult::again);
    if (res == passResult::end) return;
    // About to sleep: from here on producers write the eventfd again. One
    // more look catches what a producer queued while it skipped the write.
    s->downlinkWakePending.store(false, std::memory_order_seq_cst);
    do {
      res = runPass();
    } while (res == passResult::again);
    if (res == passResult::end) return;
  }
}

}  // namespace tessaro::relay
