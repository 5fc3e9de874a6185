#pragma once
// A transport of a test's own: compact tables and interfaces 1..n named
// "if1".."ifn", for tests of per-packet rules that need no network around it.

#include <optional>
#include <string>

#include "quonet_core/clock.h"
#include "quonet_core/identity.h"
#include "quonet_core/random.h"
#include "quonet_core/transport/transport.h"

namespace quonet_test {

inline quonet_core::transport::Transport& emplace_test_transport(std::optional<quonet_core::transport::Transport>& slot,
                                                                 const quonet_core::transport::TransportConfig& config,
                                                                 const quonet_core::Clock& clock,
                                                                 quonet_core::RandomSource& random,
                                                                 quonet_core::InterfaceId interfaces) {
  using namespace quonet_core::transport;
  slot.emplace(config, clock, new_embedded_storage(StorageCaps::compact_caps()),
               quonet_core::generate_identity(random));
  for (quonet_core::InterfaceId id = 1; id <= interfaces; ++id) slot->register_interface(id, "if" + std::to_string(id));
  return *slot;
}

}  // namespace quonet_test
