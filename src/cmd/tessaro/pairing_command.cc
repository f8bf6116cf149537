#include "cmd/tessaro/pairing_command.h"

#include <fmt/format.h>

#include <chrono>

#include "base/context.h"
#include "base/json.h"
#include "base/strings.h"
#include "cmd/tessaro/process.h"
#include "cmd/tessaro/ready_file.h"
#include "cmd/tessaro/station.h"
#include "network/address.h"
#include "network/http_client.h"
#include "profile/config_store.h"
#include "webui/access.h"

namespace tessaro::cmd {

namespace {

constexpr int kPairingPrinted = 0;
constexpr int kNoStationAnswers = 1;
constexpr const char* kHTTPPrefix = "http://";
constexpr auto kPairingRequestTimeout = std::chrono::seconds(5);

}  // namespace

int runPairingCommand(const std::string& configDirGiven, std::FILE* out, std::FILE* err,
                      const std::function<std::string(const std::string&)>& renderQR) {
  std::string configDir = configDirGiven;
  if (configDir.empty()) {
    auto dir = profile::DefaultConfigDir();
    configDir = dir ? *dir : std::string(".");
  }
  std::string path = joinPath(configDir, kConsoleRecordName);
  auto record = readReadyFile(path);
  if (!record || !recordedProcessRuns(*record)) {
    fmt::print(err,
               "未找到正在运行的 Tessaro（{} 不可读或已过期）：请先启动基站；"
               "若它使用别的配置目录，请以相同的 --config-dir 运行本命令\n",
               path);
    return kNoStationAnswers;
  }

  // The console's own address; one that listens on every address is asked
  // on loopback.
  std::string_view rest = record->url;
  if (base::HasPrefix(rest, kHTTPPrefix)) rest.remove_prefix(std::string_view(kHTTPPrefix).size());
  std::string host = "127.0.0.1";
  if (auto hp = network::SplitHostPort(rest.substr(0, rest.find('/')));
      hp && !hp->host.empty() && hp->host != "0.0.0.0") {
    host = hp->host;
  }
  network::HTTPRequest req;
  req.url = fmt::format("http://{}/api/state", network::JoinHostPort(host, record->port));
  if (!record->token.empty()) req.headers.push_back({webui::kTokenHeader, record->token});
  req.maxBody = 1 << 20;
  network::HTTPClient client(network::NewPlainHTTPTransport(), kPairingRequestTimeout);
  auto resp = client.Do(*base::Context::Background(), req);
  if (!resp || resp->status != 200) {
    fmt::print(err, "无法从正在运行的 Tessaro（PID {}）读取配对信息：{}\n", record->pid,
               resp ? fmt::format("HTTP {}", resp->status) : resp.error().Message());
    return kNoStationAnswers;
  }
  auto state = base::ParseJSON(resp->body);
  std::string link;
  std::string qrLink;
  if (state && state->is_object()) {
    try {
      link = state->value("pairingURL", "");
      qrLink = state->value("qrPairingURL", "");
    } catch (const std::exception&) {
      link.clear();
    }
  }
  if (link.empty()) {
    fmt::print(err, "正在运行的 Tessaro（PID {}）没有给出配对链接\n", record->pid);
    return kNoStationAnswers;
  }
  fmt::print(out, "管理控制台：{}\n", record->url);
  fmt::print(out, "手机配对链接：{}\n", link);
  std::string qr = renderQR(qrLink.empty() ? link : qrLink);
  if (!qr.empty()) fmt::print(out, "\n请使用 iPhone / iPad 版 Bellwyn 扫描下方配对二维码：\n{}", qr);
  std::fflush(out);
  return kPairingPrinted;
}

}  // namespace tessaro::cmd
