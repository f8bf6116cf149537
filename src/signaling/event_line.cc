/*
 * Turns the raw bytes of an event stream into lines and a line into an EventLine. LineSplitter
 * holds an unfinished line between Feed calls, and Finish delivers what is left once the stream
 * has ended.
 */
#include "signaling/event_line.h"

#include "base/json.h"

namespace tessaro::signaling {

base::Result<EventLine> DecodeEventLine(std::string_view line) {
  auto json = base::ParseJSON(line);
  if (!json) return base::Err(json.error());
  if (!json->is_object()) return base::Err("event line is not a JSON object");
  EventLine ev;
  struct textField {
    const char* key;
    std::string* out;
  };
  for (auto f : {textField{"id", &ev.ID}, textField{"event", &ev.Event}, textField{"message", &ev.Message}}) {
    const base::Json* v = base::FindKey(*json, f.key);
    // A missing or null field keeps its default and is no error.
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return base::Err(base::Errorf("event line: {} is not a string", f.key));
    *f.out = v->get<std::string>();
  }
  if (const base::Json* t = base::FindKey(*json, "time"); t && !t->is_null()) {
    // An unsigned value above INT64_MAX would turn negative in the conversion, so
    // 9223372036854775808 is refused.
    if (t->is_number_integer() && !(t->is_number_unsigned() && t->get<uint64_t>() > uint64_t(INT64_MAX))) {
      ev.Time = t->get<int64_t>();
    } else {
      return base::Err("event line: time is not a 64-bit integer");
    }
  }
  return ev;
}

LineSplitter::LineSplitter(size_t initialBuffer, size_t maxLine) : maxLine_(maxLine) {
  pending_.reserve(initialBuffer);
}

bool LineSplitter::Feed(std::string_view chunk, const OnLine& onLine) {
  if (overflowed_) return false;
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    std::string_view part = chunk.substr(0, nl);
    // Tested before appending, so pending_ never outgrows maxLine_. A "\r" counts too: with a
    // limit of 4, "abcd\n" passes and "abcd\r\n" fails.
    if (pending_.size() + part.size() > maxLine_) {
      overflowed_ = true;
      pending_.clear();
      return false;
    }
    if (nl == std::string_view::npos) {
      pending_.append(part);
      return true;
    }
    chunk.remove_prefix(nl + 1);
    std::string_view line = part;
    if (!pending_.empty()) {
      pending_.append(part);
      line = pending_;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The view points into chunk or pending_, so onLine must not keep it after returning.
    bool more = onLine(line);
    pending_.clear();
    if (!more) return false;
  }
  return true;
}

bool LineSplitter::Finish(const OnLine& onLine) {
  if (overflowed_ || pending_.empty()) return !overflowed_;
  std::string last = std::move(pending_);
  pending_.clear();
  return onLine(last);
}

}  // namespace tessaro::signaling
