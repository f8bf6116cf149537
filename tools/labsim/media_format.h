// The payload format of the lab's console media source, shared with the
// reference phone so it can check every packet it received or rebuilt and
// measure one-way delay. Packets look like console remote-play traffic to the
// relay's classifier (first byte 0x02 video with a valid video header, 0x03
// audio, small control packets) and carry, from byte 1 on:
//
//   1..2   magic "LS"
//   3..4   video frame index (video only)
//   5..8   unit index << 21 | (units - 1) << 10 | FEC units (video only)
//   9..16  send time, monotonic nanoseconds (all namespaces share the clock)
//   17..19 zero (byte 19 is the audio marker position; kept 0)
//   20..23 packet counter of the stream
//   24..27 FNV-1a of every other byte of the packet
//   28..   filler derived from the counter
//
// Header-only and pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tessaro::labsim {

inline constexpr size_t kMediaHeaderSize = 28;
inline constexpr uint8_t kMediaVideo = 0x02;
inline constexpr uint8_t kMediaAudio = 0x03;
inline constexpr uint8_t kMediaControl = 0x00;

inline void mediaPut16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void mediaPut32(uint8_t* p, uint32_t v) {
  mediaPut16(p, static_cast<uint16_t>(v >> 16));
  mediaPut16(p + 2, static_cast<uint16_t>(v));
}
inline void mediaPut64(uint8_t* p, uint64_t v) {
  mediaPut32(p, static_cast<uint32_t>(v >> 32));
  mediaPut32(p + 4, static_cast<uint32_t>(v));
}
inline uint32_t mediaGet32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline uint64_t mediaGet64(const uint8_t* p) { return (uint64_t{mediaGet32(p)} << 32) | mediaGet32(p + 4); }

inline uint32_t mediaChecksum(const uint8_t* p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) {
    if (i >= 24 && i < 28) continue;
    h = (h ^ p[i]) * 16777619u;
  }
  return h;
}

// Fills p[0, n) (n >= kMediaHeaderSize) as one packet of the given kind.
inline void BuildMediaPacket(uint8_t* p, size_t n, uint8_t kind, uint16_t frame, uint32_t unit,
                             uint32_t units, uint32_t counter, uint64_t sendNanos) {
  for (size_t i = 0; i < kMediaHeaderSize; ++i) p[i] = 0;
  p[0] = kind;
  p[1] = 'L';
  p[2] = 'S';
  if (kind == kMediaVideo) {
    mediaPut16(p + 3, frame);
    uint32_t total = units == 0 ? 1 : units;
    mediaPut32(p + 5, (unit << 21) | (((total - 1) & 0x7FF) << 10));
  }
  mediaPut64(p + 9, sendNanos);
  mediaPut32(p + 20, counter);
  for (size_t i = kMediaHeaderSize; i < n; ++i) p[i] = static_cast<uint8_t>(counter * 31u + i * 7u);
  mediaPut32(p + 24, mediaChecksum(p, n));
}

struct MediaPacketInfo {
  uint8_t kind = 0;
  uint32_t counter = 0;
  uint64_t sendNanos = 0;
  bool intact = false;  // the checksum matches
};

// nullopt for packets that do not carry the lab format at all.
inline std::optional<MediaPacketInfo> InspectMediaPacket(const uint8_t* p, size_t n) {
  if (n < kMediaHeaderSize || p[1] != 'L' || p[2] != 'S') return std::nullopt;
  MediaPacketInfo info;
  info.kind = p[0];
  info.counter = mediaGet32(p + 20);
  info.sendNanos = mediaGet64(p + 9);
  info.intact = mediaGet32(p + 24) == mediaChecksum(p, n);
  return info;
}

}  // namespace tessaro::labsim
