// The control socket of a running `tessaro-away up`: a Unix stream socket
// (mode 0600, in the user's runtime directory) on which the other commands
// of the same user ask one question per connection, a line such as
// "status", "consoles" or "wake 192.168.1.20", and read one JSON line back.
//
// ParseControlRequest is pure. ControlServer owns the socket and one thread;
// the handler runs on that thread, one request at a time. ControlCall is the
// asking side.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace tessaro::client {

struct ControlRequest {
  enum class Kind { Status, Consoles, Wake };
  Kind What = Kind::Status;
  std::string IP;         // Wake: the console's LAN IPv4 address
  std::string RegistKey;  // Wake: the console's registration credential, may be empty
};

// The longest request line taken.
inline constexpr size_t kMaxControlLine = 512;

base::Result<ControlRequest> ParseControlRequest(std::string_view line);

// $XDG_RUNTIME_DIR/tessaro-away.sock; else control.sock beside the
// configuration file `configPath`.
std::string DefaultControlSocketPath(const std::string& configPath);

class ControlServer {
 public:
  using Handler = std::function<std::string(const ControlRequest&)>;
  ControlServer() = default;
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Listens on `path`. A socket file nobody answers on is replaced; one a
  // running client answers on is an error (two `up` for one user).
  base::Status Start(const std::string& path, Handler handler);
  void Stop();

 private:
  void loop();
  std::string path_;
  Handler handler_;
  int fd_ = -1;
  base::ContextPtr stop_;
  base::CancelFunc cancel_;
  std::thread thread_;
};

// Sends one request line and returns the answer line.
base::Result<std::string> ControlCall(const std::string& path, std::string_view line, base::Duration timeout);

}  // namespace tessaro::client
