/*
 * Answers, relays and originates path requests, and keeps the send records that limit them. A
 * received request passes through handle_path_request, which filters out duplicates and then picks
 * one way: an event for a local destination, an answer from the cached announce, or a question to
 * other interfaces. Answers to ordinary interfaces wait in the announce table, and the entry they
 * displace is kept in held_announces. Requests sent out are stamped in a ring of times per
 * interface, from which the egress limit is computed. Discoveries in progress are stored per
 * destination, so later requesters join them instead of starting another broadcast.
 */
#include "quonet_core/transport/internal/path_request.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "quonet_core/interface_mode.h"
#include "quonet_core/log.h"
#include "quonet_core/saturating.h"
#include "quonet_core/text.h"
#include "quonet_core/transport/internal/discovery.h"
#include "quonet_core/transport/internal/ingress.h"

namespace quonet_core::transport {

namespace path_request_detail {

// An interface without a record or without a mode never calls for discovery.
bool mode_calls_for_discovery(const Transport& transport, InterfaceId interface) {
  const InterfaceRecord* record = transport.find_interface(interface);
  if (record == nullptr || !record->mode) return false;
  const std::uint8_t mode = *record->mode;
  return mode == static_cast<std::uint8_t>(InterfaceMode::AccessPoint) ||
         mode == static_cast<std::uint8_t>(InterfaceMode::Roaming) ||
         mode == static_cast<std::uint8_t>(InterfaceMode::Gateway);
}

}  // namespace path_request_detail

namespace {

bool pr_log_on(const log::Logger& logger, log::Level level) { return logger.enabled(log::TRANSPORT, level); }

std::string pr_field_label(const Transport& transport, InterfaceId interface) {
  return log_safe_text(transport.interface_label(interface));
}

// Stops at 255 rather than wrapping, since 255 + 1 in eight bits would turn the farthest
// destination into one 0 hops away.
std::uint8_t pr_one_more_hop(std::uint8_t hops) { return hops == 255 ? hops : static_cast<std::uint8_t>(hops + 1); }

// A cached announce rewritten as sent on by this node: Header2, Routed, with
// our transport id.
std::expected<Bytes, PacketError> pr_transported_announce(const Transport& transport, Packet announce,
                                                          std::uint8_t hops) {
  announce.header_type = HeaderType::Header2;
  announce.transport_type = TransportType::Routed;
  announce.transport_id = transport.transport_id;
  announce.hops = hops;
  return pack_packet(announce);
}

// A local client asked for a destination we know and hold the announce of:
// it gets the announce at once, as if relayed by us. The cached frame holds
// the hop count it was sent with: one from the network gains our hop, one
// that another local client sent gained none on arrival (a client and its
// daemon count as one node), so it goes on as it came. The asking client
// then counts what the announce passed on to it and the link proof count.
std::expected<void, TransportError> pr_answer_local_client(Transport& transport, const Hash16& destination,
                                                           ByteView cached, InterfaceId interface,
                                                           InterfaceId path_interface) {
  // A cached frame that does not unpack, or does not pack again, leaves the request unanswered but
  // is not reported as an error.
  auto announce = unpack_packet(cached);
  if (!announce) return {};
  // A frame cached with 2 hops from the network goes out with 3; one cached with 0 hops from
  // another local client goes out with 0.
  const std::uint8_t hops =
      transport.is_local_client(path_interface) ? announce->hops : pr_one_more_hop(announce->hops);
  auto frame = pr_transported_announce(transport, std::move(*announce), hops);
  if (!frame) return {};
  if (pr_log_on(transport.logger, log::Level::Debug)) {
    transport.logger.messagef(log::TRANSPORT, log::Level::Debug,
                              "Answering path request for <{}> from local client, path is known", to_hex(destination));
  }
  // Sent at once, without passing through the announce table, so the send is recorded here by
  // hand.
  transport.transmit(interface, std::move(*frame), std::nullopt, std::nullopt);
  record_announce_tx(transport, interface);
  return {};
}

// A routing node that knows the path answers with the cached announce as a
// path response, on the requesting interface alone, through the announce
// table. A request whose path leads to a local client is also passed to that
// client, so the client's own answer can come back.
std::expected<void, TransportError> pr_answer_from_cache(Transport& transport, const Hash16& destination,
                                                         Bytes announce, InterfaceId interface, const Hash16& tag) {
  std::uint64_t delay = PATH_RESPONSE_DELAY_MS;
  const InterfaceRecord* record = transport.find_interface(interface);
  if (record != nullptr && record->mode == static_cast<std::uint8_t>(InterfaceMode::Roaming)) {
    const PathEntry* path = transport.storage.get_path(destination);
    // The next hop sits on the same roaming interface as the requester, so the node stays silent
    // there. On a roaming interface that the path does not use, the answer goes out with the
    // roaming delay instead.
    if (path != nullptr && path->interface == interface) {
      if (pr_log_on(transport.logger, log::Level::Debug)) {
        transport.logger.messagef(
            log::TRANSPORT, log::Level::Debug,
            "Not answering path request for <{}> on roaming interface {}, next hop is on the same roaming "
            "interface",
            to_hex(destination), transport.interface_label(interface));
      }
      return {};
    }
    delay = ROAMING_PATH_RESPONSE_DELAY_MS;
  }
  if (pr_log_on(transport.logger, log::Level::Debug)) {
    transport.logger.messagef(log::TRANSPORT, log::Level::Debug, "Answering path request for <{}> on {}, path is known",
                              to_hex(destination), transport.interface_label(interface));
  }

  const std::uint64_t now = transport.clock.now_ms();
  // An announce that does not unpack schedules no answer, yet the request may still be passed to a
  // local client below.
  if (auto unpacked = unpack_packet(announce)) {
    const PathEntry* path = transport.storage.get_path(destination);
    // The path table's hop count is preferred. Without a path, the count in the frame plus this
    // node's hop stands in for it.
    const std::uint8_t hops = path != nullptr ? path->hops : pr_one_more_hop(unpacked->hops);
    // Must come before the new entry is filed: both use the destination as key, and filing would
    // overwrite the waiting announce before it could be kept.
    set_aside_announce_entry(transport, destination);
    // The answer falls due at now plus the delay chosen above. `block_rebroadcasts` marks the
    // entry as a path response, which set_aside_announce_entry later uses to tell it from an
    // ordinary announce.
    file_announce_entry(transport, destination, AnnounceEntry{
                                                             .retransmit_timeout = saturating_add(now, delay),
                                                             .attached_interface = interface,
                                                             .packet = std::move(announce),
                                                             .timestamp = now,
                                                             .receiving_interface = interface,
                                                             .block_rebroadcasts = true,
                                                             .hops = hops,
                                                             .retries = 1,
                                                             .local_rebroadcasts = 0,
                                                         });
    // A shared instance's clients keep their own use records.
    if (!transport.shared_instance_interface) {
      transport.storage.mark_destination_used(destination, transport.clock.now_ms());
    }
  }

  const PathEntry* path = transport.storage.get_path(destination);
  // The requester's own interface is excluded, so a request is not sent back to where it came
  // from.
  if (path != nullptr && path->interface != interface && transport.is_local_client(path->interface)) {
    const InterfaceId client = path->interface;
    auto frame = build_path_request_packet(transport, destination, tag);
    if (!frame) return std::unexpected(TransportError{frame.error()});
    // Stamped before the send, so the attempt counts towards the egress limit even if sending
    // returns an error.
    record_path_request_tx(transport, client);
    return transport.send_on_interface(client, *frame, std::nullopt, std::nullopt);
  }
  return {};
}

// A request from a local client that this node cannot answer goes out
// unchanged on every other interface.
std::expected<void, TransportError> pr_forward_from_local_client(Transport& transport, const Packet& packet,
                                                                 const Hash16& destination, InterfaceId interface) {
  std::array<std::uint8_t, MTU> buffer;
  auto packed = pack_packet(packet, buffer);
  if (!packed) return std::unexpected(TransportError{packed.error()});
  const ByteView frame(buffer.data(), *packed);
  if (pr_log_on(transport.logger, log::Level::Debug)) {
    transport.logger.messagef(log::TRANSPORT, log::Level::Debug,
                              "Path request for <{}> from local client, forwarding to all other interfaces",
                              to_hex(destination));
  }
  for (const auto& [id, record] : transport.interfaces) {
    // Interfaces without a name are left out, as they are when sends are recorded for all
    // interfaces.
    if (!record.name || id == interface) continue;
    record_path_request_tx(transport, id);
    // Each interface gets its own copy, because the frame lives in a buffer local to this
    // function.
    transport.transmit(id, Bytes(frame.begin(), frame.end()), std::nullopt, std::nullopt);
    ++transport.stats.packets_sent;
  }
  return {};
}

// A request this node cannot answer, from an ordinary interface: a routing
// node in a mode that calls for it (or one holding an announce without a
// path) asks the others on the requester's behalf; local clients are asked
// too; otherwise the request may still be re-originated towards peers.
std::expected<void, TransportError> pr_ask_others(Transport& transport, const Hash16& destination,
                                                  InterfaceId interface, const Hash16& tag, bool burst) {
  // Discovery by interface mode applies only to a routing node, whatever the mode says.
  const bool discover_mode =
      transport.config.enable_transport && path_request_detail::mode_calls_for_discovery(transport, interface);
  // During a burst, a request that would start a discovery by mode ends here: neither other
  // interfaces nor local clients are asked.
  if (discover_mode && burst) {
    if (pr_log_on(transport.logger, log::Level::Debug)) {
      transport.logger.sentence(log::TRANSPORT, log::Level::Debug,
                                "Not re-originating recursive path request, PR ingress burst limit active",
                                {{"dest", to_hex(destination)}, {"iface", pr_field_label(transport, interface)}});
    }
    return {};
  }
  // The second case needs no particular mode: holding an announce while the path is gone is reason
  // enough to search for the path again.
  const bool discover = discover_mode || (transport.config.enable_transport &&
                                          transport.storage.get_cached_announce(destination) != nullptr &&
                                          transport.storage.get_path(destination) == nullptr);

  bool reoriginate = false;
  // An interface whose mode does not call for discovery can get here with a burst active. No
  // discovery is then started, but local clients are still asked and reoriginate_path_request
  // still runs.
  if (discover && !burst) {
    // One discovery serves all who ask: a later requester is added to the pending one and nothing
    // more is sent.
    if (transport.storage.get_discovery_path_request(destination) != nullptr) {
      add_discovery_requester(transport, destination, interface);
      ++transport.stats.drops.path_request_pending_suppressed;
      if (pr_log_on(transport.logger, log::Level::Debug)) {
        transport.logger.event(log::TRANSPORT, log::Level::Debug, "PR_PENDING_SUPPRESSED",
                               {{"dst", to_hex(destination)},
                                {"iface_in", pr_field_label(transport, interface)},
                                {"requesters", std::to_string(discovery_requester_count(transport, destination))}});
      }
      return {};
    }
    // Stored before the broadcast below, so a further request for the destination finds the
    // discovery pending.
    transport.storage.insert_discovery_path_request(
        destination, DiscoveryPathRequest{.requesting_interface = interface,
                                          .timeout = saturating_add(transport.clock.now_ms(), DISCOVERY_TIMEOUT_MS)});
    if (transport.current_via_peer) {
      transport.discovery.via_peers[destination] = *transport.current_via_peer;
    } else {
      // Clears a peer remembered from an earlier discovery, which would otherwise be taken for the
      // requester of this one.
      transport.discovery.via_peers.erase(destination);
    }
    if (pr_log_on(transport.logger, log::Level::Debug)) {
      transport.logger.messagef(log::TRANSPORT, log::Level::Debug,
                                "Attempting to discover unknown path to <{}> on behalf of path request on {}",
                                to_hex(destination), transport.interface_label(interface));
    }
    reoriginate = true;
  } else if (!transport.has_local_clients()) {
    // With no discovery and no clients to ask, reoriginate_path_request is the only step
    // remaining.
    return reoriginate_path_request(transport, destination, interface);
  }
  const bool to_clients = transport.has_local_clients();

  auto frame = build_path_request_packet(transport, destination, tag);
  if (!frame) return std::unexpected(TransportError{frame.error()});
  // Computed once and reused for the broadcast, the records and the clients, because each
  // evaluation may drop an old time from an interface's ring.
  const std::vector<InterfaceId> limited = egress_limited_interfaces(transport, interface);
  if (pr_log_on(transport.logger, log::Level::Debug)) {
    for (InterfaceId id : limited) {
      transport.logger.sentence(log::TRANSPORT, log::Level::Debug,
                                "Not sending recursive path request, egress limiting active",
                                {{"dest", to_hex(destination)}, {"iface", pr_field_label(transport, id)}});
    }
  }
  if (reoriginate) {
    record_and_broadcast(transport, interface, transport.current_via_peer, limited, *frame, std::nullopt);
    record_path_request_tx_all(transport, interface, limited);
  }
  if (to_clients) {
    for (InterfaceId client : transport.local_client_ids()) {
      if (client == interface || std::find(limited.begin(), limited.end(), client) != limited.end()) continue;
      // After a discovery broadcast, record_path_request_tx_all has already stamped the named
      // interfaces outside the limited list. Stamping again would count one request twice.
      if (!reoriginate) record_path_request_tx(transport, client);
      transport.transmit(client, *frame, std::nullopt, std::nullopt);
      ++transport.stats.packets_sent;
    }
  }
  if (reoriginate) return {};
  return reoriginate_path_request(transport, destination, interface);
}

}  // namespace

// The payload is a 16-byte destination, an optional 16-byte transport id of the requester and a
// 16-byte tag. The order of steps matters: arrivals are recorded before duplicates are dropped,
// and the burst test runs before the early returns that follow it. Truncated, duplicate and
// refused requests all return success; errors come only from building or sending packets.
std::expected<void, TransportError> handle_path_request(Transport& transport, const Packet& packet,
                                                        InterfaceId interface) {
  const ByteView payload = packet.payload.view();
  if (payload.size() < PATH_REQUEST_MIN_PAYLOAD) {
    transport.logger.sentence(log::TRANSPORT, log::Level::Trace, "Dropped truncated path request",
                              {{"len", std::to_string(payload.size())}});
    return {};
  }
  const Hash16 destination = to_array<16>(payload.first<16>());
  if (pr_log_on(transport.logger, log::Level::Debug)) {
    transport.logger.messagef(log::TRANSPORT, log::Level::Debug, "Path request for <{}> on {}", to_hex(destination),
                              transport.interface_label(interface));
  }
  // Read from the end, so the tag is found whether or not a transport id stands before it.
  const Hash16 tag = to_array<16>(payload.last<16>());
  // Between 33 and 47 bytes the id overlaps the tag; it is taken as read.
  std::optional<Hash16> requesting_transport_id;
  // In a 48-byte payload the id is bytes 16 to 31 and the tag 32 to 47. In a 40-byte one the tag
  // starts at byte 24, so the two share 8 bytes.
  if (payload.size() != PATH_REQUEST_MIN_PAYLOAD) requesting_transport_id = to_array<16>(payload.subspan(16, 16));

  // Placed ahead of the duplicate check, so repeated copies of a request are recorded as arrivals
  // too.
  record_path_request_arrival(transport, interface, transport.clock.now_ms());

  // Destination and tag together identify a request, so the same tag used for another destination
  // is not a duplicate.
  Hash32 tag_key;
  std::memcpy(tag_key.data(), destination.data(), 16);
  std::memcpy(tag_key.data() + 16, tag.data(), 16);
  // True means the pair was already stored. A new pair is remembered by this same call, so it must
  // run once per request.
  if (transport.storage.insert_path_request_tag(tag_key)) {
    if (pr_log_on(transport.logger, log::Level::Trace)) {
      transport.logger.messagef(log::TRANSPORT, log::Level::Trace, "Ignoring duplicate path request for <{}>",
                                to_hex(destination));
    }
    return {};
  }

  // The test also moves the interface's burst state on, so it runs for every
  // new request, whichever way the request is then handled.
  const bool burst = ingress_control_enabled(transport, interface) && path_request_burst_active(transport, interface);

  if (transport.has_local_clients()) {
    const PathEntry* path = transport.storage.get_path(destination);
    if (path != nullptr && transport.is_local_client(path->interface)) {
      const std::uint64_t now = transport.clock.now_ms();
      // Remembers who asked, with a deadline, while the client's own answer is awaited. A later
      // request for the same destination replaces the earlier requester.
      transport.discovery.local_client_requests[destination] =
          LocalClientPathRequest{interface, saturating_add(now, LOCAL_CLIENT_PATH_REQUEST_WAIT_MS)};
      transport.storage.mark_destination_used(destination, now);
    }
  }

  if (transport.local_destinations.contains(destination)) {
    if (pr_log_on(transport.logger, log::Level::Debug)) {
      transport.logger.messagef(log::TRANSPORT, log::Level::Debug,
                                "Answering path request for <{}> on {}, destination is local", to_hex(destination),
                                transport.interface_label(interface));
    }
    // Nothing is sent from here; the event hands the request to whoever consumes the transport's
    // events.
    transport.events.emplace_back(PathRequestReceived{destination, interface});
    return {};
  }

  const bool from_local_client = transport.is_local_client(interface);
  const PathEntry* path = transport.storage.get_path(destination);

  // Answering would send the requester its own path back.
  if (path != nullptr && requesting_transport_id && path->next_hop && *path->next_hop == *requesting_transport_id) {
    if (pr_log_on(transport.logger, log::Level::Debug)) {
      transport.logger.messagef(log::TRANSPORT, log::Level::Debug,
                                "Not answering path request for <{}> on {}, next hop is the requestor",
                                to_hex(destination), transport.interface_label(interface));
    }
    transport.events.emplace_back(
        PacketDropped{packet.destination_hash, interface, packet.hops, DropReason::NextHopIsRequestor, std::nullopt});
    transport.stats.drops.count(DropReason::NextHopIsRequestor);
    return {};
  }

  // An answer needs both a path and a cached announce. A path alone falls through to asking
  // others, as an ordinary interface's request also does when transport is disabled.
  if (path != nullptr) {
    if (const Bytes* cached = transport.storage.get_cached_announce(destination)) {
      // A local client is served from the cache even when transport is disabled.
      if (from_local_client) {
        return pr_answer_local_client(transport, destination, *cached, interface, path->interface);
      }
      if (transport.config.enable_transport) {
        // Handed over as a copy, because the announce table entry takes the bytes over while the
        // cached announce stays in place.
        return pr_answer_from_cache(transport, destination, Bytes(*cached), interface, tag);
      }
    }
  }

  // A client's request travels on as it came, whereas pr_ask_others builds a new packet of this
  // node's own with the same tag.
  if (from_local_client) return pr_forward_from_local_client(transport, packet, destination, interface);
  return pr_ask_others(transport, destination, interface, tag, burst);
}

// A suppressed request returns success, so the caller cannot tell it from one that was sent. The
// destination's time of last request is shared by all interfaces: asking on one interface also
// holds back a request on another.
std::expected<void, TransportError> originate_path_request(Transport& transport, const Hash16& destination,
                                                           std::optional<InterfaceId> interface, const Hash16& tag) {
  const std::uint64_t now = transport.clock.now_ms();
  // Runs before the interval check, so a path over a downed interface is marked even when no
  // request goes out.
  if (const PathEntry* path = transport.storage.get_path(destination);
      path != nullptr && transport.is_down(path->interface)) {
    transport.storage.set_path_state(destination, PathState::Unresponsive);
  }
  // The saturating subtraction gives 0 if the stored time lies ahead of the clock, which counts as
  // too recent and suppresses the request.
  if (auto last = transport.storage.get_path_request_time(destination);
      last && saturating_sub(now, *last) < PATH_REQUEST_MIN_INTERVAL_MS) {
    return {};
  }
  // Stored before the packet is built, so a failed attempt also uses up the interval.
  transport.storage.insert_path_request_time(destination, now);

  auto frame = build_path_request_packet(transport, destination, tag);
  if (!frame) return std::unexpected(TransportError{frame.error()});
  if (interface) {
    record_path_request_tx(transport, *interface);
    transport.transmit(*interface, std::move(*frame), std::nullopt, std::nullopt);
    ++transport.stats.packets_sent;
  } else {
    // No interface is excepted and none skipped, so every named interface gets a stamp for this
    // broadcast.
    record_path_request_tx_all(transport, std::nullopt, {});
    transport.broadcast(*frame);
  }
  return {};
}

// The receiver tells the two forms apart by length alone: 32 bytes without a transport id, 48 with
// one. The order of the appends is therefore part of the format, and the tag has to come last.
std::expected<Bytes, PacketError> build_path_request_packet(const Transport& transport, const Hash16& destination,
                                                            const Hash16& tag) {
  // Room for three 16-byte hashes. `length` tracks what is used, and only that much enters the
  // payload.
  std::array<std::uint8_t, 48> payload;
  std::size_t length = 0;
  auto append = [&](const Hash16& part) {
    std::memcpy(payload.data() + length, part.data(), part.size());
    length += part.size();
  };
  append(destination);
  if (transport.config.enable_transport) append(transport.transport_id);
  append(tag);

  Packet request;
  request.header_type = HeaderType::Header1;
  request.transport_type = TransportType::Broadcast;
  request.destination_type = DestinationType::Plain;
  request.packet_type = PacketType::Data;
  request.context = PacketContext::None;
  request.hops = 0;
  request.destination_hash = transport.path_request_destination;
  request.payload.assign(ByteView(payload.data(), length));

  std::array<std::uint8_t, MTU> buffer;
  auto packed = pack_packet(request, buffer);
  if (!packed) return std::unexpected(packed.error());
  return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*packed));
}

