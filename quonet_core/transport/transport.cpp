#include "quonet_core/transport/transport.h"

#include <algorithm>

#include "quonet_core/hash.h"
#include "quonet_core/log.h"
#include "quonet_core/text.h"

namespace quonet_core::transport {

namespace {

// Destination hash of one of the transport's control destinations: an app
// name with aspects and no identity.
Hash16 control_destination_hash(std::string_view full_name) {
  Hash32 name = full_hash(as_bytes(full_name));
  return truncated_hash(ByteView(name.data(), 10));
}

struct Fraction {
  std::uint64_t numerator;
  std::uint64_t denominator;
};

Fraction cost_fraction(const PathCost& cost) {
  if (cost.kind != 1) return {cost.hops, 1};
  if (cost.a == 0) return {4294967295ULL, 1};
  return {std::uint64_t{cost.b} * cost.b, std::uint64_t{cost.a} * cost.a};
}

}  // namespace

bool path_cost_less(const PathCost& a, const PathCost& b) {
  // Numerators and denominators are below 2^32, so the cross products fit.
  Fraction x = cost_fraction(a), y = cost_fraction(b);
  return x.numerator * y.denominator < x.denominator * y.numerator;
}

AnnounceRatePolicy announce_rate_policy(const std::optional<AnnounceRatePolicy>& settings, bool enabled) {
  AnnounceRatePolicy policy = settings.value_or(AnnounceRatePolicy{});
  if (enabled) {
    if (!policy.target_secs) policy.target_secs = 3600;
    if (!policy.penalty_secs) policy.penalty_secs = 0;
    if (!policy.grace) policy.grace = 5;
  }
  return policy;
}

Transport::Transport(TransportConfig config_, const Clock& clock_, Storage storage_, Identity identity_)
    : config(config_),
      identity(std::move(identity_)),
      transport_id(identity.hash()),
      storage(std::move(storage_)),
      clock(clock_),
      path_request_destination(control_destination_hash("vnstransport.path.request")),
      tunnel_synthesize_destination(control_destination_hash("vnstransport.tunnel.synthesize")) {}

void Transport::register_interface(InterfaceId interface, std::string name) {
  interface_names[interface] = std::move(name);
  ingress_states.try_emplace(interface, IngressState{.registered_at = clock.now_ms()});
}

void Transport::remove_interface_state(InterfaceId interface) { ifac_identities.erase(interface); }

void Transport::forget_interface(InterfaceId interface) {
  ingress_control_settings.erase(interface);
  egress_control_settings.erase(interface);
  announce_arrivals.erase(interface);
  announce_tx_times.erase(interface);
  path_request_arrivals.erase(interface);
  path_request_tx_times.erase(interface);
  ingress_states.erase(interface);
  ingress_held.erase(interface);
}

void Transport::configure_announce_queue(InterfaceId interface, std::uint32_t bitrate) {
  if (bitrate == 0) {
    announce_queues.erase(interface);
    return;
  }
  AnnounceQueue& queue = announce_queues[interface];
  queue.items.clear();
  queue.next_tx_at = 0;
  queue.bitrate = bitrate;
  queue.cap_percent = 2;
}

void Transport::drop_announce_queue(InterfaceId interface) { announce_queues.erase(interface); }

void Transport::void_interface_tunnel(InterfaceId interface) {
  auto bound = interface_tunnels.find(interface);
  if (bound == interface_tunnels.end()) return;
  const Hash32 tunnel_id = bound->second;
  interface_tunnels.erase(bound);
  auto tunnel = tunnels.find(tunnel_id);
  if (tunnel == tunnels.end()) return;
  tunnel->second.interface.reset();
  logger.event(log::TRANSPORT, log::Level::Debug, "TUNNEL_VOIDED",
               {{"tunnel", to_hex(tunnel_id)}, {"iface", log_safe_text(interface_label(interface))}});
}

bool Transport::set_interface_budget(BudgetTable table, InterfaceId interface, std::uint64_t value) {
  auto& target = table == BudgetTable::ReadyAt ? interface_ready_at : interface_frame_airtime;
  auto [it, inserted] = target.insert_or_assign(interface, value);
  return !inserted;
}

void Transport::set_interface_duty_hold(InterfaceId interface, bool held) {
  if (held) {
    duty_hold_interfaces.insert(interface);
  } else {
    duty_hold_interfaces.erase(interface);
  }
}

bool Transport::mode_allows_announce(InterfaceId interface, const Hash16& destination, bool local) const {
  auto mode_of = [this](InterfaceId id) -> std::optional<std::uint8_t> {
    auto it = interface_modes.find(id);
    if (it == interface_modes.end()) return std::nullopt;
    return it->second;
  };
  auto mode = mode_of(interface);
  if (!mode) return true;
  switch (*mode) {
    case static_cast<std::uint8_t>(InterfaceMode::Full):
    case static_cast<std::uint8_t>(InterfaceMode::PointToPoint):
    case static_cast<std::uint8_t>(InterfaceMode::Gateway):
      return true;
    case 0:
    case static_cast<std::uint8_t>(InterfaceMode::AccessPoint):
      return false;
    case static_cast<std::uint8_t>(InterfaceMode::Roaming):
    case static_cast<std::uint8_t>(InterfaceMode::Boundary): {
      if (local) return true;
      auto path = storage.get_path(destination);
      if (!path) return false;
      auto path_mode = mode_of(path->interface);
      if (!path_mode) return true;
      if (*path_mode == static_cast<std::uint8_t>(InterfaceMode::Roaming)) return false;
      // A roaming interface does not carry announces learned on boundary interfaces either.
      return !(*mode == static_cast<std::uint8_t>(InterfaceMode::Roaming) &&
               *path_mode == static_cast<std::uint8_t>(InterfaceMode::Boundary));
    }
    default:
      return true;  // values above 6 are not modes that restrict anything
  }
}

std::vector<InterfaceId> Transport::broadcast_skip_list(const Hash16& destination, bool local) const {
  std::vector<InterfaceId> skipped;
  if (interface_modes.empty() && duty_hold_interfaces.empty()) return skipped;
  auto consider = [&](InterfaceId id) {
    if ((!local && duty_hold_interfaces.contains(id)) || !mode_allows_announce(id, destination, local)) {
      skipped.push_back(id);
    }
  };
  for (const auto& [id, mode] : interface_modes) consider(id);
  for (InterfaceId id : duty_hold_interfaces) consider(id);
  std::sort(skipped.begin(), skipped.end());
  skipped.erase(std::unique(skipped.begin(), skipped.end()), skipped.end());
  return skipped;
}

std::string Transport::interface_label(InterfaceId interface) const {
  auto it = interface_names.find(interface);
  if (it != interface_names.end()) return it->second;
  return "iface:" + std::to_string(interface);
}

std::string Transport::interface_label(std::optional<InterfaceId> interface) const {
  return interface ? interface_label(*interface) : std::string("None");
}

}  // namespace quonet_core::transport
