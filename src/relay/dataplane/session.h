// Internal records of the data plane: one sessionState per admitted phone,
// and the bridges a session opens into the LAN. Fields are guarded as their
// comments say: "mu" is the data plane's mutex (DataPlane::mu_), "dlMu" the
// session's downlink mutex (always taken after mu), atomics need no lock.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/wake_queue.h"
#include "platform/realtime.h"
#include "protocol/fec.h"
#include "protocol/fec_rs.h"
#include "protocol/reliable.h"
#include "protocol/seal.h"
#include "relay/dataplane/downlink_types.h"
#include "relay/dataplane/resource_limits.h"
#include "relay/udp_socket.h"

namespace tessaro::relay {

inline constexpr uint64_t kServerNonceStart = (uint64_t{1} << 63) + 1;

// One TCP stream from the phone to a LAN host. The data the phone sends
// waits in writeQ until the writer task hands it to the connection; the
// queue is bounded per stream and, through a budget shared by every stream
// of the relay, in total, so a host that stops reading cannot grow it.
struct tcpBridge {
  // What became of data given to write().
  enum class writeResult { queued, closed, overLimit };

  tcpBridge(uint16_t id, std::shared_ptr<ByteBudget> budget, size_t streamLimit)
      : streamID(id), writeBudget(std::move(budget)), queueLimit(streamLimit) {}
  ~tcpBridge();

  // Queues client data for the LAN connection: nothing is queued once the
  // stream is closed, or when the data would pass the stream's or the
  // relay's bound (the caller then ends the stream and tells the phone).
  writeResult write(base::ByteView data);
  // Closes once; with byPeer the close came from the phone's side (or from the
  // session's teardown), so no close notice goes back. Data still queued is
  // not written.
  void closeWithPeerFlag(bool byPeer);
  // The phone's own close: like closeWithPeerFlag(true), but what the phone
  // sent before it is still written to the host before the connection ends.
  void closeAfterFlush();
  // The session's end or a newer stream with the same ID: closes as by the
  // peer and also ends a flush under way.
  void abort();
  bool isClosed();
  bool isClosedByPeer();
  // Installs the dialled connection unless the stream closed meanwhile, with
  // the cancellations that wake its reader and writer where shutting the
  // connection down does not (either may be empty).
  bool attach(int fd, base::CancelFunc wakeReader = nullptr, base::CancelFunc wakeWriter = nullptr);
  int connFd();
  // Empties the queue, giving its bytes back; returns how many were dropped.
  size_t dropQueue();
  // The writer's next chunk; nullopt when the writer is to end. flushing
  // tells that the stream is closed and the chunk is part of the final flush.
  std::optional<base::Bytes> nextChunk(bool& flushing);

  const uint16_t streamID;
  const std::shared_ptr<ByteBudget> writeBudget;  // may be empty: no total
  const size_t queueLimit = SIZE_MAX;
  std::mutex closeMu;
  std::condition_variable writeCond;
  int conn = -1;                            // closeMu; the descriptor is released with the bridge
  base::CancelFunc wakeReader, wakeWriter;  // closeMu
  bool closed = false;
  bool closedByPeer = false;
  bool flushOnClose = false;  // closeMu
  std::deque<base::Bytes> writeQ;
  size_t queuedBytes = 0;  // closeMu
  // The place this stream holds among the relay's open streams.
  std::unique_ptr<OpenQuota::Slot> slot;
};

// One UDP tunnel from the phone to a LAN host.
struct udpBridge {
  uint16_t channelID = 0;
  // The place this tunnel holds among the relay's open tunnels.
  std::unique_ptr<OpenQuota::Slot> slot;
  relaySocketPtr sock;
  UDPAddr target;
  base::CancelFunc cancel;
  std::atomic<bool> closed{false};

