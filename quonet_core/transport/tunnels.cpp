#include "quonet_core/transport/internal/tunnels.h"

#include <algorithm>
#include <array>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "quonet_core/announce.h"
#include "quonet_core/identity.h"
#include "quonet_core/log.h"
#include "quonet_core/saturating.h"
#include "quonet_core/text.h"
#include "quonet_core/transport/tunnel_synthesis.h"

namespace quonet_core::transport {

namespace tunnels_detail {

std::uint64_t tunnel_expiry(std::uint64_t now) { return saturating_add(now, TUNNEL_LIFETIME_MS); }

Hash32 tunnel_id_of(const IdentityKey& public_key, const Hash32& interface_hash) {
  return hash_concat(public_key, interface_hash);
}

// A recorded path goes back into the path table when it has not run out and
// nothing better is known: no current path, or a current path that is no
// shorter (or has run out) and whose announces are no newer. A recorded path
// that has run out is never restored: it would displace a live path and then
// be expired with it at the next table run.
bool should_restore(const TunnelPath& recorded, const PathEntry* current, std::uint64_t now) {
  if (recorded.expires <= now) return false;
  if (current == nullptr) return true;
  if (recorded.hops <= current->hops || current->expires < now) {
    return latest_emission_time(recorded.random_blobs) >= latest_emission_time(current->random_blobs);
  }
  return false;
}

void restore_tunnel_path(Transport& transport, const Hash16& destination, const TunnelPath& recorded,
                         InterfaceId interface) {
  PathEntry entry;
  entry.random_blobs = recorded.random_blobs;
  entry.expires = recorded.expires;
  entry.interface = interface;
  entry.next_hop = recorded.next_hop;
  entry.hops = recorded.hops;
  transport.storage.insert_path(destination, std::move(entry));
  if (transport.storage.get_path(destination) != nullptr) {
    transport.storage.set_path_state(destination, PathState::Responsive);
  }
  if (transport.logger.enabled(log::TRANSPORT, log::Level::Debug)) {
    std::vector<log::Field> fields{{"dst", to_hex(destination)},
                                   {"hops", std::to_string(recorded.hops)},
                                   {"iface", log_safe_text(transport.interface_label(interface))}};
    if (recorded.next_hop) fields.push_back({"next_hop", to_hex(*recorded.next_hop)});
    fields.push_back({"source", "tunnel"});
    transport.logger.event_fields(log::TRANSPORT, log::Level::Debug, "PATH_RESTORED", fields);
  }
}

// The tunnel renewed longest ago among those `pick` accepts (the lowest id
// among equals); end() when there is none. Also counts the accepted ones.
template <typename Pick>
std::pair<std::map<Hash32, Tunnel>::iterator, std::size_t> oldest_tunnel(std::map<Hash32, Tunnel>& tunnels,
                                                                          Pick&& pick) {
  auto oldest = tunnels.end();
  std::size_t count = 0;
  for (auto it = tunnels.begin(); it != tunnels.end(); ++it) {
    if (!pick(it->second)) continue;
    ++count;
    if (oldest == tunnels.end() || it->second.expires < oldest->second.expires) oldest = it;
  }
  return {oldest, count};
}

void evict_tunnel(Transport& transport, std::map<Hash32, Tunnel>::iterator victim) {
  if (transport.logger.enabled(log::TRANSPORT, log::Level::Debug)) {
    const std::string label =
        victim->second.interface ? log_safe_text(transport.interface_label(*victim->second.interface)) : "none";
    transport.logger.event(log::TRANSPORT, log::Level::Debug, "TUNNEL_EVICTED",
                           {{"tunnel", to_hex(victim->first)}, {"iface", label}});
  }
  transport.tunnels.erase(victim);
}

// Makes room for a new tunnel bound to `interface`: first within the
// interface's share, so one peer's forged syntheses only displace tunnels
// that arrived where it is, then within the whole table. A creation needs a
// signature check, so a walk of the capped table costs little beside it.
void make_room_for_tunnel(Transport& transport, InterfaceId interface) {
  const std::uint64_t per_interface = std::max<std::uint64_t>(transport.config.max_tunnels_per_interface, 1);
  const std::uint64_t in_all = std::max<std::uint64_t>(transport.config.max_tunnels, 1);
  for (;;) {
    auto [victim, count] =
        oldest_tunnel(transport.tunnels, [interface](const Tunnel& t) { return t.interface == interface; });
    if (count < per_interface) break;
    evict_tunnel(transport, victim);
  }
  while (transport.tunnels.size() >= in_all) {
    evict_tunnel(transport, oldest_tunnel(transport.tunnels, [](const Tunnel&) { return true; }).first);
  }
}

// Keeps a tunnel within the path table's cap, however many destinations an
// announcing peer names: the paths recorded longest ago go, never `kept`.
// Finding them takes a pass over the tunnel, so a full tunnel sheds a
// sixteenth of its cap at once and pays for the pass once per that many new
// destinations.
void shed_oldest_paths(Tunnel& tunnel, std::uint64_t cap, const Hash16& kept) {
  if (tunnel.paths.size() <= cap) return;
  const std::size_t target = static_cast<std::size_t>(std::max<std::uint64_t>(cap - cap / 16, 1));
  std::vector<std::pair<std::uint64_t, Hash16>> by_age;
  by_age.reserve(tunnel.paths.size());
  for (const auto& [destination, path] : tunnel.paths) {
    if (destination != kept) by_age.emplace_back(path.timestamp, destination);
  }
  const std::size_t excess = std::min(tunnel.paths.size() - target, by_age.size());
  std::nth_element(by_age.begin(), by_age.begin() + static_cast<std::ptrdiff_t>(excess), by_age.end());
  for (std::size_t i = 0; i < excess; ++i) tunnel.paths.erase(by_age[i].second);
}

}  // namespace tunnels_detail

std::expected<std::optional<Hash32>, TransportError> synthesize_tunnel(Transport& transport, InterfaceId interface,
                                                                       const Hash16& random_hash) {
  const InterfaceRecord* bound = transport.find_interface(interface);
  if (bound == nullptr || !bound->hash) return std::optional<Hash32>{};

  auto record = sign_tunnel_synthesis(transport.identity, *bound->hash, random_hash);
  if (!record) {
    transport.logger.messagef(log::TRANSPORT, log::Level::Warn, "Could not synthesize tunnel on {}: {}",
                              transport.interface_label(interface), display_text(record.error()));
    return std::optional<Hash32>{};
  }

  Packet packet;
  packet.header_type = HeaderType::Header1;
  packet.transport_type = TransportType::Broadcast;
  packet.destination_type = DestinationType::Plain;
  packet.packet_type = PacketType::Data;
  packet.context = PacketContext::None;
  packet.destination_hash = transport.tunnel_synthesize_destination;
  const auto record_bytes = record->to_bytes();
  packet.payload.assign(record_bytes);

  std::array<std::uint8_t, MTU> buffer;
  auto packed = pack_packet(packet, buffer);
  if (!packed) return std::unexpected(TransportError{packed.error()});
  transport.transmit(interface, Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*packed)),
                     std::nullopt, std::nullopt);
  ++transport.stats.packets_sent;

  const Hash32 tunnel_id = tunnels_detail::tunnel_id_of(record->public_key, record->interface_hash);
  transport.interface_record(interface).synthesized_tunnel = tunnel_id;
  if (transport.logger.enabled(log::TRANSPORT, log::Level::Debug)) {
    transport.logger.event(
        log::TRANSPORT, log::Level::Debug, "TUNNEL_SYNTHESIZE_SENT",
        {{"tunnel", to_hex(tunnel_id)}, {"iface", log_safe_text(transport.interface_label(interface))}});
  }
  return tunnel_id;
}

