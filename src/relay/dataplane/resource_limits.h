// Ceilings that keep one phone from exhausting the relay. ByteBudget counts
// bytes held in memory (data queued towards LAN hosts) against a ceiling;
// OpenQuota counts the open TCP streams or UDP tunnels of each session and of
// the whole relay. The relay owns one of each kind; what they grant (bytes
// taken, a Slot) is given back by its holder, and a Slot may outlive the
// quota that issued it. Every call is thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/context.h"

namespace tessaro::relay {

class ByteBudget {
 public:
  explicit ByteBudget(size_t limit) : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Takes n bytes unless that would pass the ceiling; then takes nothing.
  bool TryTake(size_t n);
  // Gives back bytes taken earlier.
  void Give(size_t n);
  size_t Used() const { return used_.load(std::memory_order_relaxed); }
  size_t Limit() const { return limit_; }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

class OpenQuota {
 public:
  struct Limits {
    size_t perSession = 0;
    size_t total = 0;
  };
  // One open stream or tunnel's place; destroying it gives the place back.
  class Slot;

  explicit OpenQuota(Limits limits);
  OpenQuota(const OpenQuota&) = delete;
  OpenQuota& operator=(const OpenQuota&) = delete;

  // A place for one more opening of the session, or null when the session or
  // the relay is at its ceiling.
  std::unique_ptr<Slot> TryAcquire(uint64_t sessionID);
  // Whether a refusal at `now` should be logged: at most one line per
  // interval, so a phone that keeps asking does not flood the log.
  bool ShouldReportRefusal(base::MonoTime now, base::Duration interval);
  Limits CurrentLimits() const;
  size_t OpenCount(uint64_t sessionID) const;
  size_t OpenTotal() const;
  // Later acquisitions use the new ceilings; places already held stay.
  void SetLimits(Limits limits);

 private:
  struct counts {
    mutable std::mutex mu;
    Limits limits;
    std::map<uint64_t, size_t> perSession;
    size_t total = 0;
    std::optional<base::MonoTime> lastReport;
  };
  std::shared_ptr<counts> counts_;
};

class OpenQuota::Slot {
 public:
  ~Slot();
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  friend class OpenQuota;
  Slot(std::shared_ptr<counts> c, uint64_t sessionID) : counts_(std::move(c)), sessionID_(sessionID) {}
  std::shared_ptr<counts> counts_;
  uint64_t sessionID_;
};

// The ceilings of a relay's bridges: open streams and tunnels per session
// and in total, and the bytes waiting to be written towards LAN hosts per
// stream and in total.
struct bridgeLimits {
  OpenQuota streams;
  OpenQuota tunnels;
  std::shared_ptr<ByteBudget> tcpWriteBudget;
  size_t tcpStreamQueueLimit = 0;
};

// The production ceilings.
std::unique_ptr<bridgeLimits> defaultBridgeLimits();

}  // namespace tessaro::relay
