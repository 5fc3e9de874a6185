/*
 * Turns interface changes, peer changes, received frames and application requests into transport
 * calls, and returns what they produced as a batch for the caller to dispatch. Handlers that may
 * have made the transport send something finish with process_transport_output, which drains it;
 * handlers that only tear state down finish with short_output, which carries the queued events and
 * the next wake-up time. Both interface recovery and announcing to a single peer go through
 * replay_announces, and both it and send_announce build their packets with build_packed_announce.
 * Failures to send are mostly logged rather than returned, so a handler still drains what was
 * queued before or despite them.
 */
#include "quonet_core/node/node.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "quonet_core/hash.h"
#include "quonet_core/log.h"
#include "quonet_core/packet.h"
#include "quonet_core/transport/internal/announce_queue.h"
#include "quonet_core/transport/internal/discovery.h"
#include "quonet_core/transport/inbound.h"
#include "quonet_core/transport/jobs.h"
#include "quonet_core/transport/internal/path_maintenance.h"
#include "quonet_core/transport/internal/path_request.h"
#include "quonet_core/transport/internal/tunnels.h"
#include "quonet_core/transport/internal/wall_clock.h"

namespace quonet_core::node {

namespace node_core_detail {

constexpr std::string_view TARGET = NODE_LOG_TARGET;

// The first 10 bytes of the SHA-256 of a full destination name.
NameHash name_hash_of(std::string_view full_name) {
  const Hash32 digest = full_hash(as_bytes(full_name));
  NameHash out{};
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

}  // namespace node_core_detail

// The random source is held by reference, so it must outlive the node; the transport and settings
// are moved in and owned.
NodeCore::NodeCore(transport::Transport transport_, NodeSettings settings_, RandomSource& random_)
    : transport(std::move(transport_)), settings(std::move(settings_)), random(random_) {}

// Builds a batch without draining the transport: reports or frames waiting there stay queued for
// the next process_transport_output. It suits handlers that only removed state and queued events.
NodeOutput NodeCore::short_output() {
  NodeOutput out;
  out.next_wake_ms = next_deadline();
  out.events = std::move(pending_events);
  // A moved-from vector is valid but its contents are unspecified, so it is cleared explicitly
  // before new events are queued.
  pending_events.clear();
  return out;
}

// The precomputed plaintext is parked in a member because inbound does not take it as an argument;
// it stays there through both inbound and the drain. The drain runs even when inbound fails, so
// whatever the frame caused before the error still leaves in this batch.
NodeOutput NodeCore::handle_packet(InterfaceId interface, ByteView frame, ReceiveInfo info) {
  precomputed_delivery = std::move(info.precomputed_delivery);
  auto result = transport::inbound(transport, interface, frame, info.frame_hash, info.announce_verified);
  // The level is checked first so that the interface label and error text are not built for every
  // rejected frame when tracing is off.
  if (!result && transport.logger.enabled(node_core_detail::TARGET, log::Level::Trace)) {
    transport.logger.messagef(node_core_detail::TARGET, log::Level::Trace,
                              "Failed to process incoming packet on {}: {}", transport.interface_label(interface),
                              transport::display_text(result.error()));
  }
  NodeOutput out = process_transport_output();
  // Cleared whether or not it was used, so the plaintext of this frame can never be taken for that
  // of a later one.
  precomputed_delivery.reset();
  return out;
}

void NodeCore::configure_interface(InterfaceId interface, IfacIdentity ifac) {
  // The old key is wiped before it is replaced.
  auto& slot = transport.interface_record(interface).ifac;
  // OPENSSL_cleanse is used because a plain memset just before the key is overwritten could be
  // optimised away.
  if (slot) OPENSSL_cleanse(slot->key.data(), slot->key.size());
  slot = std::move(ifac);
}

// Takes the destination by mutable reference, so changes made to it while building the announce
// persist. Without app_data, build_announce receives nullopt and has no data from the caller.
std::expected<Bytes, AnnounceError> NodeCore::build_packed_announce(Destination& destination, std::uint64_t now_ms,
                                                                    std::optional<ByteView> app_data) {
  const std::uint64_t wall = transport::check_wall_clock(transport, now_ms);
  auto announce = build_announce(destination, app_data, random, now_ms, wall);
  if (!announce) return std::unexpected(announce.error());
  // The buffer is left uninitialised; only the first *length bytes, those pack_packet reports as
  // written, are copied out. An announce that cannot be packed comes back as a pack error, which
  // replay_announces treats differently from other errors.
  std::array<std::uint8_t, ANNOUNCE_PACK_LIMIT> buffer;
  auto length = pack_packet(*announce, buffer);
  if (!length) return std::unexpected(AnnounceError::pack(length.error()));
  return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*length));
}

