#include "client/streams.h"

#include <algorithm>

#include "protocol/bridge_codec.h"

namespace tessaro::client {

Streams::Streams(Client& client) : client_(client) {
  client_.SetChannelHandler(protocol::kChannelTCP, [this](uint8_t sub, base::Bytes body) {
    onMessage(protocol::kChannelTCP, sub, std::move(body));
  });
  client_.SetChannelHandler(protocol::kChannelUDP, [this](uint8_t sub, base::Bytes body) {
    onMessage(protocol::kChannelUDP, sub, std::move(body));
  });
  client_.SetTunnelHandler([this](uint16_t id, base::ByteView payload) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = udp_.find(id);
    if (it == udp_.end()) return;
    it->second.inbox.emplace_back(payload.begin(), payload.end());
    cv_.notify_all();
  });
}

Streams::~Streams() {
  client_.SetChannelHandler(protocol::kChannelTCP, nullptr);
  client_.SetChannelHandler(protocol::kChannelUDP, nullptr);
  client_.SetTunnelHandler(nullptr);
}

void Streams::onMessage(uint8_t channel, uint8_t subType, base::Bytes body) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& table = channel == protocol::kChannelTCP ? tcp_ : udp_;
  if (subType == protocol::kBridgeOpened) {
    auto r = protocol::DecodeBridgeOpened(body);
    if (!r) return;
    auto it = table.find(r->id);
    if (it != table.end()) it->second.opened = std::make_pair(r->ok, r->error);
  } else if (channel == protocol::kChannelTCP && subType == protocol::kTCPData) {
    auto d = protocol::DecodeTCPData(body);
    if (!d) return;
    auto it = table.find(d->id);
    if (it != table.end() && !d->data.empty()) it->second.inbox.emplace_back(d->data.begin(), d->data.end());
  } else if ((channel == protocol::kChannelTCP && subType == protocol::kTCPClose) ||
             (channel == protocol::kChannelUDP && subType == protocol::kUDPClose)) {
    auto id =
        channel == protocol::kChannelTCP ? protocol::DecodeTCPClose(body) : protocol::DecodeUDPClose(body);
    if (!id) return;
    auto it = table.find(*id);
    if (it != table.end()) ++it->second.closeNotices;
  } else {
    return;
  }
  cv_.notify_all();
}

base::Result<uint16_t> Streams::open(uint8_t channel, const std::string& target, uint16_t port,
                                     base::Duration timeout) {
  uint16_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto& table = channel == protocol::kChannelTCP ? tcp_ : udp_;
    uint16_t& next = channel == protocol::kChannelTCP ? nextTCP_ : nextUDP_;
    id = next++;
    table[id] = pipe{};
  }
  auto bg = base::Context::Background();
  if (!client_.SendReliable(channel, protocol::kBridgeOpen, protocol::EncodeBridgeOpen(id, port, target),
                            *bg)) {
    return base::Err("the session's reliable channel failed");
  }
  std::unique_lock<std::mutex> lock(mu_);
  auto& table = channel == protocol::kChannelTCP ? tcp_ : udp_;
  if (!cv_.wait_for(lock, timeout, [&] { return table[id].opened.has_value(); })) {
    return base::Err("no open result from the relay");
  }
  auto [ok, text] = *table[id].opened;
  if (!ok) {
    table.erase(id);
    return base::Err(text);
  }
  return id;
}

base::Result<uint16_t> Streams::OpenTCP(const std::string& target, uint16_t port, base::Duration timeout) {
  return open(protocol::kChannelTCP, target, port, timeout);
}

base::Result<uint16_t> Streams::OpenUDP(const std::string& target, uint16_t port, base::Duration timeout) {
  return open(protocol::kChannelUDP, target, port, timeout);
}

bool Streams::WriteTCP(uint16_t id, base::ByteView data, const base::Context& stop) {
  for (size_t off = 0; off < data.size(); off += protocol::kTCPChunkSize) {
    size_t n = std::min(protocol::kTCPChunkSize, data.size() - off);
    if (!client_.SendReliable(protocol::kChannelTCP, protocol::kTCPData,
                              protocol::EncodeTCPData(id, data.subspan(off, n)), stop)) {
      return false;
    }
  }
  return true;
}

std::optional<base::Bytes> Streams::ReadTCP(uint16_t id, base::Duration timeout, bool& closed) {
  std::unique_lock<std::mutex> lock(mu_);
  closed = false;
  auto it = tcp_.find(id);
  if (it == tcp_.end()) {
    closed = true;
    return std::nullopt;
  }
  cv_.wait_for(lock, timeout, [&] { return !it->second.inbox.empty() || it->second.closeNotices > 0; });
  if (!it->second.inbox.empty()) {
    base::Bytes out = std::move(it->second.inbox.front());
    it->second.inbox.pop_front();
    return out;
  }
  closed = it->second.closeNotices > 0;
  return std::nullopt;
}

void Streams::CloseTCP(uint16_t id) {
  auto bg = base::Context::Background();
  (void)client_.SendReliable(protocol::kChannelTCP, protocol::kTCPClose, protocol::EncodeTCPClose(id), *bg);
}

void Streams::ReleaseTCP(uint16_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  tcp_.erase(id);
}

int Streams::TCPCloseNotices(uint16_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = tcp_.find(id);
  return it == tcp_.end() ? 0 : it->second.closeNotices;
}

base::Status Streams::SendUDP(uint16_t id, base::ByteView payload) {
  return client_.SendSession(protocol::TypeTunnelData, protocol::EncodeTunnelData(id, payload));
}

std::optional<base::Bytes> Streams::RecvUDP(uint16_t id, base::Duration timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  auto it = udp_.find(id);
  if (it == udp_.end()) return std::nullopt;
  if (!cv_.wait_for(lock, timeout, [&] { return !it->second.inbox.empty(); })) return std::nullopt;
  base::Bytes out = std::move(it->second.inbox.front());
  it->second.inbox.pop_front();
  return out;
}

void Streams::CloseUDP(uint16_t id) {
  auto bg = base::Context::Background();
  (void)client_.SendReliable(protocol::kChannelUDP, protocol::kUDPClose, protocol::EncodeUDPClose(id), *bg);
}

bool Streams::UDPClosedByRelay(uint16_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = udp_.find(id);
  return it != udp_.end() && it->second.closeNotices > 0;
}

bool Streams::AwaitUDPClose(uint16_t id, base::Duration timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  auto it = udp_.find(id);
  if (it == udp_.end()) return false;
  return cv_.wait_for(lock, timeout, [&] { return it->second.closeNotices > 0; });
}

}  // namespace tessaro::client
