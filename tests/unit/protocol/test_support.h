// Small fixtures shared by the protocol tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/encoding.h"
#include "base/clock.h"

namespace tessaro::protocol {

// A fixed monotonic start, far enough from zero that earlier times stay valid.
inline const base::MonoTime kT0 = base::MonoTime{} + std::chrono::seconds(1000);

// n bytes counting up from `start` (wrapping).
inline base::Bytes Seq(size_t n, uint8_t start = 0) {
  base::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
  return b;
}

}  // namespace tessaro::protocol