// Works in two passes: fresh announces for the node's own destinations, then cached announces of
// local clients. Without a peer the copies go out on the interface generally; with one they are
// addressed to it. The result counts successful sends only, so with three destinations and one
// refused send it is 2.
std::uint64_t NodeCore::replay_announces(InterfaceId interface, const std::optional<Hash16>& peer) {
  using node_core_detail::TARGET;
  const std::uint64_t now = transport.clock.now_ms();
  std::uint64_t sent = 0;
  // The node's own copy must count as a duplicate when it echoes back, with
  // its hops raised: it is remembered by its packet hash, which hops do not
  // change, not by the hash of the bytes.
  auto send_copy = [&](ByteView packed) {
    const Hash32 hash = packet_hash(packed);
    // Recorded before the send, so the hash is already known by the time an echo can arrive. It
    // stays recorded if the send fails.
    transport.storage.add_packet_hash(hash);
    auto result = transport.send_on_interface(interface, packed, packet_hash_prefix(hash), peer);
    if (!result) {
      transport.logger.messagef(TARGET, log::Level::Debug, "Announce replay on {} not sent: {}",
                                transport.interface_label(interface), transport::display_text(result.error()));
      return;
    }
    ++sent;
    // Only copies not addressed to a single peer count towards the interface's announce record.
    if (!peer) transport::record_announce_tx(transport, interface);
  };

  for (auto& [hash, destination] : destinations) {
    // The filter is optional, and calling an empty std::function throws, so it is tested before
    // use.
    if (announce_filter && announce_filter(hash)) continue;
    if (destination.explicit_hash) continue;
    auto packed = build_packed_announce(destination, now, std::nullopt);
    if (!packed) {
      // Pack errors are skipped without a log record; other build errors are warned about. Either
      // way the loop goes on to the next destination.
      if (packed.error().kind != AnnounceError::Kind::Pack) {
        transport.logger.messagef(TARGET, log::Level::Warn, "Failed to re-announce <{}> on new interface: {}",
                                  to_hex(hash), display_text(packed.error()));
      }
      continue;
    }
    // The cache is updated before sending, so it holds the new announce even if this interface
    // refuses it.
    transport.storage.insert_cached_announce(hash, *packed);
    send_copy(*packed);
  }

  for (const Hash16& key : transport.storage.local_client_known_dest_keys()) {
    // Own destinations belong to the first pass. This also keeps one that was filtered or skipped
    // there from being sent from the cache instead.
    if (destinations.contains(key)) continue;
    const Bytes* cached = transport.storage.get_cached_announce(key);
    if (cached == nullptr || cached->empty()) continue;
    transport.logger.messagef(TARGET, log::Level::Debug,
                              "Re-announcing cached local-client dest <{}> on interface recovery", to_hex(key));
    // send_copy modifies the storage that the cached pointer leads into, so it works on a separate
    // copy of the bytes.
    const Bytes copy = *cached;
    send_copy(copy);
  }
  return sent;
}

NodeOutput NodeCore::handle_interface_up(InterfaceId interface) {
  replay_announces(interface, std::nullopt);
  return process_transport_output();
}

