// Everything the console reads from a request or a state document: request
// bodies, client addresses, cookies, origins, Host headers, Accept headers,
// query strings, listen addresses, state documents and QR content. Any bytes must give a value or
// an error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "webui/access.h"
#include "webui/access_page.h"
#include "webui/api_bodies.h"
#include "webui/http_util.h"
#include "webui/qr.h"
#include "webui/startup.h"
#include "webui/ui_state.h"

using namespace tessaro::webui;

namespace {

// QR encoding grows with the input; long inputs only exercise the size limit.
constexpr size_t kMaxQRInput = 512;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (selector % 8) {
    case 0:
      (void)decodeEnabledBody(text);
      (void)decodeConfigBody(text);
      (void)decodeServicesBody(text);
      break;
    case 1:
      (void)decodeWOLDeviceBody(text);
      (void)decodeIDBody(text);
      (void)decodeWakeBody(text);
      break;
    case 2:
      (void)DecodeUIState(text);
      break;
    case 3:
      (void)isClientIPAllowed(true, text);
      (void)isLoopbackHost(text);
      if (auto listen = parseConsoleAddress(text, selector & 8)) {
        (void)resolveConsoleAccess(*listen, selector & 8, text, selector & 16);
      }
      break;
    case 4: {
      std::string v;
      (void)findCookie(text, kTokenCookieName, v);
      (void)tokenMatches(text, v);
      break;
    }
    case 5: {
      auto split = text.find('\n');
      std::string_view origin = text.substr(0, split);
      std::string_view host = split == std::string_view::npos ? std::string_view() : text.substr(split + 1);
      (void)isCrossSiteRequest(true, origin, host);
      (void)isAllowedHost(origin, ownHostNames(host, {std::string(host)}));
      break;
    }
    case 6: {
      (void)queryParam(text, kTokenQuery);
      (void)targetPath(text);
      httpRequest req;
      req.headers.emplace_back("Accept", std::string(text));
      (void)wantsHTML(req);
      // A configuration directory is the user's, but any text must still
      // come out escaped.
      (void)unauthorizedPage(accessHelpFor(text, text));
      break;
    }
    case 7:
      if (text.size() <= kMaxQRInput) {
        std::string s(text);
        (void)encodeQRSVG(s);
      }
      break;
  }
  return 0;
}
