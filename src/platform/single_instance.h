// The single-instance guard: the first desktop start holds an abstract Unix
// socket named after the guard name and the user ID; a later start finds it
// taken, knocks with "show" so the first raises its window, and ends. Only
// knocks from the same user are heeded. The show operation runs on the
// guard's own thread; the release operation may be called from any thread.
#pragma once

#include <functional>
#include <string>

namespace tessaro::platform {

struct SingleInstance {
  // Gives the guard up; idempotent. Does nothing when no guard was taken. The
  // guard is also given up when the last copy of this operation is destroyed.
  std::function<void()> release;
  // Another instance holds the guard (and has been asked to show itself).
  bool anotherRunning = false;
};

// Takes the guard `name` for this user. When it cannot be set up at all, the
// caller goes on as the only instance (release does nothing, flag clear).
// `show` is called each time a later start knocks.
SingleInstance AcquireSingleInstance(const std::string& name, std::function<void()> show);

}  // namespace tessaro::platform
