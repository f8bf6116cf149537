// A minimal phone for the relay's in-process tests: one UDP socket on
// loopback, the handshake, sealed session packets and the phone's end of the
// reliable channel, built from the protocol package alone.
#pragma once

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "network/batch_io.h"
#include "network/udp.h"
#include "protocol/crypto.h"
#include "protocol/packets.h"
#include "protocol/reliable.h"
#include "protocol/seal.h"
#include "tests/unit/loopback_tcp.h"

namespace tessaro::relay::testing {

using namespace std::chrono_literals;

struct received {
  uint8_t type = 0;
  uint64_t sessionID = 0;
  uint64_t nonce = 0;
  base::Bytes body;
};

class TestPhone {
 public:
  // `localIP` is any loopback address (127.0.0.0/8), so tests can speak from
  // several source addresses.
  TestPhone(uint16_t relayPort, base::Bytes secret, std::string localIP = "127.0.0.1")
      : secret_(std::move(secret)), localIP_(std::move(localIP)) {
    relay_ = *network::UDPAddr::Parse("127.0.0.1:" + std::to_string(relayPort));
    psk_ = *protocol::AEAD::New(secret_);
    rebind();
  }

  // A fresh local socket: the phone's address changes as on a network switch.
  void rebind() {
    auto s = network::ListenUDP4(*base::Context::Background(), localIP_ + ":0");
    sock_ = std::move(*s);
  }
  uint16_t localPort() const { return sock_.LocalAddr().port; }

  void sendRaw(base::ByteView wire) { (void)sock_.SendTo(wire, relay_); }
  // Sends the wires with one sendmmsg, equal sizes as one GSO message; the
  // number of GSO messages it took.
  uint64_t sendBatch(const std::vector<base::Bytes>& wires) {
    network::DatagramSender sender(static_cast<int>(wires.size()), 2048);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(relay_.port);
    for (const auto& w : wires) {
      std::memcpy(sender.next(), w.data(), w.size());
      sender.commit(w.size(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    (void)sender.flush(sock_.Fd());
    return sender.gsoMessages();
  }

  base::Bytes sealHandshake(uint8_t type, base::ByteView body, uint64_t sessionID = 0) {
    base::Bytes out;
    (void)protocol::SealWithAEADInto(out, type, sessionID, protocol::RandomNonceCounter(false), body,
                                     psk_.get());
    return out;
  }

  // Waits for one datagram that opens with the session key or the pairing
  // secret; nullopt after the time-out.
  std::optional<received> recv(std::chrono::milliseconds timeout = 2000ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      if (!loopback::WaitReadable(sock_.Fd(), static_cast<int>(left.count()))) continue;
      uint8_t buf[4096];
      long n = network::sys::RecvFrom(sock_.Fd(), buf, sizeof buf, nullptr, nullptr);
      if (n <= 0) continue;
      base::ByteView wire(buf, static_cast<size_t>(n));
      lastWire_.assign(wire.begin(), wire.end());
      base::Bytes plain;
      std::optional<protocol::OpenedPacket> opened;
      if (session_) opened = protocol::OpenWithAEAD(wire, session_.get(), plain);
      if (!opened) opened = protocol::OpenWithAEAD(wire, psk_.get(), plain);
      if (!opened) continue;
      return received{opened->Type, opened->SessionID, opened->Nonce,
                      base::Bytes(opened->Body.begin(), opened->Body.end())};
    }
  }

  // Counts the datagrams of `type` that arrive until none has come for `quiet`.
  size_t countArrivals(uint8_t type, std::chrono::milliseconds quiet) {
    size_t n = 0;
    while (auto r = recv(quiet)) n += r->type == type ? 1 : 0;
    return n;
  }

  // Nothing at all arrives within the window.
  bool silentFor(std::chrono::milliseconds window) {
    return !loopback::WaitReadable(sock_.Fd(), static_cast<int>(window.count()));
  }

  std::optional<protocol::Pong> probe(base::Bytes& bodyOut) {
    base::Bytes token(8, 0x11), nonce(16, 0x22);
    sendRaw(sealHandshake(protocol::TypeProbe, protocol::EncodeProbe(token, nonce)));
    auto r = recvType(protocol::TypePong);
    if (!r) return std::nullopt;
    bodyOut = r->body;
    return protocol::DecodePong(bodyOut);
  }

  // Sends a hello and waits for the hello-ack; installs the session key. With
  // `prove` the phone then pings, as a phone does, so that the relay admits
  // the session, and waits for the answer.
  std::optional<protocol::HelloAck> hello(const std::string& name, uint16_t caps,
                                          std::optional<base::Bytes> clientNonce = std::nullopt,
                                          bool prove = true) {
    if (clientNonce) {
      clientNonce_ = *clientNonce;
    } else {
      clientNonce_.resize(16);
      base::RandomBytes(clientNonce_);
    }
    helloWire_ = sealHandshake(protocol::TypeHello, protocol::EncodeHello(clientNonce_, 1200, name, caps));
    sendRaw(helloWire_);
    // Generous: a machine busy with other test programs can stall the relay's
    // first answer for a while.
    auto r = recvType(protocol::TypeHelloAck, 5000ms);
    if (!r) return std::nullopt;
    helloAckBody_ = r->body;
    auto ack = protocol::DecodeHelloAck(helloAckBody_);
    if (!ack) return std::nullopt;
    sessionID_ = ack->SessionID;
    auto key = protocol::DeriveSessionKey(secret_, clientNonce_, ack->ServerNonce);
    session_ = *protocol::AEAD::New(*key);
    if (prove) {
      sendSession(protocol::TypePing, base::Bytes{'p', 'r', 'o', 'o', 'f'});
      if (!recvType(protocol::TypePing, 5000ms)) return std::nullopt;
    }
    return ack;
  }

  base::Bytes sealSession(uint8_t type, base::ByteView body) {
    base::Bytes out;
    (void)protocol::SealWithAEADInto(out, type, sessionID_, ++nonce_, body, session_.get());
    return out;
  }
  void sendSession(uint8_t type, base::ByteView body) { sendRaw(sealSession(type, body)); }

  std::optional<received> recvType(uint8_t type, std::chrono::milliseconds timeout = 2000ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      auto r = recv(left);
      if (!r) return std::nullopt;
      if (r->type == protocol::TypeReliable) {
        handleReliable(*r);
        if (type == protocol::TypeReliable) return r;
        continue;
      }
      if (r->type == type) return r;
      if (onOther) onOther(*r);
    }
  }

  // Sends one reliable message.
  void sendReliable(uint8_t channel, uint8_t subType, base::ByteView body) {
    for (base::ByteView frame : channel_.Enqueue(channel, subType, body, std::chrono::steady_clock::now())) {
      sendSession(protocol::TypeReliable, frame);
    }
  }

  // Pumps the socket until a reliable message that `match` accepts arrives.
  std::optional<protocol::DeliveredMessage> awaitMessage(
      const std::function<bool(const protocol::DeliveredMessage&)>& match,
      std::chrono::milliseconds timeout = 3000ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (size_t i = 0; i < inbox_.size(); ++i) {
        if (match(inbox_[i])) {
          auto m = std::move(inbox_[i]);
          inbox_.erase(inbox_.begin() + static_cast<ptrdiff_t>(i));
          return m;
        }
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      auto r = recv(left);
      if (!r) return std::nullopt;
      if (r->type == protocol::TypeReliable) {
        handleReliable(*r);
      } else if (r->type == protocol::TypeReliableAck) {
        channel_.ProcessAck(r->body);
      } else if (onOther) {
        onOther(*r);
      }
    }
  }
  std::optional<protocol::DeliveredMessage> awaitSub(uint8_t channel, uint8_t subType,
                                                     std::chrono::milliseconds timeout = 3000ms) {
    return awaitMessage(
        [&](const protocol::DeliveredMessage& m) { return m.Channel == channel && m.SubType == subType; },
        timeout);
  }

  // Pumps the socket until at most `limit` of the phone's reliable frames
  // wait for an acknowledgement, resending frames whose time has come (a
  // datagram lost on a loaded machine would otherwise stall the channel);
  // false after the time-out.
  bool awaitWindow(size_t limit, std::chrono::milliseconds timeout = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (channel_.UnackedCount() > limit) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      for (base::ByteView frame : channel_.DueRetransmits(now).Frames)
        sendSession(protocol::TypeReliable, frame);
      auto r = recv(50ms);
      if (!r) continue;
      if (r->type == protocol::TypeReliable) {
        handleReliable(*r);
      } else if (r->type == protocol::TypeReliableAck) {
        channel_.ProcessAck(r->body);
      } else if (onOther) {
        onOther(*r);
      }
    }
    return true;
  }

