#include "relay/dataplane/resource_limits.h"

namespace tessaro::relay {

namespace {

// A phone's browser or app opens a few dozen connections at most; the totals
// keep every session's streams and tunnels together well inside the default
// 1024 descriptors (a tunnel holds two: its socket and its stop signal).
constexpr OpenQuota::Limits kStreamLimits{64, 192};
constexpr OpenQuota::Limits kTunnelLimits{32, 96};
// A host that reads slowly gets this much of the phone's data ahead of it.
constexpr size_t kTCPStreamQueueLimit = size_t{4} << 20;
constexpr size_t kTCPTotalQueueLimit = size_t{32} << 20;

}  // namespace

std::unique_ptr<bridgeLimits> defaultBridgeLimits() {
  auto l = std::unique_ptr<bridgeLimits>(new bridgeLimits{OpenQuota(kStreamLimits), OpenQuota(kTunnelLimits),
                                                          std::make_shared<ByteBudget>(kTCPTotalQueueLimit),
                                                          kTCPStreamQueueLimit});
  return l;
}

bool ByteBudget::TryTake(size_t n) {
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (n > limit_ || used > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

void ByteBudget::Give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

OpenQuota::OpenQuota(Limits limits) : counts_(std::make_shared<counts>()) { counts_->limits = limits; }

std::unique_ptr<OpenQuota::Slot> OpenQuota::TryAcquire(uint64_t sessionID) {
  std::lock_guard<std::mutex> lock(counts_->mu);
  size_t& mine = counts_->perSession[sessionID];
  if (mine >= counts_->limits.perSession || counts_->total >= counts_->limits.total) {
    if (mine == 0) counts_->perSession.erase(sessionID);
    return nullptr;
  }
  ++mine;
  ++counts_->total;
  return std::unique_ptr<Slot>(new Slot(counts_, sessionID));
}

bool OpenQuota::ShouldReportRefusal(base::MonoTime now, base::Duration interval) {
  std::lock_guard<std::mutex> lock(counts_->mu);
  if (counts_->lastReport && now - *counts_->lastReport < interval) return false;
  counts_->lastReport = now;
  return true;
}

OpenQuota::Limits OpenQuota::CurrentLimits() const {
  std::lock_guard<std::mutex> lock(counts_->mu);
  return counts_->limits;
}

size_t OpenQuota::OpenCount(uint64_t sessionID) const {
  std::lock_guard<std::mutex> lock(counts_->mu);
  auto it = counts_->perSession.find(sessionID);
  return it == counts_->perSession.end() ? 0 : it->second;
}

size_t OpenQuota::OpenTotal() const {
  std::lock_guard<std::mutex> lock(counts_->mu);
  return counts_->total;
}

void OpenQuota::SetLimits(Limits limits) {
  std::lock_guard<std::mutex> lock(counts_->mu);
  counts_->limits = limits;
}

OpenQuota::Slot::~Slot() {
  std::lock_guard<std::mutex> lock(counts_->mu);
  auto it = counts_->perSession.find(sessionID_);
  if (it != counts_->perSession.end() && --it->second == 0) counts_->perSession.erase(it);
  --counts_->total;
}

}  // namespace tessaro::relay