// Puts the time in the first 8 bytes, highest byte first, and half the destination hash after it.
// For a time of 0x0102, bytes 6 and 7 are 01 and 02 and those before them 0. Two calls in the same
// millisecond for one destination give the same tag, which a receiver using handle_path_request
// drops as a duplicate.
Hash16 timed_path_request_tag(std::uint64_t now_ms, const Hash16& destination) {
  Hash16 tag;
  for (std::size_t i = 0; i < 8; ++i) tag[i] = static_cast<std::uint8_t>(now_ms >> (56 - 8 * i));
  std::memcpy(tag.data() + 8, destination.data(), 8);
  return tag;
}

void record_and_broadcast(Transport& transport, InterfaceId except, std::optional<Hash16> via_peer,
                          std::vector<InterfaceId> skip, Bytes frame, const std::optional<Hash32>& packet_hash) {
  // Taken before the frame is moved into the broadcast. A caller that already has the hash passes
  // it in and saves computing it.
  const Hash32 hash = packet_hash ? *packet_hash : quonet_core::packet_hash(frame);
  transport.storage.add_packet_hash(hash);
  transport.push_broadcast(std::move(frame), except, std::move(skip), via_peer, packet_hash_prefix(hash));
}

// Not a pure query: each call may remove one outdated time from the ring, so a quiet interface
// sheds its old sends step by step. An interface without a record, or with egress control unset or
// off, is never limited.
bool path_request_egress_limited(Transport& transport, InterfaceId interface) {
  InterfaceRecord* record = transport.find_interface(interface);
  if (record == nullptr || !record->egress_control.value_or(false)) return false;
  TimeRing& ring = record->path_request_tx_times;
  // A single send gives no span of time to compute a rate from.
  if (ring.size() <= 1) return false;

  const std::uint64_t now = transport.clock.now_ms();
  const std::uint64_t oldest = ring.front();
  const std::size_t samples = ring.size();
  const std::uint64_t age = saturating_sub(now, oldest);
  // The rate uses the count before the removal and the minimum sample test the count after it.
  // With 6 times in the ring and the oldest outside the window, the rate counts 6 and the minimum
  // test 5.
  std::size_t remaining = samples;
  if (age > PATH_REQUEST_EGRESS_WINDOW_MS) {
    ring.pop_front();
    remaining = samples - 1;
  }
  // Keeps the division below from dividing by zero when the oldest send happened in this same
  // millisecond.
  if (now <= oldest) return false;
  // Sends per second since the oldest one: 6 samples over 2000 ms give 6 / 2.0 = 3.
  const double rate = static_cast<double>(samples) / (static_cast<double>(age) / 1000.0);
  return rate > PATH_REQUEST_EGRESS_RATE && remaining > PATH_REQUEST_EGRESS_MIN_SAMPLES;
}