  uint64_t sessionID() const { return sessionID_; }
  // The last hello exactly as it went out (for replays).
  const base::Bytes& helloWire() const { return helloWire_; }
  // The last hello's client nonce sealed anew, as a phone resends it.
  base::Bytes resealedHello() {
    return sealHandshake(protocol::TypeHello, protocol::EncodeHello(clientNonce_, 1200, "again", 0));
  }
  const base::Bytes& lastWire() const { return lastWire_; }
  std::vector<protocol::DeliveredMessage>& inbox() { return inbox_; }
  // Packets that are neither reliable frames nor the type awaited.
  std::function<void(const received&)> onOther;

 private:
  void handleReliable(const received& r) {
    auto res = channel_.Receive(r.body);
    if (!res.Ok) return;
    sendSession(protocol::TypeReliableAck, res.Ack);
    for (auto& m : res.Messages) inbox_.push_back(std::move(m));
  }

  base::Bytes secret_;
  std::string localIP_;
  base::Bytes helloWire_;
  network::UDPAddr relay_;
  network::UDPSocket sock_;
  protocol::AEADPtr psk_;
  protocol::AEADPtr session_;
  base::Bytes clientNonce_;
  base::Bytes helloAckBody_;
  uint64_t sessionID_ = 0;
  uint64_t nonce_ = 0;
  protocol::ReliableChannel channel_;
  std::vector<protocol::DeliveredMessage> inbox_;
  base::Bytes lastWire_;
};

}  // namespace tessaro::relay::testing
