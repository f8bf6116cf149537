#include "platform/realtime.h"

#include <mutex>

namespace tessaro::platform {

// The system's side, in realtime_<system>.cc: called under the lock below
// when the first hold comes and when the last one goes.
void SetFineTimers(bool on);

namespace {

std::mutex holdsMu;
int holds = 0;  // holdsMu

void take() {
  std::lock_guard<std::mutex> lock(holdsMu);
  if (holds++ == 0) SetFineTimers(true);
}

void giveBack() {
  std::lock_guard<std::mutex> lock(holdsMu);
  if (--holds == 0) SetFineTimers(false);
}

}  // namespace

FineTimerHold::FineTimerHold() { take(); }

FineTimerHold::~FineTimerHold() {
  if (held_) giveBack();
}

FineTimerHold::FineTimerHold(FineTimerHold&& other) noexcept : held_(other.held_) { other.held_ = false; }

FineTimerHold& FineTimerHold::operator=(FineTimerHold&& other) noexcept {
  if (this != &other) {
    if (held_) giveBack();
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

int FineTimerHolds() {
  std::lock_guard<std::mutex> lock(holdsMu);
  return holds;
}

}  // namespace tessaro::platform
