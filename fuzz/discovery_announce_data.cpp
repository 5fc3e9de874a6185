// Interface-discovery announce data arrives in announces from anyone. The
// target reads it with no stamp cost, so that inputs reach the map reader,
// and with a fixed network identity, so that encrypted inputs reach the
// decryption; whatever is accepted must be consistent with itself.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "quonet_core/discovery/announce_data.h"

namespace {

void discovery_announce_fuzz_check(bool ok) {
  if (!ok) __builtin_trap();
}

const quonet_core::Identity& discovery_announce_fuzz_identity() {
  static const quonet_core::Identity identity = [] {
    quonet_core::Bytes key(64);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return *quonet_core::identity_from_private_key(key);
  }();
  return identity;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quonet_core::discovery;
  const quonet_core::Hash16 signer{};
  const auto parsed =
      unpack_discovery_announce_data(quonet_core::ByteView(data, size), signer, 0, &discovery_announce_fuzz_identity());
  if (!parsed) return 0;
  discovery_announce_fuzz_check(!parsed->name.empty());
  discovery_announce_fuzz_check(parsed->discovery_hash == compute_discovery_hash(parsed->transport_id, parsed->name));
  for (const auto* text : {&parsed->reachable_on, &parsed->ifac_netname, &parsed->ifac_netkey}) {
    if (*text)
      discovery_announce_fuzz_check(std::ranges::none_of(**text, [](char c) { return c == '\n' || c == '\r'; }));
  }
  return 0;
}
