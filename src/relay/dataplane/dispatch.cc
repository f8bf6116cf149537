// What each received datagram is and what it causes: STUN answers, probes,
// hellos (session admission and eviction) and every session packet type,
// with replay protection and address migration.
#include <cstring>

#include "base/strings.h"
#include "base/thread_scratch.h"
#include "protocol/packets.h"
#include "protocol/status_fit.h"
#include "relay/dataplane/data_plane.h"
#include "relay/dataplane/session.h"
#include "relay/wire.h"

namespace tessaro::relay {

namespace {

constexpr size_t kSealOverhead = 34;
constexpr size_t kSTUNHeaderSize = 20;
constexpr uint8_t kSTUNMagicCookie[4] = {0x21, 0x12, 0xA4, 0x42};
constexpr const char* kDefaultClientName = "iPhone";
constexpr const char* kAdmissionFailedLog = "手机 {} 接入失败，系统资源不足：{}";

bool isSTUNSuccess(base::ByteView d) {
  return d.size() >= kSTUNHeaderSize && d[0] == 0x01 && d[1] == 0x01 && d[4] == kSTUNMagicCookie[0] &&
         d[5] == kSTUNMagicCookie[1] && d[6] == kSTUNMagicCookie[2] && d[7] == kSTUNMagicCookie[3];
}

// Buffers of the calling read task, reused for every datagram it handles.
struct dispatchScratch {
  base::Bytes plain;
  base::Bytes reply;
  base::Bytes reply2;
  base::Bytes body;
  protocol::ReliableReceiveResult received;
  // The session of the last session packet on this task: its key never
  // changes, so a hit spares a lookup under the main mutex.
  uint64_t lastSessionID = 0;
  std::weak_ptr<sessionState> lastSession;
};

dispatchScratch& scratch() { return base::ThreadScratch<dispatchScratch>(); }

std::string clientLabel(uint16_t caps) {
  if (caps & (protocol::CapRSFEC | protocol::CapPingUptime | protocol::CapReserved20))
    return " [v3 智能抗弱网]";
  if (caps != 0) return " [v2 智能抗丢包]";
  return "";
}

// Answers are limited per address; log lines per address and port.
SourceKey sourceKey(const UDPAddr& from, bool withPort) {
  SourceKey k;
  k.family = static_cast<uint8_t>(from.ss.ss_family);
  if (from.ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&from.ss);
    std::memcpy(k.addr.data(), &in->sin_addr, 4);
  } else if (from.ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&from.ss);
    std::memcpy(k.addr.data(), &in6->sin6_addr, 16);
  }
  if (withPort) k.port = from.port();
  return k;
}

}  // namespace

uint64_t sessionState::nextServerNonce() {
  uint64_t cur = nextNonce.load(std::memory_order_relaxed);
  for (;;) {
    uint64_t next = (cur + 1) | (uint64_t{1} << 63);
    if ((next & ~(uint64_t{1} << 63)) == 0) next = kServerNonceStart;
    if (nextNonce.compare_exchange_weak(cur, next, std::memory_order_relaxed)) return cur;
  }
}

void DataPlane::handleInboundDatagram(base::ByteView data, const UDPAddr& from, const relaySocketPtr& sock) {
  if (!sock->isIPv6 && isSTUNSuccess(data)) {
    host_.StunAnswer(data, from);
    return;
  }
  if (data.size() < kSealOverhead || data[0] != 1 || !protocol::IsValidPacketType(data[1])) return;
  switch (data[1]) {
    case protocol::TypeProbe:
      handleProbe(data, from, sock);
      return;
    case protocol::TypeHello:
      handleHello(data, from, sock);
      return;
    case protocol::TypePong:
    case protocol::TypeHelloAck:
    case protocol::TypePunch:
    case protocol::TypeReserved:
      return;
    default:
      handleSessionPacket(data, from, sock);
  }
}

protocol::AEADPtr DataPlane::pairingKey() {
  std::lock_guard<std::mutex> lock(mu_);
  return settings_.psk;
}

