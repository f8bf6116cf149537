// ParseSTUNMappedAddress on arbitrary datagrams. The transaction ID is taken
// from the input itself so that the attribute walk is reached.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "network/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessaro::network;
  STUNTransactionID tx{};
  if (size >= 20) std::memcpy(tx.data(), data + 8, tx.size());
  auto r = ParseSTUNMappedAddress({data, size}, tx);
  if (r && r->ip.size() > 15) __builtin_trap();
  return 0;
}
