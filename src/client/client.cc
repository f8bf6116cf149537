#include "client/client.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "base/strings.h"
#include "base/task_group.h"
#include "network/timed_receive.h"

namespace tessaro::client {

namespace {

using namespace std::chrono_literals;

constexpr auto kHandshakeResend = 250ms;
constexpr auto kPingResend = 500ms;
constexpr auto kTickInterval = 5ms;
constexpr auto kWindowRecheck = 5ms;
constexpr size_t kReceiveBuffer = 65536;
constexpr size_t kPingMatchBytes = 12;
constexpr size_t kUptimeReplySize = 16;

int64_t micros(base::Duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

base::Result<network::UDPSocket> openSocket(const std::string& bind, bool ipv6) {
  auto ctx = base::Context::Background();
  std::string addr(base::TrimSpace(bind));
  if (ipv6) return network::ListenUDP6Only(*ctx, addr.empty() ? "[::]:0" : addr);
  return network::ListenUDP4(*ctx, addr.empty() ? "0.0.0.0:0" : addr);
}

base::Json parseStatus(std::string_view text) {
  auto j = base::ParseJSON(text);
  return j ? *j : base::Json::object();
}

}  // namespace

base::Result<std::unique_ptr<Client>> Client::New(const profile::PairingPayload& link,
                                                  const network::UDPAddr& relay, ClientOptions opts) {
  std::unique_ptr<Client> c(new Client());
  c->link_ = link;
  c->relay_ = relay;
  c->opts_ = std::move(opts);
  auto psk = protocol::AEAD::New(link.Secret);
  if (!psk) return base::Err(base::Wrapf(psk.error(), "pairing secret: "));
  c->psk_ = *psk;
  auto sock = openSocket(c->opts_.BindAddress, !relay.ip.Is4());
  if (!sock) return base::Err(sock.error());
  c->sock_ = std::make_shared<network::UDPSocket>(std::move(*sock));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  c->stop_ = ctx;
  c->cancel_ = cancel;
  Client* self = c.get();
  c->receiver_ = std::thread([self] {
    base::SetThreadName("phone-recv");
    self->receiveLoop();
  });
  c->ticker_ = std::thread([self] {
    base::SetThreadName("phone-tick");
    self->tickerLoop();
  });
  return c;
}

Client::~Client() {
  if (cancel_) cancel_();
  if (receiver_.joinable()) receiver_.join();
  if (ticker_.joinable()) ticker_.join();
}

base::Result<network::UDPAddr> Client::ChooseRelayAddress(const profile::PairingPayload& link,
                                                          base::Duration perEndpoint) {
  for (const auto& ep : link.Endpoints) {
    auto addr = network::UDPAddr::Parse(network::JoinHostPort(ep.Host, ep.Port));
    if (!addr) continue;  // host names are not resolved
    auto c = Client::New(link, *addr, ClientOptions{});
    if (!c) continue;
    if ((*c)->Probe(perEndpoint)) return *addr;
  }
  return base::Err("no endpoint of the pairing link answers a probe");
}

std::shared_ptr<network::UDPSocket> Client::currentSocket() {
  std::lock_guard<std::mutex> lock(sockMu_);
  return sock_;
}

network::UDPAddr Client::LocalAddr() { return currentSocket()->LocalAddr(); }

void Client::sendWire(base::ByteView wire) {
  std::shared_ptr<network::UDPSocket> sock;
  network::UDPAddr to;
  {
    std::lock_guard<std::mutex> lock(sockMu_);
    sock = sock_;
    to = relay_;
  }
  (void)sock->SendTo(wire, to);
}

void Client::Retarget(const network::UDPAddr& relay) {
  std::lock_guard<std::mutex> lock(sockMu_);
  relay_ = relay;
}

network::UDPAddr Client::RelayAddr() {
  std::lock_guard<std::mutex> lock(sockMu_);
  return relay_;
}

void Client::SendRaw(base::ByteView wire) { sendWire(wire); }

base::Status Client::Rebind(std::string_view bindAddress) {
  auto fresh =
      openSocket(bindAddress.empty() ? opts_.BindAddress : std::string(bindAddress), !RelayAddr().ip.Is4());
  if (!fresh) return base::Err(fresh.error());
  {
    std::lock_guard<std::mutex> lock(sockMu_);
    sock_ = std::make_shared<network::UDPSocket>(std::move(*fresh));
  }
  rebindWake_.Signal();
  return base::Status{};
}

void Client::receiveLoop() {
  // Reads as the bench sink reads, so both ends of a latency comparison are
  // stamped alike: the whole batch first, then each datagram handled.
  network::TimedReceiver rx(kReceiveBuffer);
  while (!stop_->IsDone()) {
    auto sock = currentSocket();
    pollfd fds[3] = {{sock->Fd(), POLLIN, 0}, {rebindWake_.Fd(), POLLIN, 0}, {stop_->Done(), POLLIN, 0}};
    int n = ::poll(fds, 3, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents != 0) return;
    if (fds[1].revents != 0) {
      rebindWake_.TryTake();
      continue;
    }
    if (fds[0].revents == 0) continue;
    // Drain what is queued before polling again.
    for (int round = 0; round < 8; ++round) {
      int got = rx.receive(sock->Fd());
      if (got <= 0) break;
      base::MonoTime now{std::chrono::nanoseconds(rx.readNanos())};
      for (int i = 0; i < got; ++i) {
        if (rx.truncated(i)) continue;
        handleDatagram(base::ByteView(rx.data(i), rx.length(i)), now, rx.arrivalNanos(i));
      }
    }
  }
}

void Client::handleDatagram(base::ByteView wire, base::MonoTime now, int64_t arrivalNanos) {
  thread_local base::Bytes plain;
  {
    std::lock_guard<std::mutex> lock(countMu_);
    ++counters_.datagramsReceived;
  }
  auto countBad = [&](uint64_t ClientCounters::*field) {
    std::lock_guard<std::mutex> lock(countMu_);
    ++(counters_.*field);
  };
  auto hdr = protocol::ParseHeader(wire);
  if (!hdr) return countBad(&ClientCounters::undecryptable);
  if (protocol::IsHandshakeType(hdr->Type)) {
    auto opened = protocol::OpenWithAEAD(wire, psk_.get(), plain);
    if (!opened) return countBad(&ClientCounters::undecryptable);
    if (opened->Type == protocol::TypePong || opened->Type == protocol::TypeHelloAck) {
      std::lock_guard<std::mutex> lock(waitMu_);
      base::Bytes body(opened->Body.begin(), opened->Body.end());
      if (opened->Type == protocol::TypePong) {
        pongBody_ = std::move(body);
      } else {
        helloAckBody_ = std::move(body);
      }
      waitCv_.notify_all();
    }
    return;
  }
  protocol::AEADPtr aead;
  {
    std::lock_guard<std::mutex> lock(sessMu_);
    aead = session_;
  }
  if (!aead || hdr->SessionID != sessionID_.load()) return countBad(&ClientCounters::undecryptable);
  auto opened = protocol::OpenWithAEAD(wire, aead.get(), plain);
  if (!opened) return countBad(&ClientCounters::undecryptable);
  {
    std::lock_guard<std::mutex> lock(sessMu_);
    if (!relayReplay_.Accept(opened->Nonce, true)) return countBad(&ClientCounters::replayRejected);
  }
  base::ByteView body = opened->Body;
  std::shared_ptr<MediaSink> media;
  TunnelHandler tunnel;
  {
    std::lock_guard<std::mutex> lock(handlerMu_);
    media = media_;
    if (opened->Type == protocol::TypeTunnelData) tunnel = tunnelHandler_;
  }
  switch (opened->Type) {
    case protocol::TypeReliable:
      if (!muted_.load()) handleReliable(body);
      break;
    case protocol::TypeReliableAck:
      if (!muted_.load()) channel_.ProcessAck(body);
      break;
    case protocol::TypeMedia:
      if (auto f = protocol::DecodeMediaFrame(body); f && media)
        media->OnMedia(f->Seq, f->Flags, f->Payload, now, arrivalNanos);
      break;
    case protocol::TypeFECParity:
    case protocol::TypeRSFECParity:
      if (media) media->OnParity(opened->Type == protocol::TypeRSFECParity, body, now);
      break;
    case protocol::TypeTunnelData:
      if (auto t = protocol::DecodeTunnelData(body)) {
        {
          std::lock_guard<std::mutex> lock(countMu_);
          ++counters_.tunnelDatagrams;
        }
        if (tunnel) {
          std::shared_lock<std::shared_mutex> calling(handlerCallMu_);
          tunnel(t->TunnelID, t->Payload);
        }
      }
      break;
    case protocol::TypePing: {
      std::lock_guard<std::mutex> lock(waitMu_);
      if (body.size() >= 8) {
        auto it = asyncPings_.find(protocol::ReadU64BE(body.data()));
        if (it != asyncPings_.end()) {
          auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - it->second).count();
          lastRTTMillis_ = static_cast<uint16_t>(std::clamp<int64_t>(ms, 1, 65535));
          asyncPings_.erase(it);
          break;
        }
      }
      pingReplies_.emplace_back(body.begin(), body.end());
      waitCv_.notify_all();
      break;
    }
    case protocol::TypeMTUProbeReply: {
      std::lock_guard<std::mutex> lock(waitMu_);
      mtuReplies_.push_back(wire.size());
      waitCv_.notify_all();
      break;
    }
    default:
      break;
  }
}

void Client::handleReliable(base::ByteView frame) {
  if (frame.size() >= protocol::kReliableFrameHeaderSize) {
    uint32_t seq = protocol::ReadU32BE(frame.data());
    std::lock_guard<std::mutex> lock(ackMu_);
    if (!sawRelayFrame_ || protocol::SeqBefore(highestRelaySeq_, seq)) {
      sawRelayFrame_ = true;
      highestRelaySeq_ = seq;
      uint64_t inFlight = static_cast<uint32_t>(seq + 1 - lastAckCumulative_);
      std::lock_guard<std::mutex> count(countMu_);
      counters_.maxRelayInFlight = std::max(counters_.maxRelayInFlight, inFlight);
    }
  }
  auto res = channel_.Receive(frame);
  if (!res.Ok) return;
  {
    std::lock_guard<std::mutex> lock(countMu_);
    ++counters_.reliableFrames;
  }
  if (opts_.AckInterval <= base::Duration::zero()) {
    sendAck(res.Ack);
  } else {
    std::lock_guard<std::mutex> lock(ackMu_);
    pendingAck_ = res.Ack;
  }
  for (auto& m : res.Messages) deliver(m);
}

void Client::sendAck(const protocol::ReliableAck& ack) {
  {
    // Noted before sending: the relay's answer to this acknowledgement may
    // arrive on the receive thread before the send call returns here.
    std::lock_guard<std::mutex> lock(ackMu_);
    uint32_t cum = protocol::ReadU32BE(ack.data());
    if (protocol::SeqBefore(lastAckCumulative_, cum)) lastAckCumulative_ = cum;
    lastAckSent_ = base::MonoNow();
  }
  (void)SendSession(protocol::TypeReliableAck, base::ByteView(ack.data(), ack.size()));
  std::lock_guard<std::mutex> lock(countMu_);
  ++counters_.reliableAcksSent;
}

void Client::deliver(protocol::DeliveredMessage& m) {
  if (m.Channel == 0) {
    std::lock_guard<std::mutex> lock(ctlMu_);
    control_.push_back(std::move(m));
    ctlCv_.notify_all();
    return;
  }
  std::shared_lock<std::shared_mutex> calling(handlerCallMu_);
  MessageHandler h;
  {
    std::lock_guard<std::mutex> lock(handlerMu_);
    auto it = channelHandlers_.find(m.Channel);
    if (it != channelHandlers_.end()) h = it->second;
  }
  if (h) h(m.SubType, std::move(m.Body));
}

void Client::tickerLoop() {
  protocol::WireFrames due;
  std::vector<base::Bytes> nacks;
  while (!stop_->WaitFor(kTickInterval)) {
    auto now = base::MonoNow();
    if (sessionID_.load() != 0 && !reliableFailed_.load()) {
      due.clear();
      if (channel_.DueRetransmitsInto(now, due)) {
        reliableFailed_ = true;
      } else {
        for (base::ByteView f : due) (void)SendSession(protocol::TypeReliable, f);
      }
    }
    std::optional<protocol::ReliableAck> ack;
    {
      std::lock_guard<std::mutex> lock(ackMu_);
      if (pendingAck_ && now - lastAckSent_ >= opts_.AckInterval) {
        ack = pendingAck_;
        pendingAck_.reset();
      }
    }
    if (ack) sendAck(*ack);
    std::shared_ptr<MediaSink> media;
    {
      std::lock_guard<std::mutex> lock(handlerMu_);
      media = media_;
    }
    if (media) {
      nacks.clear();
      std::optional<base::Bytes> feedback;
      media->Tick(now, lastRTTMillis_.load(), nacks, feedback);
      for (const auto& n : nacks) (void)SendSession(protocol::TypeMediaNack, n);
      if (feedback) (void)SendSession(protocol::TypeLinkFeedback, *feedback);
    }
  }
}

base::Status Client::SendSession(uint8_t type, base::ByteView body) {
  protocol::AEADPtr aead;
  {
    std::lock_guard<std::mutex> lock(sessMu_);
    aead = session_;
  }
  if (!aead) return base::Err("no session");
  if (type == protocol::TypeReliable && body.size() >= protocol::kReliableFrameHeaderSize) {
    // Every frame the phone sends acknowledges the relay's frames as well.
    uint32_t piggybacked = protocol::ReadU32BE(body.data() + 4);
    std::lock_guard<std::mutex> lock(ackMu_);
    if (protocol::SeqBefore(lastAckCumulative_, piggybacked)) lastAckCumulative_ = piggybacked;
  }
  thread_local base::Bytes wire;
  auto st =
      protocol::SealWithAEADInto(wire, type, sessionID_.load(), nextNonce_.fetch_add(1), body, aead.get());
  if (!st) return st;
  capture(wire);
  sendWire(wire);
  return base::Status{};
}

void Client::capture(base::ByteView wire) {
  std::lock_guard<std::mutex> lock(capMu_);
  if (captureLimit_ == 0) return;
  if (captured_.size() >= captureLimit_) captured_.erase(captured_.begin());
  captured_.emplace_back(wire.begin(), wire.end());
}

base::Result<ProbeResult> Client::Probe(base::Duration timeout) {
  base::Bytes token(protocol::ProbeTokenSize), nonce(protocol::NonceSize16);
  base::RandomBytes(token);
  base::RandomBytes(nonce);
  base::Bytes body = protocol::EncodeProbe(token, nonce);
  auto deadline = base::MonoNow() + timeout;
  std::unique_lock<std::mutex> lock(waitMu_);
  pongBody_.reset();
  while (base::MonoNow() < deadline) {
    base::Bytes wire;
    (void)protocol::SealWithAEADInto(wire, protocol::TypeProbe, 0, protocol::RandomNonceCounter(false), body,
                                     psk_.get());
    auto sent = base::MonoNow();
    lock.unlock();
    capture(wire);
    sendWire(wire);
    lock.lock();
    auto until = std::min(deadline, sent + kHandshakeResend);
    while (base::MonoNow() < until) {
      if (pongBody_) {
        auto pong = protocol::DecodePong(*pongBody_);
        if (pong && std::equal(pong->Token.begin(), pong->Token.end(), token.begin()) &&
            std::equal(pong->Nonce.begin(), pong->Nonce.end(), nonce.begin())) {
          ProbeResult r;
          r.Status = parseStatus(pong->StatusJSON);
          r.RoundTripMicros = micros(base::MonoNow() - sent);
          return r;
        }
        pongBody_.reset();
      }
      waitCv_.wait_until(lock, until);
    }
  }
  return base::Err("probe: no pong from the relay");
}

base::Result<HelloResult> Client::Hello(bool repeat, base::Duration timeout, bool prove) {
  if (!repeat || clientNonce_.empty()) {
    clientNonce_.assign(protocol::NonceSize16, 0);
    base::RandomBytes(clientNonce_);
  }
  base::Bytes body = protocol::EncodeHello(clientNonce_, opts_.ProposedSize, opts_.Name, opts_.Capabilities);
  auto deadline = base::MonoNow() + timeout;
  std::unique_lock<std::mutex> lock(waitMu_);
  helloAckBody_.reset();
  std::optional<base::Bytes> ackBody;
  while (!ackBody && base::MonoNow() < deadline) {
    base::Bytes wire;
    (void)protocol::SealWithAEADInto(wire, protocol::TypeHello, 0, protocol::RandomNonceCounter(false), body,
                                     psk_.get());
    lock.unlock();
    capture(wire);
    sendWire(wire);
    lock.lock();
    auto until = std::min(deadline, base::MonoNow() + kHandshakeResend);
    waitCv_.wait_until(lock, until, [&] { return helloAckBody_.has_value(); });
    if (helloAckBody_) ackBody = std::move(helloAckBody_);
  }
  lock.unlock();
  if (!ackBody) return base::Err("hello: no hello-ack from the relay");
  auto ack = protocol::DecodeHelloAck(*ackBody);
  if (!ack) return base::Err("hello: malformed hello-ack");
  auto key = protocol::DeriveSessionKey(link_.Secret, clientNonce_, ack->ServerNonce);
  if (!key) return base::Err(key.error());
  auto aead = protocol::AEAD::New(*key);
  if (!aead) return base::Err(aead.error());
  {
    std::lock_guard<std::mutex> sl(sessMu_);
    if (sessionID_.load() != ack->SessionID) {
      relayReplay_ = protocol::ReplayWindow{};
      nextNonce_ = 1;
    }
    session_ = *aead;
    sessionID_ = ack->SessionID;
    agreedCaps_ = ack->Capabilities;
  }
  // The relay admits the session only once a packet sealed under its key
  // arrives (a hello alone could be anyone's copy): a ping proves it at once,
  // and its answer tells that the session is admitted. Without `prove` the
  // phone's next session packet, whenever it comes, is the proof.
  if (prove) {
    base::Bytes proof(kPingMatchBytes + 4);
    base::RandomBytes(proof);
    auto confirmed = Ping(proof, timeout);
    if (!confirmed) return base::Err("hello: the relay did not confirm the session");
  }
  HelloResult r;
  r.SessionID = ack->SessionID;
  r.ServerNonce.assign(ack->ServerNonce.begin(), ack->ServerNonce.end());
  r.AgreedSize = ack->AgreedSize;
  r.Capabilities = ack->Capabilities;
  r.Status = parseStatus(ack->StatusJSON);
  return r;
}

base::Result<PingResult> Client::Ping(base::ByteView body, base::Duration timeout) {
  size_t match = std::min(body.size(), kPingMatchBytes);
  auto deadline = base::MonoNow() + timeout;
  std::unique_lock<std::mutex> lock(waitMu_);
  pingReplies_.clear();
  while (base::MonoNow() < deadline) {
    auto sent = base::MonoNow();
    lock.unlock();
    auto st = SendSession(protocol::TypePing, body);
    lock.lock();
    if (!st) return base::Err(st.error());
    auto until = std::min(deadline, sent + kPingResend);
    while (base::MonoNow() < until) {
      for (auto& reply : pingReplies_) {
        if (reply.size() < match ||
            !std::equal(body.begin(), body.begin() + static_cast<ptrdiff_t>(match), reply.begin())) {
          continue;
        }
        PingResult r;
        r.Reply = reply;
        r.RoundTripMicros = micros(base::MonoNow() - sent);
        if ((agreedCaps_.load() & protocol::CapPingUptime) && body.size() >= kPingMatchBytes &&
            reply.size() == kUptimeReplySize) {
          r.RelayUptimeMillis = protocol::ReadU32BE(reply.data() + kPingMatchBytes);
        }
        lastRTTMillis_ =
            static_cast<uint16_t>(std::min<int64_t>(65535, std::max<int64_t>(1, r.RoundTripMicros / 1000)));
        pingReplies_.clear();
        return r;
      }
      pingReplies_.clear();
      waitCv_.wait_until(lock, until);
    }
  }
  return base::Err("ping: no reply from the relay");
}

base::Result<size_t> Client::MTUProbe(size_t datagramSize, base::Duration timeout) {
  size_t bodyLen =
      std::max(datagramSize, protocol::SealOverhead + protocol::MTUProbeHeaderSize) - protocol::SealOverhead;
  uint32_t id = 0;
  base::RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&id), sizeof id));
  base::Bytes body = protocol::EncodeMTUProbe(id, static_cast<uint16_t>(datagramSize), bodyLen);
  std::unique_lock<std::mutex> lock(waitMu_);
  mtuReplies_.clear();
  lock.unlock();
  auto st = SendSession(protocol::TypeMTUProbe, body);
  if (!st) return base::Err(st.error());
  lock.lock();
  if (!waitCv_.wait_for(lock, timeout, [&] { return !mtuReplies_.empty(); })) {
    return base::Err("path-MTU probe: no reply from the relay");
  }
  return mtuReplies_.front();
}