void receive_tunnel_synthesis(Transport& transport, const Packet& packet, InterfaceId interface) {
  const ByteView payload = packet_payload(packet);
  auto record = split_tunnel_synthesis(payload);
  if (!record) {
    transport.logger.sentence(log::TRANSPORT, log::Level::Trace, "Dropped malformed tunnel synthesize packet",
                              {{"len", std::to_string(payload.size())}});
    return;
  }
  auto peer = identity_from_public_key(record->public_key);
  if (!peer) {
    transport.logger.message(log::TRANSPORT, log::Level::Trace, "Dropped tunnel synthesize with invalid public key");
    return;
  }
  const auto signed_data = tunnel_signed_data(record->public_key, record->interface_hash, record->random_hash);
  if (!verify_signature(*peer, signed_data, record->signature)) {
    transport.logger.message(log::TRANSPORT, log::Level::Trace, "Dropped tunnel synthesize with invalid signature");
    return;
  }

  const Hash32 tunnel_id = tunnels_detail::tunnel_id_of(record->public_key, record->interface_hash);
  const std::uint64_t now = transport.clock.now_ms();
  const std::uint64_t expires = tunnels_detail::tunnel_expiry(now);
  transport.interface_record(interface).tunnel = tunnel_id;

  if (!transport.tunnels.contains(tunnel_id)) tunnels_detail::make_room_for_tunnel(transport, interface);
  auto [it, created] = transport.tunnels.try_emplace(tunnel_id);
  Tunnel& tunnel = it->second;
  tunnel.interface = interface;
  tunnel.expires = expires;
  if (created) {
    if (transport.logger.enabled(log::TRANSPORT, log::Level::Debug)) {
      transport.logger.event(
          log::TRANSPORT, log::Level::Debug, "TUNNEL_ESTABLISHED",
          {{"tunnel", to_hex(tunnel_id)}, {"iface", log_safe_text(transport.interface_label(interface))}});
    }
    return;
  }

  if (transport.logger.enabled(log::TRANSPORT, log::Level::Debug)) {
    transport.logger.event(log::TRANSPORT, log::Level::Debug, "TUNNEL_REAPPEARED",
                           {{"tunnel", to_hex(tunnel_id)},
                            {"iface", log_safe_text(transport.interface_label(interface))},
                            {"paths", std::to_string(tunnel.paths.size())}});
  }
  // Restoring writes only the path table, so the recorded paths can be walked
  // in place; the losers are dropped afterwards.
  std::vector<Hash16> stale;
  for (const auto& [destination, recorded] : tunnel.paths) {
    if (tunnels_detail::should_restore(recorded, transport.storage.get_path(destination), now)) {
      tunnels_detail::restore_tunnel_path(transport, destination, recorded, interface);
    } else {
      stale.push_back(destination);
    }
  }
  for (const Hash16& destination : stale) tunnel.paths.erase(destination);
}