void DataPlane::handleProbe(base::ByteView data, const UDPAddr& from, const relaySocketPtr& sock) {
  auto& sc = scratch();
  protocol::AEADPtr psk = pairingKey();
  auto opened = openPacket(data, *psk, sc.plain);
  if (!opened) return;
  auto probe = protocol::DecodeProbe(opened->body);
  if (!probe) return;
  // Checked before any work for the answer, so a flood costs little more
  // than the opening.
  auto now = base::MonoNow();
  if (!handshakeBudget_.Probe(probe->Nonce, opened->nonce, sourceKey(from, false), now).answer) return;
  bool logIt = handshakeLimits_.probeLogs.Allow(sourceKey(from, true), now);

  protocol::Status status = host_.PhoneStatus();
  host_.HandshakeFrom(from);
  status =
      protocol::FitStatus(std::move(status), protocol::StatusRoomInPong(protocol::MaxAgreedDatagramSize));
  base::Bytes pong = protocol::EncodePong(probe->Token, probe->Nonce, status);
  auto wire = sealPacket(sc.reply, protocol::TypePong, 0, protocol::RandomNonceCounter(true), pong, *psk);
  if (wire) sock->send(*wire, from);
  if (logIt) log("收到探测来自 " + from.String() + " → 已回 pong");
}

void DataPlane::endSessionLocked(const std::shared_ptr<sessionState>& s) {
  recordSessionEndedLocked(*s);
  s->closeResources();
  table_.Remove(s->id);
}

void DataPlane::handleHello(base::ByteView data, const UDPAddr& from, const relaySocketPtr& sock) {
  auto& sc = scratch();
  protocol::AEADPtr psk = pairingKey();
  auto opened = openPacket(data, *psk, sc.plain);
  if (!opened) return;
  auto hello = protocol::DecodeHello(opened->body);
  if (!hello || hello->ClientNonce.size() != 16) return;

  auto now = base::MonoNow();
  auto verdict = handshakeBudget_.Hello(hello->ClientNonce, opened->nonce, sourceKey(from, false), now);
  if (!verdict.answer) return;
  std::unique_lock<std::mutex> lock(mu_);
  // A hello read just before a stop would otherwise leave an entry behind
  // that no run serves.
  if (!running_) return;
  uint16_t relaySet =
      options_.lowMemMode ? protocol::RelayCapabilitiesLowMemory : protocol::RelayCapabilities;
  uint16_t caps = protocol::AgreeCapabilities(hello->Capabilities, relaySet);

  // A hello does not prove where its phone is now: it may be a copy sent by
  // anyone who once saw it. So a repeated hello is answered with its
  // session's ID and server nonce but changes no address or place of an
  // admitted session, and a new one only opens a pending entry (see
  // admitProvedSession). A new sealing of it (never a copy) from the
  // session's own address is the phone keeping its session alive.
  uint64_t sessionID = 0;
  std::array<uint8_t, 16> serverNonce{};
  std::shared_ptr<sessionState> sess;
  table_.ForEach([&](const std::shared_ptr<sessionState>& s) {
    if (!sess && std::equal(s->clientNonce.begin(), s->clientNonce.end(), hello->ClientNonce.begin()))
      sess = s;
  });
  if (sess) {
    {
      std::lock_guard<std::mutex> dl(sess->dlMu);
      sess->capabilities = caps;
      if (sess->pacer) sess->pacer->PacingEnabled = (caps & protocol::CapPacing) != 0;
    }
    if (verdict.sighting != handshakeSighting::copy && from == sess->clientAddr) sess->lastHeard = now;
    sessionID = sess->id;
    serverNonce = sess->serverNonce;
  } else {
    auto pending = table_.Pending().FindByNonce(hello->ClientNonce, now);
    if (pending && pending->run != run_) pending.reset();
    if (!pending) {
      pending = std::make_shared<pendingSession>();
      do {
        pending->id = protocol::RandomNonZeroUint64();
      } while (table_.IDInUse(pending->id));
      base::RandomBytes(pending->serverNonce);
      std::copy(hello->ClientNonce.begin(), hello->ClientNonce.end(), pending->clientNonce.begin());
      auto key = protocol::DeriveSessionKey(settings_.secret, pending->clientNonce, pending->serverNonce);
      if (!key || key->size() != 32) return;
      auto aead = protocol::AEAD::New(*key);
      if (!aead) return;
      pending->sessionKey = *key;
      pending->sessionAEAD = *aead;
      std::string name(base::TrimSpace(hello->Name));
      pending->clientName = name.empty() ? kDefaultClientName : name;
      pending->createdAt = now;
      pending->createdAtWall = base::WallNow();
      pending->run = run_;
      table_.Pending().Add(pending, now);
    }
    pending->capabilities = caps;
    sessionID = pending->id;
    serverNonce = pending->serverNonce;
  }
  uint16_t agreedSize = protocol::AgreedDatagramSize(hello->ProposedSize);
  lock.unlock();
  host_.HandshakeFrom(from);
  protocol::Status status = host_.PhoneStatus();

  status = protocol::FitStatus(std::move(status), protocol::StatusRoomInHelloAck(agreedSize, caps));
  base::Bytes ack = protocol::EncodeHelloAckWithCaps(sessionID, serverNonce, agreedSize, status, caps);
  auto wire =
      sealPacket(sc.reply, protocol::TypeHelloAck, sessionID, protocol::RandomNonceCounter(true), ack, *psk);
  if (wire) sock->send(*wire, from);
}

