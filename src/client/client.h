// Client is a peer's session with a base station's relay, as the phone app and
// the away client speak it: one UDP socket, the handshake sealed with the
// pairing secret, the session key, the peer's end of the reliable channel,
// and the routing of everything the relay sends (control replies, TCP stream
// and UDP tunnel traffic, media and parity to an attached MediaSink).
//
// A Client owns two threads: a receive loop that opens and dispatches every
// datagram, and a ticker that retransmits reliable frames, sends batched
// acknowledgements and lets the media receiver send NACKs and link feedback.
// Every public method is thread-safe; blocking calls take a time-out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/wake_queue.h"
#include "network/udp.h"
#include "profile/pairing.h"
#include "protocol/crypto.h"
#include "protocol/packets.h"
#include "protocol/reliable.h"
#include "protocol/seal.h"

namespace tessaro::client {

// Receives the console media and parity of a session and says which NACKs and
// link feedback are due; called on the client's receive and ticker threads.
class MediaSink {
 public:
  virtual ~MediaSink() = default;
  // arrivalNanos: the kernel's arrival stamp (monotonic), 0 when unknown.
  virtual void OnMedia(uint16_t seq, uint8_t flags, base::ByteView payload, base::MonoTime now,
                       int64_t arrivalNanos) = 0;
  // rs: a Reed-Solomon parity datagram, else XOR.
  virtual void OnParity(bool rs, base::ByteView frame, base::MonoTime now) = 0;
  virtual void Tick(base::MonoTime now, uint16_t rttMillis, std::vector<base::Bytes>& nacks,
                    std::optional<base::Bytes>& feedback) = 0;
};

// What the phone offers unless told otherwise: both FEC kinds and the
// relay's uptime in ping replies. Pacing is left to the caller's choice.
inline constexpr uint16_t kDefaultCapabilities =
    protocol::CapXORFEC | protocol::CapRSFEC | protocol::CapPingUptime;
inline constexpr auto kDefaultReplyTimeout = std::chrono::milliseconds(3000);
// The phone's own flow-control window for what it sends on the channel; the
// relay drops frames more than 64 ahead of what it has delivered.
inline constexpr size_t kUplinkReliableWindow = 40;

struct ClientOptions {
  std::string Name = "tessaro-phone";
  uint16_t Capabilities = kDefaultCapabilities;
  uint16_t ProposedSize = protocol::MaxAgreedDatagramSize;
  // Local address of the phone's socket ("0.0.0.0:0" when empty).
  std::string BindAddress;
  // Zero acknowledges every reliable frame at once; otherwise the newest
  // acknowledgement goes out at most once per this interval.
  base::Duration AckInterval{0};
};

struct ProbeResult {
  base::Json Status;  // the relay's Status record
  int64_t RoundTripMicros = 0;
};

struct HelloResult {
  uint64_t SessionID = 0;
  base::Bytes ServerNonce;
  uint16_t AgreedSize = 0;
  uint16_t Capabilities = 0;  // the agreed set
  base::Json Status;
};

struct PingResult {
  base::Bytes Reply;
  int64_t RoundTripMicros = 0;
  std::optional<uint32_t> RelayUptimeMillis;  // present for a 16-byte reply to a 12-byte-plus ping
};

// Control messages on channel 0 that a peer asks and the relay answers.
inline constexpr uint8_t kControlConsoleList = 1;
inline constexpr uint8_t kControlConsoleListReply = 2;
inline constexpr uint8_t kControlWake = 3;
inline constexpr uint8_t kControlWakeReply = 4;

// Counters of what arrived, for the report.
struct ClientCounters {
  uint64_t datagramsReceived = 0;
  uint64_t undecryptable = 0;   // failed the header check or the tag
  uint64_t replayRejected = 0;  // a session packet the phone's window refused
  uint64_t reliableFrames = 0;
  uint64_t reliableAcksSent = 0;
  uint64_t maxRelayInFlight = 0;  // the relay's unacknowledged frames as the phone saw them
  uint64_t tunnelDatagrams = 0;
};

class Client {
 public:
  // Opens the socket and starts both threads; no datagram is sent yet.
  static base::Result<std::unique_ptr<Client>> New(const profile::PairingPayload& link,
                                                   const network::UDPAddr& relay, ClientOptions opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The relay address of a pairing link: the first endpoint (in link order)
  // that answers a probe within `perEndpoint`.
  static base::Result<network::UDPAddr> ChooseRelayAddress(const profile::PairingPayload& link,
                                                           base::Duration perEndpoint);

  base::Result<ProbeResult> Probe(base::Duration timeout = kDefaultReplyTimeout);
  // Sends hellos (every 250 ms until answered) with a fresh client nonce, or
  // with the previous one when `repeat` is set, installs the session key and
  // proves it with a ping, which the relay needs before it admits the session
  // (without `prove`, the caller's next session packet proves it).
  base::Result<HelloResult> Hello(bool repeat = false, base::Duration timeout = kDefaultReplyTimeout,
                                  bool prove = true);
  base::Result<PingResult> Ping(base::ByteView body, base::Duration timeout = kDefaultReplyTimeout);
  // Sends a ping without waiting; its answer only updates LastRTTMillis.
  void PingAsync();
  // A path-MTU probe whose datagram is `datagramSize` bytes; returns the reply's datagram size.
  base::Result<size_t> MTUProbe(size_t datagramSize, base::Duration timeout = kDefaultReplyTimeout);
  // Tells the relay the session ends (no reply is expected).
  base::Status Disconnect();

  // Moves to a fresh local socket, as a phone does when its network changes;
  // the relay learns the new address from the next packet. An empty
  // `bindAddress` keeps the one of the options.
  base::Status Rebind(std::string_view bindAddress = {});
  network::UDPAddr LocalAddr();
  // Sends from now on to another address of the same relay, as a phone does
  // when the relay's address changed; the session and socket stay.
  void Retarget(const network::UDPAddr& relay);
  network::UDPAddr RelayAddr();
  const profile::PairingPayload& Link() const { return link_; }

  // One reliable message, waiting while the phone already has the window's
  // worth of frames unacknowledged. False when `stop` ends or the session failed.
  bool SendReliable(uint8_t channel, uint8_t subType, base::ByteView body, const base::Context& stop);
  // Sends a control request on channel 0 and waits for the reply subtype.
  base::Result<base::Bytes> Request(uint8_t subType, base::ByteView body, uint8_t replySubType,
                                    base::Duration timeout = kDefaultReplyTimeout);
  // Waits for the next channel-0 message of `subType` that nobody asked for.
  base::Result<base::Bytes> AwaitControl(uint8_t subType, base::Duration timeout);

  // Handlers for channels 1 and 2 (stream and tunnel messages) and tunnel
  // datagrams; called on the receive thread, so they must not block long.
  using MessageHandler = std::function<void(uint8_t subType, base::Bytes body)>;
  void SetChannelHandler(uint8_t channel, MessageHandler handler);
  using TunnelHandler = std::function<void(uint16_t tunnelID, base::ByteView payload)>;
  void SetTunnelHandler(TunnelHandler handler);

  // Sends one sealed session packet.
  base::Status SendSession(uint8_t type, base::ByteView body);
  // Sends bytes as they are, from the phone's socket (for bad-input runs).
  void SendRaw(base::ByteView wire);

  // Media and parity go to the receiver while one is attached.
  void AttachMedia(std::shared_ptr<MediaSink> media);
  void DetachMedia();

  // While muted the phone neither digests nor acknowledges reliable frames,
  // as a phone whose downlink died would.
  void MuteReliable(bool muted);
  // Keeps the last `n` sealed packets the phone sent, probes and hellos
  // included (for replay runs).
  void CaptureSent(size_t n);
  std::vector<base::Bytes> Captured();

  uint16_t AgreedCapabilities() const { return agreedCaps_.load(); }
  uint64_t SessionID() const { return sessionID_.load(); }
  bool ReliableFailed() const { return reliableFailed_.load(); }
  size_t UplinkUnacked() const { return channel_.UnackedCount(); }
  ClientCounters Counters();
  // Newest ping round trip, in milliseconds (0 before the first).
  uint16_t LastRTTMillis() const { return lastRTTMillis_.load(); }

 private:
  Client() = default;
  void receiveLoop();
  void tickerLoop();
  // now: when the read that took the datagram returned; arrivalNanos: the
  // kernel's arrival stamp (monotonic nanoseconds, 0 when unknown).
  void handleDatagram(base::ByteView wire, base::MonoTime now, int64_t arrivalNanos = 0);
  void handleReliable(base::ByteView frame);
  void deliver(protocol::DeliveredMessage& m);
  void sendAck(const protocol::ReliableAck& ack);
  std::shared_ptr<network::UDPSocket> currentSocket();
  void sendWire(base::ByteView wire);
  void capture(base::ByteView wire);

  profile::PairingPayload link_;
  network::UDPAddr relay_;  // guarded by sockMu_
  ClientOptions opts_;
  protocol::AEADPtr psk_;

  std::mutex sockMu_;
  std::shared_ptr<network::UDPSocket> sock_;
  base::WakeQueue rebindWake_;

  // Session state: set by Hello on the caller's thread, read by the receive loop.
  std::mutex sessMu_;
  protocol::AEADPtr session_;
  base::Bytes clientNonce_;
  protocol::ReplayWindow relayReplay_;
  std::atomic<uint64_t> sessionID_{0};
  std::atomic<uint16_t> agreedCaps_{0};
  std::atomic<uint64_t> nextNonce_{0};

  protocol::ReliableChannel channel_;
  std::atomic<bool> reliableFailed_{false};
  std::atomic<bool> muted_{false};

  // Handshake and ping replies, keyed by what the reply echoes.
  std::mutex waitMu_;
  std::condition_variable waitCv_;
  std::optional<base::Bytes> pongBody_;
  std::optional<base::Bytes> helloAckBody_;
  std::vector<base::Bytes> pingReplies_;
  std::vector<size_t> mtuReplies_;
  std::map<uint64_t, base::MonoTime> asyncPings_;

  // Channel-0 messages not yet taken.
  std::mutex ctlMu_;
  std::condition_variable ctlCv_;
  std::vector<protocol::DeliveredMessage> control_;

  std::mutex handlerMu_;
  // Held shared while a handler runs, so replacing a handler waits for the
  // call in flight and its owner may then go away.
  std::shared_mutex handlerCallMu_;
  std::map<uint8_t, MessageHandler> channelHandlers_;
  TunnelHandler tunnelHandler_;
  std::shared_ptr<MediaSink> media_;

  // Acknowledgements: the newest one waits here when batching.
  std::mutex ackMu_;
  std::optional<protocol::ReliableAck> pendingAck_;
  base::MonoTime lastAckSent_{};
  uint32_t lastAckCumulative_ = 0;
  uint32_t highestRelaySeq_ = 0;
  bool sawRelayFrame_ = false;

  std::mutex capMu_;
  size_t captureLimit_ = 0;
  std::vector<base::Bytes> captured_;

  std::mutex countMu_;
  ClientCounters counters_;
  std::atomic<uint16_t> lastRTTMillis_{0};

  base::ContextPtr stop_;
  base::CancelFunc cancel_;
  std::thread receiver_;
  std::thread ticker_;
};

}  // namespace tessaro::client