void Client::PingAsync() {
  constexpr size_t kMaxOutstanding = 16;
  base::Bytes body(kPingMatchBytes + 8, 0);
  uint64_t tag = 0;
  base::RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&tag), sizeof tag));
  protocol::WriteU64BE(body.data(), tag);
  {
    std::lock_guard<std::mutex> lock(waitMu_);
    if (asyncPings_.size() >= kMaxOutstanding) asyncPings_.clear();
    asyncPings_[tag] = base::MonoNow();
  }
  (void)SendSession(protocol::TypePing, body);
}

base::Status Client::Disconnect() { return SendSession(protocol::TypeDisconnect, {}); }

bool Client::SendReliable(uint8_t channel, uint8_t subType, base::ByteView body, const base::Context& stop) {
  while (channel_.UnackedCount() >= kUplinkReliableWindow) {
    if (reliableFailed_.load() || stop.IsDone()) return false;
    auto r = stop.PollFd(channel_.AckNotify().Fd(), POLLIN, kWindowRecheck);
    if (!r) return false;
    channel_.AckNotify().TryTake();
  }
  if (reliableFailed_.load()) return false;
  auto frames = channel_.Enqueue(channel, subType, body, base::MonoNow());
  for (base::ByteView f : frames) (void)SendSession(protocol::TypeReliable, f);
  return true;
}