std::pair<std::uint64_t, NodeOutput> NodeCore::announce_destinations_to_peer(InterfaceId interface,
                                                                             const Hash16& peer) {
  const std::uint64_t sent = replay_announces(interface, peer);
  return {sent, process_transport_output()};
}

std::vector<Hash16> NodeCore::remove_paths_and_report(const std::vector<Hash16>& removed) {
  for (const Hash16& destination : removed) queue_event(event::PathLost{destination});
  return removed;
}

// Paths go first so that each loss is queued as an event ahead of InterfaceDown. The label is
// logged before forget_interface and remove_interface_state drop what the transport keeps for the
// interface.
NodeOutput NodeCore::handle_interface_down(InterfaceId interface) {
  const auto removed = transport.storage.remove_paths_on_interface(interface);
  transport.logger.messagef(node_core_detail::TARGET, log::Level::Debug, "Interface {} went down, removed {} paths",
                            transport.interface_label(interface), removed.size());
  remove_paths_and_report(removed);
  transport.storage.remove_link_entries_on_interface(interface);
  transport.storage.remove_reverse_entries_on_interface(interface);
  transport.void_interface_tunnel(interface);
  transport.drop_announce_queue(interface);
  transport.forget_interface(interface);
  transport.remove_interface_state(interface);
  transport.storage.remove_local_client_dests_on(interface);
  queue_event(event::InterfaceDown{interface});
  return short_output();
}

// Narrower than handle_interface_down: routes, link entries and reverse entries through the
// interface go, along with path requests made from it for local clients. The interface's own state
// and announce queue are kept, and no InterfaceDown is queued.
NodeOutput NodeCore::handle_shared_instance_lost(InterfaceId interface) {
  const auto removed = transport.storage.remove_paths_on_interface(interface);
  transport.logger.messagef(node_core_detail::TARGET, log::Level::Debug,
                            "Shared instance on {} disappeared, dropped {} path(s)",
                            transport.interface_label(interface), removed.size());
  remove_paths_and_report(removed);
  transport.storage.remove_link_entries_on_interface(interface);
  transport.storage.remove_reverse_entries_on_interface(interface);
  std::erase_if(transport.discovery.local_client_requests,
                [&](const auto& entry) { return entry.second.requesting_interface == interface; });
  return short_output();
}

NodeOutput NodeCore::handle_peer_up(InterfaceId interface, const Hash16& peer) {
  using node_core_detail::TARGET;
  const std::uint64_t now = transport.clock.now_ms();
  for (const std::string& name : settings.peer_up_pull_names) {
    const Hash16 destination = destination_hash_from_name_hash(node_core_detail::name_hash_of(name), peer);
    const transport::PathEntry* path = transport.storage.get_path(destination);
    // The pull is skipped only for an unexpired one-hop path on this same interface. A path with
    // hops 2, one on another interface, or one whose expiry equals now is requested again.
    if (path != nullptr && path->hops == 1 && path->interface == interface && path->expires > now) continue;
    const auto tag = random.bytes<16>();
    auto result = transport::originate_path_request(transport, destination, interface, tag);
    if (result) {
      transport.logger.messagef(TARGET, log::Level::Debug, "Peer <{}> up on {}, pulling path for <{}>", to_hex(peer),
                                transport.interface_label(interface), to_hex(destination));
    } else {
      transport.logger.messagef(TARGET, log::Level::Debug, "Failed to build peer-up pull for <{}>: {}",
                                to_hex(destination), transport::display_text(result.error()));
    }
  }
  // Runs after the pulls and regardless of their outcome, so a failed request does not keep stored
  // announces from the peer.
  const std::uint64_t reoffered = transport::reoffer_announces(transport, interface, peer);
  if (reoffered > 0) {
    transport.logger.messagef(TARGET, log::Level::Debug, "Peer <{}> up on {}, re-offered {} stored announces",
                              to_hex(peer), transport.interface_label(interface), reoffered);
  }
  return process_transport_output();
}

