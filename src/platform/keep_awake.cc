#include "platform/keep_awake.h"

namespace tessaro::platform {

namespace {

KeepAwake& processRequest() {
  static KeepAwake* request = new KeepAwake();  // lives for the process; its lock goes with it
  return *request;
}

std::mutex refusalMu;
bool refusalSaid = false;

}  // namespace

bool RequestKeepAwake() { return processRequest().Request(); }
void WithdrawKeepAwake() { processRequest().Withdraw(); }

std::string TakeKeepAwakeRefusal() {
  std::lock_guard<std::mutex> lock(refusalMu);
  std::string refusal = processRequest().Refusal();
  if (refusalSaid || refusal.empty()) return "";
  refusalSaid = true;
  return refusal;
}

}  // namespace tessaro::platform