base::Result<base::Bytes> Client::Request(uint8_t subType, base::ByteView body, uint8_t replySubType,
                                          base::Duration timeout) {
  if (!SendReliable(0, subType, body, *stop_)) return base::Err("the session's reliable channel failed");
  return AwaitControl(replySubType, timeout);
}

base::Result<base::Bytes> Client::AwaitControl(uint8_t subType, base::Duration timeout) {
  std::unique_lock<std::mutex> lock(ctlMu_);
  base::Bytes out;
  bool found = ctlCv_.wait_for(lock, timeout, [&] {
    for (auto it = control_.begin(); it != control_.end(); ++it) {
      if (it->SubType == subType) {
        out = std::move(it->Body);
        control_.erase(it);
        return true;
      }
    }
    return false;
  });
  if (!found) return base::Err(base::Errorf("no control reply {} from the relay", subType));
  return out;
}

void Client::SetChannelHandler(uint8_t channel, MessageHandler handler) {
  std::unique_lock<std::shared_mutex> replacing(handlerCallMu_);
  std::lock_guard<std::mutex> lock(handlerMu_);
  channelHandlers_[channel] = std::move(handler);
}

void Client::SetTunnelHandler(TunnelHandler handler) {
  std::unique_lock<std::shared_mutex> replacing(handlerCallMu_);
  std::lock_guard<std::mutex> lock(handlerMu_);
  tunnelHandler_ = std::move(handler);
}

void Client::AttachMedia(std::shared_ptr<MediaSink> media) {
  std::lock_guard<std::mutex> lock(handlerMu_);
  media_ = std::move(media);
}

void Client::DetachMedia() {
  std::lock_guard<std::mutex> lock(handlerMu_);
  media_.reset();
}

void Client::MuteReliable(bool muted) { muted_ = muted; }

void Client::CaptureSent(size_t n) {
  std::lock_guard<std::mutex> lock(capMu_);
  captureLimit_ = n;
}

std::vector<base::Bytes> Client::Captured() {
  std::lock_guard<std::mutex> lock(capMu_);
  return captured_;
}

ClientCounters Client::Counters() {
  std::lock_guard<std::mutex> lock(countMu_);
  return counters_;
}

}  // namespace tessaro::client