// Removes only the paths through this peer; the interface stays up, and its link and reverse
// entries are left alone.
NodeOutput NodeCore::handle_peer_lost(InterfaceId interface, const Hash16& peer) {
  const auto removed = transport::remove_paths_via_peer(transport, interface, peer);
  transport.logger.messagef(node_core_detail::TARGET, log::Level::Debug, "Peer <{}> lost on {}, removed {} paths",
                            to_hex(peer), transport.interface_label(interface), removed.size());
  remove_paths_and_report(removed);
  return short_output();
}

NodeOutput NodeCore::send_tunnel_synthesize(InterfaceId interface) {
  const auto random_hash = random.bytes<16>();
  auto result = transport::synthesize_tunnel(transport, interface, random_hash);
  if (!result) {
    transport.logger.messagef(node_core_detail::TARGET, log::Level::Warn,
                              "Failed to send tunnel synthesize on interface {}: {}",
                              transport.interface_label(interface), transport::display_text(result.error()));
  }
  return process_transport_output();
}

// An unknown destination or a failed build returns an error before anything is cached or
// broadcast. Unlike replay_announces, this does not consult announce_filter or explicit_hash.
std::expected<NodeOutput, AnnounceError> NodeCore::send_announce(const Hash16& destination_hash,
                                                                 std::optional<ByteView> app_data) {
  const std::uint64_t now = transport.clock.now_ms();
  auto it = destinations.find(destination_hash);
  if (it == destinations.end()) return std::unexpected(AnnounceError(AnnounceError::Kind::DestinationNotFound));
  Destination& destination = it->second;
  auto packed = build_packed_announce(destination, now, app_data);
  if (!packed) return std::unexpected(packed.error());
  transport.storage.insert_cached_announce(destination_hash, *packed);
  transport.broadcast(*packed);
  // Read after the build, so the front ratchet reflects any change the build made to the
  // destination.
  if (destination.ratchets_enabled && !destination.ratchets.empty()) {
    transport.storage.insert_known_ratchet(destination_hash, destination.ratchets.front().public_key, now);
  }
  if (destination.ratchet_list_changed) {
    if (auto list = sign_ratchet_list(destination)) {
      transport.storage.insert_ratchet_keys(destination_hash, std::move(*list));
      // Cleared only once a signed list has been stored; if signing yields nothing, the flag stays
      // set and the next announce tries again.
      destination.ratchet_list_changed = false;
    }
  }
  return process_transport_output();
}

NodeOutput NodeCore::request_path(const Hash16& destination) {
  const auto tag = random.bytes<16>();
  // No interface is named here, whereas handle_peer_up confines its request to the interface the
  // peer appeared on.
  auto result = transport::originate_path_request(transport, destination, std::nullopt, tag);
  if (!result) {
    transport.logger.messagef(node_core_detail::TARGET, log::Level::Debug, "Failed to build path request for <{}>: {}",
                              to_hex(destination), transport::display_text(result.error()));
  }
  return process_transport_output();
}

std::optional<PendingRequest> NodeCore::take_pending_request(const Hash16& request_id) {
  auto it = pending_requests.find(request_id);
  if (it == pending_requests.end()) return std::nullopt;
  // Copied out before the erase, which invalidates the iterator. A second call with the same id
  // finds nothing and returns nullopt.
  PendingRequest taken = it->second;
  pending_requests.erase(it);
  // Both resource maps are keyed by resource hash and hold the request id as value, so they are
  // swept in full rather than looked up. Leaving an entry behind would tie a resource to a request
  // that no longer exists.
  auto names = [&](const auto& entry) { return entry.second == request_id; };
  std::erase_if(outgoing_request_resources, names);
  std::erase_if(incoming_response_resources, names);
  return taken;
}

}  // namespace quonet_core::node
