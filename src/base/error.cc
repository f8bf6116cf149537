/*
 * Builds sentinel and wrapping errors and searches a chain of causes for a match.
 */
#include "base/error.h"

namespace tessaro::base {

Error Error::Sentinel(std::string message) {
  Error e(std::move(message));
  e.identity_ = std::make_shared<const int>(0);
  return e;
}

Error Error::Wrap(std::string message, const Error& cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

// Sentinels match by shared pointer, so equal text is not enough. A target without identity
// matches by text, and only against errors without identity.
bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (target.identity_ ? e->identity_ == target.identity_
                         : (!e->identity_ && e->message_ == target.message_)) {
      return true;
    }
  }
  return false;
}

}  // namespace tessaro::base