std::shared_ptr<sessionState> DataPlane::admitProvedSession(uint64_t id, const UDPAddr& from,
                                                            const relaySocketPtr& sock, base::MonoTime now) {
  std::shared_ptr<sessionState> created;
  std::string logLine;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!running_) return nullptr;
    auto pending = table_.Pending().Take(id, now);
    if (!pending) {
      // Another socket's read task may have admitted it a moment ago.
      return table_.Find(id);
    }
    if (pending->run != run_) return nullptr;

    created = std::make_shared<sessionState>();
    auto [dlCtx, dlCancel] = base::WithCancel(base::Context::Background());
    created->downlinkStop = dlCtx;
    created->downlinkStopCancel = dlCancel;
    // Out of descriptors: a session that nothing could wake or stop is
    // refused rather than admitted half-built, before it displaces anyone.
    if (auto ready = created->descriptorStatus(); !ready) {
      logLine = fmt::format(kAdmissionFailedLog, from.String(), ready.error().Message());
      created.reset();
    }
    if (created) {
      int limit = settings_.maxSessions;
      for (auto& s : table_.ToDisplace(limit)) endSessionLocked(s);
      created->id = pending->id;
      created->clientNonce = pending->clientNonce;
      created->serverNonce = pending->serverNonce;
      created->sessionKey = std::move(pending->sessionKey);
      created->sessionAEAD = pending->sessionAEAD;
      created->clientName = pending->clientName;
      uint16_t caps = pending->capabilities;
      created->capabilities = caps;
      // A fresh pacer holds 2800 token bytes and estimates 12 Mbit/s.
      created->pacer = std::make_unique<DownlinkPacer>((caps & protocol::CapPacing) != 0);
      created->replySock = sock;
      created->clientAddr = from;
      created->connectedAt = pending->createdAt;
      created->connectedAtWall = pending->createdAtWall;
      created->lastHeard = now;
      table_.Admit(created);
      ++totalSessions_;
      base::ContextPtr run = run_;
      if (tasks_.Go("relay-downlink", [this, run, created] { sessionDownlinkLoop(run, created); })) {
        logLine =
            fmt::format("手机已接入：{} via {}{}", created->clientName, from.String(), clientLabel(caps));
      } else {
        endSessionLocked(created);
        created.reset();
        logLine = fmt::format(kAdmissionFailedLog, from.String(), "no thread for the downlink");
      }
    }
  }
  log(logLine);
  if (created) host_.DataPlaneChanged(true);
  return created;
}