std::vector<InterfaceId> egress_limited_interfaces(Transport& transport, InterfaceId except) {
  std::vector<InterfaceId> limited;
  for (const auto& [id, record] : transport.interfaces) {
    if (!record.egress_control) continue;
    // The excepted interface is not evaluated at all, so its ring is not aged by this call.
    if (id != except && path_request_egress_limited(transport, id)) limited.push_back(id);
  }
  return limited;
}

void record_path_request_tx(Transport& transport, InterfaceId interface) {
  record_arrival(transport.interface_record(interface).path_request_tx_times, transport.clock.now_ms());
}

// All stamps share one clock reading, so a broadcast counts as one moment on every interface.
void record_path_request_tx_all(Transport& transport, std::optional<InterfaceId> except,
                                std::span<const InterfaceId> skip) {
  const std::uint64_t now = transport.clock.now_ms();
  for (auto& [id, record] : transport.interfaces) {
    // An empty `except` compares unequal to each id and so excludes nothing.
    if (!record.name || except == id || std::find(skip.begin(), skip.end(), id) != skip.end()) continue;
    record_arrival(record.path_request_tx_times, now);
  }
}

// Announces have a ring of their own, so they do not count towards the path request egress limit.
void record_announce_tx(Transport& transport, InterfaceId interface) {
  record_arrival(transport.interface_record(interface).announce_tx_times, transport.clock.now_ms());
}