void associate_tunnel_path(Transport& transport, InterfaceId interface, const Hash16& destination,
                           const PathEntry& entry, std::uint64_t now_ms) {
  InterfaceRecord* bound = transport.find_interface(interface);
  if (bound == nullptr || !bound->tunnel) return;
  auto tunnel = transport.tunnels.find(*bound->tunnel);
  if (tunnel == transport.tunnels.end()) {
    // The tunnel expired while the interface stayed up.
    bound->tunnel.reset();
    return;
  }
  TunnelPath& recorded = tunnel->second.paths[destination];
  recorded.random_blobs = entry.random_blobs;
  recorded.expires = entry.expires;
  recorded.timestamp = now_ms;
  recorded.next_hop = entry.next_hop;
  recorded.hops = entry.hops;
  tunnels_detail::shed_oldest_paths(tunnel->second, transport.storage.path_cap(), destination);
  tunnel->second.expires = tunnels_detail::tunnel_expiry(now_ms);
  if (transport.logger.enabled(log::TRANSPORT, log::Level::Debug)) {
    transport.logger.event(log::TRANSPORT, log::Level::Debug, "TUNNEL_PATH_ASSOCIATED",
                           {{"dst", to_hex(destination)}, {"tunnel", to_hex(tunnel->first)}});
  }
}

void expire_tunnels(Transport& transport) {
  const std::uint64_t now = transport.clock.now_ms();
  if (now < saturating_add(transport.job_times.tunnel_expiry_ms, TUNNEL_EXPIRY_INTERVAL_MS)) return;
  transport.job_times.tunnel_expiry_ms = now;
  for (auto it = transport.tunnels.begin(); it != transport.tunnels.end();) {
    Tunnel& tunnel = it->second;
    if (tunnel.expires < now) {
      it = transport.tunnels.erase(it);
      continue;
    }
    std::erase_if(tunnel.paths,
                  [now](const auto& path) { return saturating_add(path.second.timestamp, TUNNEL_LIFETIME_MS) < now; });
    ++it;
  }
}

}  // namespace quonet_core::transport