  void close();
};

struct sessionState {
  // The pacer's and the downlink's deadlines need fine timers while a
  // session lives.
  platform::FineTimerHold fineTimers;
  uint64_t id = 0;
  std::array<uint8_t, 16> clientNonce{};
  std::array<uint8_t, 16> serverNonce{};
  base::Bytes sessionKey;
  protocol::AEADPtr sessionAEAD;
  std::string clientName;
  std::atomic<uint16_t> capabilities{0};
  base::MonoTime connectedAt{};
  base::WallTime connectedAtWall{};
  protocol::ReplayWindow replay;  // mu
  protocol::ReliableChannel reliable;

  std::mutex dlMu;
  bool dlClosed = false;                         // dlMu
  uint64_t streamGen = 0;                        // dlMu
  MediaRingBuffer mediaRing{kNackLookupMaxAge};  // dlMu
  // Console media is read straight into these slots; the pacer, the ring and
  // the downlink pass then share them (thread-safe, no lock needed).
  PacketPool mediaPool;
  std::unique_ptr<DownlinkPacer> pacer;     // dlMu
  protocol::FECConfig desiredFEC{};         // dlMu
  protocol::RSFECConfig desiredRSFEC{};     // dlMu
  AdaptiveFECController fecController;      // dlMu
  bool hasSeenVideo = false;                // dlMu
  protocol::UplinkDedupWindow uplinkDedup;  // mu

  base::WakeQueue downlinkWakeCh;
  // Set by the first producer that finds the downlink task possibly asleep
  // (and then writes the eventfd); cleared by the task before its last look
  // at the pacer. Producers that find it set skip the eventfd write.
  std::atomic<bool> downlinkWakePending{false};
  // Owns the downlink task's pass state (encoders, sender, timer): held by
  // whichever thread runs a pass. Taken before dlMu, never inside another lock.
  std::mutex passMu;
  std::function<bool()> inlinePass;  // passMu; set while the downlink task runs
  base::ContextPtr downlinkStop;
  base::CancelFunc downlinkStopCancel;
  std::atomic<uint64_t> nextNonce{kServerNonceStart};

  // Written with mu and dlMu both held; read under either.
  relaySocketPtr replySock;
  UDPAddr clientAddr;

  base::MonoTime lastHeard{};  // mu
  bool hasSessData = false;    // mu

  // The console media forward (mu).
  relaySocketPtr ps5Sock;
  base::CancelFunc ps5Cancel;
  UDPAddr ps5Target;
  std::atomic<int> streamMode{0};

  std::map<uint16_t, std::shared_ptr<tcpBridge>> tcpBridges;  // mu
  std::map<uint16_t, std::shared_ptr<udpBridge>> udpBridges;  // mu

  std::atomic<uint64_t> packets{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> nacks{0};
  std::atomic<uint64_t> fecPackets{0};
  std::atomic<uint64_t> fecRecovered{0};
  std::atomic<uint64_t> uplinkDedupDropped{0};

  // The relay's next nonce counter for this session: counts up from 2^63 + 1
  // and keeps bit 63 set, restarting at 2^63 + 1 rather than reaching 2^63.
  uint64_t nextServerNonce();
  // Stops the downlink, the console forward and every bridge; mu held.
  void closeResources();
  // Ok when the session's wake-up queues and downlink stop signal have their
  // descriptors; a session without them could never be served or ended.
  base::Status descriptorStatus() const {
    if (auto st = downlinkWakeCh.InitStatus(); !st) return st;
    if (auto st = reliable.AckNotifyStatus(); !st) return st;
    if (!downlinkStop) return base::Err("no downlink stop signal");
    return downlinkStop->InitStatus();
  }
  // Runs the downlink task's passes on the calling thread when that task is
  // idle; false when it is busy, not running, or must look again itself (the
  // caller then wakes it). Call with no lock held.
  bool runDownlinkInline() {
    std::unique_lock<std::mutex> own(passMu, std::try_to_lock);
    return own.owns_lock() && inlinePass && inlinePass();
  }
  void wakeDownlink() {
    if (!downlinkWakePending.exchange(true, std::memory_order_acq_rel)) downlinkWakeCh.Signal();
  }
};

// "<name>，共转发 <n> 包，NACK 补包 <n> 次" and the optional FEC and de-duplication parts.
std::string sessionSummary(const sessionState& s);

}  // namespace tessaro::relay
