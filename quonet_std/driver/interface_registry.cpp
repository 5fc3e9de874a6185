/*
 * Keeps the node's records of configured, automatic and accepted interfaces behind one lock. When
 * an accepted interface goes away, its byte counts are added to its parent's record, so the
 * parent's totals outlive it. Lookups return copies, which stay valid after the lock is released.
 */
#include "quonet_std/driver/interface_registry.h"

namespace quonet_std::driver {

// Registering an id again replaces the whole record, including the byte totals gathered from
// departed children.
void InterfaceRegistry::register_interface_info(InterfaceId id, InterfaceInfo info) {
  auto state = lock_or_recover(state_);
  if (info.type_name == LOCAL_SERVER_TYPE) state->local_server = id;
  state->interfaces.insert_or_assign(id, std::move(info));
}

void InterfaceRegistry::register_auto_interface(interfaces::AutoPeerCountReader peers) {
  lock_or_recover(state_)->auto_interfaces.push_back(std::move(peers));
}

std::uint64_t InterfaceRegistry::count_auto_interface_peers() {
  auto state = lock_or_recover(state_);
  std::uint64_t total = 0;
  for (const auto& peers : state->auto_interfaces) total += peers.value();
  return total;
}

void InterfaceRegistry::register_spawned_interface(InterfaceId id, SpawnedInterfaceInfo info) {
  lock_or_recover(state_)->accepted.insert_or_assign(id, std::move(info));
}

// Call this while the stats table still holds the id; otherwise the final counts are taken as
// zero. A second call for the same id finds no accepted record and changes nothing.
void InterfaceRegistry::unregister_interface_info(InterfaceId id, InterfaceStatsTable& stats) {
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  {
    // This lock is released before the registry's own is taken, so the two are never held together
    // here.
    auto table = lock_or_recover(stats);
    if (auto it = table->find(id); it != table->end() && it->second) {
      rx = it->second->rx_bytes.load(std::memory_order_relaxed);
      tx = it->second->tx_bytes.load(std::memory_order_relaxed);
    }
  }
  bool local_client = false;
  {
    auto state = lock_or_recover(state_);
    auto it = state->accepted.find(id);
    if (it != state->accepted.end()) {
      local_client = it->second.type_name == LOCAL_CLIENT_TYPE;
      const std::optional<InterfaceId> parent = it->second.parent;
      state->accepted.erase(it);
      if (parent) {
        // If the parent is no longer registered, the child's bytes are dropped.
        if (auto server = state->interfaces.find(*parent); server != state->interfaces.end()) {
          server->second.gone_rx_bytes += rx;
          server->second.gone_tx_bytes += tx;
        }
      }
    }
  }
  if (local_client) {
    // A failed exchange reloads current, and the loop stops at 0, so the unsigned count cannot
    // wrap below zero.
    std::uint64_t current = local_clients_->load(std::memory_order_acquire);
    while (current > 0 && !local_clients_->compare_exchange_weak(current, current - 1, std::memory_order_acq_rel)) {
    }
  }
}

std::optional<InterfaceInfo> InterfaceRegistry::interface_info(InterfaceId id) {
  auto state = lock_or_recover(state_);
  auto it = state->interfaces.find(id);
  if (it == state->interfaces.end()) return std::nullopt;
  return it->second;
}

std::optional<SpawnedInterfaceInfo> InterfaceRegistry::spawned_interface(InterfaceId id) {
  auto state = lock_or_recover(state_);
  auto it = state->accepted.find(id);
  if (it == state->accepted.end()) return std::nullopt;
  return it->second;
}

std::optional<InterfaceId> InterfaceRegistry::local_server() { return lock_or_recover(state_)->local_server; }

std::map<InterfaceId, InterfaceInfo> InterfaceRegistry::all_interfaces() {
  return lock_or_recover(state_)->interfaces;
}

}  // namespace quonet_std::driver
