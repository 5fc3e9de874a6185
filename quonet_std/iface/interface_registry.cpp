/*
 * Keeps interface records twice: in full under the registry's own lock, and in reduced form in a
 * shared view that status replies read. Writers take the registry lock first and the view lock
 * inside it, so the two copies change together. Removing an accepted connection folds its byte
 * counts into its parent server in both copies. Lookups hand out copies, so callers hold no lock
 * afterwards.
 */
#include "quonet_std/iface/interface_registry.h"

#include <charconv>

namespace quonet_std::driver {

namespace {

// The whole text must be one number that fits T: an empty text, "12x", "-1" or, for 32 bits,
// "4294967296" gives nullopt, just like a missing key.
template <typename T>
std::optional<T> registry_setting_number(const std::map<std::string, std::string>& settings, const std::string& key) {
  auto found = settings.find(key);
  if (found == settings.end()) return std::nullopt;
  T value{};
  const std::string& text = found->second;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A server as the status replies show it: the display name is its name
// there, the configured name its short name.
RegistryServerRecord registry_server_record(const InterfaceInfo& info) {
  RegistryServerRecord record;
  record.name = info.display.empty() ? info.name : info.display;
  record.short_name = info.name;
  record.type_name = std::string(info.type_name);
  // 0 is no mode number; a record that set none runs as Full.
  record.mode = info.mode == 0 ? 1 : info.mode;
  record.bitrate = info.bitrate;
  record.mtu = info.hw_mtu;
  record.closed_rx_bytes = info.gone_rx_bytes;
  record.closed_tx_bytes = info.gone_tx_bytes;
  record.announce_rate_target = registry_setting_number<std::uint32_t>(info.settings, "announce_rate_target");
  record.announce_rate_penalty = registry_setting_number<std::uint32_t>(info.settings, "announce_rate_penalty");
  record.announce_rate_grace = registry_setting_number<std::uint32_t>(info.settings, "announce_rate_grace");
  record.ifac_size = registry_setting_number<std::uint64_t>(info.settings, "ifac_size");
  return record;
}

RegistryConnectionRecord registry_connection_record(const SpawnedInterfaceInfo& info) {
  return RegistryConnectionRecord{
      .name = info.display.empty() ? info.name : info.display,
      .short_name = info.name,
      .type_name = std::string(info.type_name),
      .parent = info.parent,
  };
}

}  // namespace

// The view is made once and never replaced, so pointers from status_view() stay current for the
// registry's lifetime and beyond.
InterfaceRegistry::InterfaceRegistry() : status_view_(std::make_shared<InterfaceRegistryTable>()) {}

void InterfaceRegistry::register_interface_info(InterfaceId id, InterfaceInfo info) {
  auto state = lock_or_recover(state_);
  const bool local_server = info.type_name == LOCAL_SERVER_TYPE;
  if (local_server) state->local_server = id;
  {
    // Taken while `state` is still held; locking in the opposite order elsewhere could deadlock.
    auto view = lock_or_recover(*status_view_);
    if (local_server) view->local_server = id;
    view->servers.insert_or_assign(id, registry_server_record(info));
  }
  // The move comes last because the view's record is built from `info` above.
  state->interfaces.insert_or_assign(id, std::move(info));
}

void InterfaceRegistry::register_auto_interface(interfaces::AutoPeerCountReader peers) {
  lock_or_recover(state_)->auto_interfaces.push_back(std::move(peers));
}

// Asks each reader for its count at call time, with the registry lock held; with none registered
// the sum is 0.
std::uint64_t InterfaceRegistry::count_auto_interface_peers() {
  auto state = lock_or_recover(state_);
  std::uint64_t total = 0;
  for (const auto& peers : state->auto_interfaces) total += peers.value();
  return total;
}

// Leaves local_clients_ alone, though unregistering a local client lowers it.
void InterfaceRegistry::register_spawned_interface(InterfaceId id, SpawnedInterfaceInfo info) {
  auto state = lock_or_recover(state_);
  lock_or_recover(*status_view_)->connections.insert_or_assign(id, registry_connection_record(info));
  state->accepted.insert_or_assign(id, std::move(info));
}

// Works in three steps: read the final byte counts, move them to the parent, then lower the client
// count. An id that is not an accepted connection changes nothing, so a repeated call cannot count
// traffic twice.
void InterfaceRegistry::unregister_interface_info(InterfaceId id, InterfaceStatsTable& stats) {
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  {
    // Released before the registry lock is taken, so the two are never held together here. A
    // missing block leaves both counts at 0.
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
      // Copied out because the erase below destroys the record it sits in.
      const std::optional<InterfaceId> parent = it->second.parent;
      state->accepted.erase(it);
      auto view = lock_or_recover(*status_view_);
      view->connections.erase(id);
      if (parent) {
        if (auto server = state->interfaces.find(*parent); server != state->interfaces.end()) {
          // With 1000 bytes already gone and 250 from this connection, the server's total becomes
          // 1250.
          server->second.gone_rx_bytes += rx;
          server->second.gone_tx_bytes += tx;
          if (auto shown = view->servers.find(*parent); shown != view->servers.end()) {
            // Assigned from the full record rather than added to, so the view cannot drift from
            // it.
            shown->second.closed_rx_bytes = server->second.gone_rx_bytes;
            shown->second.closed_tx_bytes = server->second.gone_tx_bytes;
          }
        }
      }
    }
  }
  if (local_client) {
    std::uint64_t current = local_clients_->load(std::memory_order_acquire);
    // The check for 0 keeps the unsigned count from wrapping. A failed exchange reloads `current`,
    // so the check is repeated on the fresh value.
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
  // The map is copied before the temporary lock guard is destroyed at the end of the statement.
  return lock_or_recover(state_)->interfaces;
}

}  // namespace quonet_std::driver
