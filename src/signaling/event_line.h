// The subscription stream of the publish/subscribe server: newline-delimited
// JSON events, read with a bounded line splitter. Everything here reads
// outside input and is total: any bytes give a value or an error. Values
// only; not shared between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessaro::signaling {

inline constexpr std::string_view kEventOpen = "open";
inline constexpr std::string_view kEventMessage = "message";
inline constexpr std::string_view kEventKeepalive = "keepalive";

// One event of the stream (ntfyEventLine).
struct EventLine {
  std::string ID;       // "id"; not used
  int64_t Time = 0;     // "time": server time in whole Unix seconds
  std::string Event;    // "event"
  std::string Message;  // "message": the sealed text of a message event
};

// Decodes one line (already trimmed): a JSON object; keys in any letter case,
// unknown keys ignored, a wrong type is an error.
base::Result<EventLine> DecodeEventLine(std::string_view line);

// Cuts a byte stream into lines. Lines may end in "\n" or "\r\n"; a line
// longer than the limit makes Feed fail, after which the splitter stays
// failed.
class LineSplitter {
 public:
  using OnLine = std::function<bool(std::string_view line)>;

  LineSplitter(size_t initialBuffer, size_t maxLine);

  // Feeds a chunk; calls onLine for every complete line (without its end).
  // False when a line overflowed or onLine asked to stop.
  bool Feed(std::string_view chunk, const OnLine& onLine);
  // The text after the last line end, delivered at the end of the stream.
  bool Finish(const OnLine& onLine);
  bool Overflowed() const { return overflowed_; }

 private:
  std::string pending_;
  size_t maxLine_;
  bool overflowed_ = false;
};

}  // namespace tessaro::signaling