void DataPlane::handleSessionPacket(base::ByteView data, const UDPAddr& from, const relaySocketPtr& sock) {
  auto& sc = scratch();
  uint64_t sid = protocol::ReadU64BE(data.data() + 2);
  std::shared_ptr<sessionState> sess;
  std::shared_ptr<pendingSession> pending;
  if (sc.lastSessionID == sid) sess = sc.lastSession.lock();
  if (!sess) {
    std::lock_guard<std::mutex> lock(mu_);
    sess = table_.Find(sid);
    if (sess) {
      sc.lastSessionID = sid;
      sc.lastSession = sess;
    } else {
      pending = table_.Pending().FindByID(sid, base::MonoNow());
      if (!pending) return;
    }
  }
  auto opened = openPacket(data, sess ? *sess->sessionAEAD : *pending->sessionAEAD, sc.plain);
  if (!opened) return;
  if (pending) {
    // Only the phone that holds the session key can seal this packet: the
    // hello's session is proved, and is admitted now. The packet itself is
    // then handled like any other, against the new session's window.
    protocol::ReplayWindow fresh;
    if (!fresh.Accept(opened->nonce, false)) return;
    sess = admitProvedSession(sid, from, sock, base::MonoNow());
    if (!sess) return;
    sc.lastSessionID = sid;
    sc.lastSession = sess;
  }
  base::ByteView body = opened->body;
  const uint8_t type = opened->type;

  auto now = base::MonoNow();
  // What the locked part decides; acted on after the lock is released.
  std::optional<std::vector<uint16_t>> nack;
  std::optional<protocol::LinkFeedback> feedback;
  base::ByteView pingBody;
  bool ping = false;
  std::optional<protocol::MTUProbe> mtu;
  bool haveAck = false;
  protocol::ReliableAck ackPayload{};
  relaySocketPtr forwardSock;
  UDPAddr forwardTo;
  base::ByteView forwardPayload;
  std::string migrationLine;
  std::string disconnectLine;
  relaySocketPtr replySock;
  UDPAddr replyAddr;
  uint16_t caps;
  bool overflow = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (table_.Get(sid) != sess.get()) return;
    if (!sess->replay.Accept(opened->nonce, false)) return;
    sess->lastHeard = now;
    sess->hasSessData = true;
    if (from == sess->clientAddr) {
      if (sess->replySock != sock) {
        std::lock_guard<std::mutex> dl(sess->dlMu);
        sess->replySock = sock;
      }
    } else {
      std::string old = sess->clientAddr.String();
      {
        std::lock_guard<std::mutex> dl(sess->dlMu);
        sess->clientAddr = from;
        sess->replySock = sock;
        sess->fecController.ResetRTTBaseline();
        if (sess->pacer) sess->pacer->ClearBandwidthCeiling();
      }
      ++migrations_;
      migrationLine = fmt::format("连接无感迁移：{} → {}", old, from.String());
    }
    caps = sess->capabilities;

    switch (type) {
      case protocol::TypeTunnelData: {
        auto td = protocol::DecodeTunnelData(body);
        if (!td) break;
        auto bit = sess->udpBridges.find(td->TunnelID);
        if (bit == sess->udpBridges.end() || bit->second->closed) break;
        size_t n = td->Payload.size();
        sess->packets.fetch_add(1, std::memory_order_relaxed);
        sess->bytes.fetch_add(n, std::memory_order_relaxed);
        packetsForwarded_.fetch_add(1, std::memory_order_relaxed);
        bytesForwarded_.fetch_add(n, std::memory_order_relaxed);
        rateWindowBytes_.fetch_add(n, std::memory_order_relaxed);
        forwardSock = bit->second->sock;
        forwardTo = bit->second->target;
        forwardPayload = td->Payload;
        break;
      }
      case protocol::TypeLinkFeedback: {
        feedback = protocol::DecodeLinkFeedback(body);
        if (feedback) {
          sess->fecRecovered.fetch_add(feedback->FECRecovered, std::memory_order_relaxed);
          clientFECRecovered_.fetch_add(feedback->FECRecovered, std::memory_order_relaxed);
        }
        break;
      }
      case protocol::TypePing:
        ping = true;
        pingBody = protocol::DecodePing(body);
        break;
      case protocol::TypeDisconnect:
        endSessionLocked(sess);
        disconnectLine = "手机主动断开：" + sessionSummary(*sess);
        break;
      case protocol::TypeMTUProbe:
        mtu = protocol::DecodeMTUProbe(body);
        break;
      case protocol::TypeReliable:
        sess->reliable.ReceiveInto(body, sc.received);
        if (sc.received.Ok) {
          haveAck = true;
          ackPayload = sc.received.Ack;
          overflow = sc.received.Overflow;
        }
        break;
      case protocol::TypeReliableAck:
        sess->reliable.ProcessAck(body);
        break;
      case protocol::TypeMedia: {
        if (!sess->ps5Sock || !sess->ps5Target.valid()) break;
        auto mf = protocol::DecodeMediaFrame(body);
        if (!mf) break;
        if ((mf->Flags & protocol::MediaFlagDedup) != 0 && !sess->uplinkDedup.Accept(mf->Seq)) {
          sess->uplinkDedupDropped.fetch_add(1, std::memory_order_relaxed);
          uplinkDuplicatesDropped_.fetch_add(1, std::memory_order_relaxed);
          break;
        }
        size_t n = mf->Payload.size();
        sess->packets.fetch_add(1, std::memory_order_relaxed);
        sess->bytes.fetch_add(n, std::memory_order_relaxed);
        packetsForwarded_.fetch_add(1, std::memory_order_relaxed);
        bytesForwarded_.fetch_add(n, std::memory_order_relaxed);
        rateWindowBytes_.fetch_add(n, std::memory_order_relaxed);
        forwardSock = sess->ps5Sock;
        forwardTo = sess->ps5Target;
        forwardPayload = mf->Payload;
        break;
      }
      case protocol::TypeMediaNack:
        nack = protocol::DecodeMediaNack(body);
        break;
      default:
        break;
    }
    replySock = sess->replySock;
    replyAddr = sess->clientAddr;
  }

  if (nack && !nack->empty()) {
    bool woke = false;
    {
      std::lock_guard<std::mutex> dl(sess->dlMu);
      if (!sess->dlClosed && sess->pacer) {
        for (uint16_t seq : *nack) {
          // The retransmission shares the ring's buffer: no copy.
          auto hit = sess->mediaRing.LookupBuffer(seq, now, kNackLookupMaxAge);
          if (!hit) continue;
          QueuedPacket qp;
          qp.Buffer = std::move(hit);
          qp.Kind = DownlinkRetransmit;
          qp.RetransmitSeq = seq;
          qp.EnqueuedAt = now;
          sess->pacer->Enqueue(std::move(qp), now);
        }
        if (caps & protocol::CapRSFEC) {
          sess->fecController.NoteNack(static_cast<int>(nack->size()), now);
          sess->desiredRSFEC = sess->fecController.CurrentRSConfig(now);
        } else if (caps & protocol::CapXORFEC) {
          sess->desiredFEC = sess->fecController.NoteNack(static_cast<int>(nack->size()), now);
        }
        sess->pacer->SetLossy(true);
        woke = true;
      }
    }
    if (woke) sess->wakeDownlink();
  }
  if (feedback) {
    std::lock_guard<std::mutex> dl(sess->dlMu);
    if (!sess->dlClosed) {
      if (caps & protocol::CapRSFEC) {
        sess->fecController.Update(*feedback, now);
        sess->desiredRSFEC = sess->fecController.CurrentRSConfig(now);
      } else if (caps & protocol::CapXORFEC) {
        sess->desiredFEC = sess->fecController.Update(*feedback, now);
      }
      if (sess->pacer) {
        sess->pacer->ApplyLinkFeedback(*feedback, now);
        sess->pacer->SetLossy(feedback->LossRate >= 3 || feedback->LossEvents != 0);
      }
    }
  }
  if (ping) {
    auto uptime = std::chrono::duration_cast<std::chrono::milliseconds>(now - options_.startedAt).count();
    base::Bytes reply = protocol::EncodePingReply(pingBody, caps, uptime);
    auto wire =
        sealPacket(sc.reply, protocol::TypePing, sid, sess->nextServerNonce(), reply, *sess->sessionAEAD);
    if (wire && replySock) replySock->send(*wire, replyAddr);
  }
  if (mtu) {
    base::Bytes reply = protocol::EncodeMTUProbe(mtu->ProbeID, mtu->ProbeSize, mtu->BodyLength);
    auto wire = sealPacket(sc.reply, protocol::TypeMTUProbeReply, sid, sess->nextServerNonce(), reply,
                           *sess->sessionAEAD);
    if (wire && replySock) replySock->sendDontFragment(*wire, replyAddr);
  }
  if (haveAck) {
    auto wire = sealPacket(sc.reply, protocol::TypeReliableAck, sid, sess->nextServerNonce(), ackPayload,
                           *sess->sessionAEAD);
    if (wire && replySock) replySock->send(*wire, replyAddr);
  }
  if (forwardSock) forwardSock->send(forwardPayload, forwardTo);
  if (haveAck && !sc.received.Messages.empty()) {
    // The handlers may send and so reuse this task's buffers: take the
    // messages out first.
    std::vector<protocol::DeliveredMessage> msgs = std::move(sc.received.Messages);
    sc.received.Messages.clear();
    for (const auto& m : msgs) handleReliableMessage(sid, m.Channel, m.SubType, m.Body);
  }
  if (overflow) {
    // A peer that overran the reassembly bound has broken its channel; the
    // next tick sees the failure and ends the session.
  }
  if (!migrationLine.empty()) {
    log(migrationLine);
    host_.DataPlaneChanged(true);
  }
  if (!disconnectLine.empty()) {
    log(disconnectLine);
    host_.DataPlaneChanged(true);
  }
}

}  // namespace tessaro::relay