// Call this just before filing a path response for the destination. It keeps a copy of the entry
// about to be replaced, at most one per destination.
void set_aside_announce_entry(Transport& transport, const Hash16& destination) {
  const AnnounceEntry* current = transport.storage.get_announce_entry(destination);
  if (current == nullptr) {
    // Whatever is still held lost its path response long ago.
    transport.held_announces.erase(destination);
    return;
  }
  auto held = transport.held_announces.find(destination);
  // The held copy is replaced unless it is an ordinary announce and the current entry is a path
  // response. Two path responses in a row therefore do not push out the announce that was waiting
  // before the first.
  if (held == transport.held_announces.end()) {
    transport.held_announces.emplace(destination, *current);
  } else if (held->second.block_rebroadcasts || !current->block_rebroadcasts) {
    held->second = *current;
  }
}

void file_announce_entry(Transport& transport, const Hash16& destination, AnnounceEntry entry) {
  // The table may evict another destination's entry to make room. That destination's held copy
  // goes too, since it no longer has an entry to follow.
  if (auto evicted = transport.storage.insert_announce_entry(destination, std::move(entry))) {
    transport.held_announces.erase(*evicted);
  }
}

void drop_set_aside_announce(Transport& transport, const Hash16& destination) {
  transport.held_announces.erase(destination);
}

// Sweeps out held copies whose destination has left the announce table by some way other than the
// eviction handled in file_announce_entry.
void drop_orphaned_set_asides(Transport& transport) {
  std::erase_if(transport.held_announces, [&transport](const auto& held) {
    return transport.storage.get_announce_entry(held.first) == nullptr;
  });
}

}  // namespace quonet_core::transport
