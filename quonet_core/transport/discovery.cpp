/*
 * Runs searches for a path on behalf of the interfaces that asked for one. A search exists as long
 * as storage holds its DiscoveryPathRequest, which names the first requester and the deadline; the
 * sets and map in transport.discovery only add to that record, keyed by the same destination.
 * reoriginate_path_request opens a search, retry_discovery_path_requests repeats pending ones and
 * sweeps out leftovers, and answer_discovery_path_request sends the announce to the requesters and
 * then forgets everything. solicit_relay_path stands apart: it sends a request without opening a
 * record here.
 */
#include "quonet_core/transport/internal/discovery.h"

#include <algorithm>
#include <vector>

#include "quonet_core/log.h"
#include "quonet_core/saturating.h"
#include "quonet_core/text.h"
#include "quonet_core/transport/internal/path_request.h"

namespace quonet_core::transport {

namespace {

// Checked before each log call because the field strings would otherwise be built even when
// nothing is logged.
bool discovery_log_on(const log::Logger& logger) { return logger.enabled(log::TRANSPORT, log::Level::Debug); }

std::string discovery_field_label(const Transport& transport, InterfaceId interface) {
  return log_safe_text(transport.interface_label(interface));
}

// The first pair of extra_discovery_requesters that may belong to the destination.
auto first_extra_requester(const Transport& transport, const Hash16& destination) {
  // Pairs sort by destination first, so one destination's requesters lie next to each other. The
  // result may be end() or a pair of a later destination, so callers test both before using it.
  return transport.discovery.extra_requesters.lower_bound({destination, InterfaceId{0}});
}

// Every trace of the destination's discovery, the storage record included.
void forget_discovery(Transport& transport, const Hash16& destination) {
  // The destination must not be a reference into these containers, since it is still read after
  // the erasures.
  transport.storage.remove_discovery_path_request(destination);
  transport.discovery.reoriginated.erase(destination);
  transport.discovery.via_peers.erase(destination);
  auto it = first_extra_requester(transport, destination);
  while (it != transport.discovery.extra_requesters.end() && it->first == destination) {
    it = transport.discovery.extra_requesters.erase(it);
  }
}

// Sends the announce back as a path response to every interface that asked,
// the one that started the discovery first.
void send_discovery_answers(Transport& transport, const Hash16& destination, std::uint8_t hops, ByteView frame,
                            InterfaceId first_requester) {
  // A frame that does not unpack, or cannot be packed again, is answered to nobody; the caller
  // forgets the discovery all the same.
  auto announce = unpack_packet(frame);
  if (!announce) return;
  // The answer presents this node as the next hop: the routed header carries its own transport id,
  // and the hop count is the caller's, not the one in the frame.
  announce->header_type = HeaderType::Header2;
  announce->transport_type = TransportType::Routed;
  announce->transport_id = transport.transport_id;
  announce->hops = hops;
  announce->context = PacketContext::PathResponse;
  auto response = pack_packet(*announce);
  if (!response) return;

  // With first requester 3 and extra pairs for interfaces 2, 3 and 5, the answers go out in the
  // order 3, 2, 5.
  std::vector<InterfaceId> requesters{first_requester};
  for (auto it = first_extra_requester(transport, destination);
       it != transport.discovery.extra_requesters.end() && it->first == destination; ++it) {
    if (it->second != first_requester) requesters.push_back(it->second);
  }

  const bool local = transport.local_destinations.contains(destination);
  for (InterfaceId requester : requesters) {
    // A requester under duty hold gets no answer unless the destination is one of this node's own.
    // The answer is not kept for later, because the discovery is forgotten right after this loop.
    if (!local && transport.is_duty_held(requester)) {
      if (discovery_log_on(transport.logger)) {
        transport.logger.event(log::TRANSPORT, log::Level::Debug, "ANN_TX_SUPPRESSED",
                               {{"dst", to_hex(destination)},
                                {"hops", std::to_string(hops)},
                                {"iface", discovery_field_label(transport, requester)},
                                {"suppressed", "true"},
                                {"reason", "duty_hold"},
                                {"closed", "duty_hold"}});
      }
      continue;
    }
    if (discovery_log_on(transport.logger)) {
      transport.logger.messagef(log::TRANSPORT, log::Level::Debug, "Answering discovery path request for <{}> on {}",
                                to_hex(destination), transport.interface_label(requester));
    }
    transport.transmit(requester, *response, std::nullopt, std::nullopt);
    ++transport.stats.packets_sent;
  }
}

}  // namespace

// The first requester lives in the storage record, so it is not stored a second time here. A pair
// added while there is no record lasts until the next sweep in retry_discovery_path_requests,
// unless a record has appeared by then.
void add_discovery_requester(Transport& transport, const Hash16& destination, InterfaceId interface) {
  const DiscoveryPathRequest* pending = transport.storage.get_discovery_path_request(destination);
  if (pending != nullptr && pending->requesting_interface == interface) return;
  transport.discovery.extra_requesters.insert({destination, interface});
}

// The record counts as one and each extra pair as one more: a record for interface 3 with extras 2
// and 5 gives 3.
std::uint64_t discovery_requester_count(const Transport& transport, const Hash16& destination) {
  std::uint64_t count = transport.storage.get_discovery_path_request(destination) != nullptr ? 1 : 0;
  for (auto it = first_extra_requester(transport, destination);
       it != transport.discovery.extra_requesters.end() && it->first == destination; ++it) {
    ++count;
  }
  return count;
}

// Does nothing without a record. Otherwise the discovery is gone on return, whether or not
// anything was sent, so a second announce for the destination finds nobody to answer.
void answer_discovery_path_request(Transport& transport, const Hash16& destination, std::uint8_t hops, ByteView frame) {
  const DiscoveryPathRequest* pending = transport.storage.get_discovery_path_request(destination);
  if (pending == nullptr) return;
  const InterfaceId first_requester = pending->requesting_interface;
  // An announce that comes after the discovery lapsed is not sent back: the
  // requesters have stopped waiting for it.
  if (transport.clock.now_ms() < pending->timeout) {
    send_discovery_answers(transport, destination, hops, frame, first_requester);
  }
  forget_discovery(transport, destination);
}

void retry_discovery_path_requests(Transport& transport, RandomSource& random) {
  const std::uint64_t now = transport.clock.now_ms();
  // The saturating sum stays at the maximum instead of wrapping to a small number, which would let
  // the retry run too early.
  if (now < saturating_add(transport.discovery.last_retry_ms, DISCOVERY_RETRY_INTERVAL_MS)) return;

  // Discoveries expired from storage by the periodic job leave their side
  // entries behind; they are dropped here.
  auto lapsed = [&](const Hash16& destination) {
    return transport.storage.get_discovery_path_request(destination) == nullptr;
  };
  // A leftover in reoriginated would keep a later discovery of the same destination from being
  // retried, and leftover requesters would be sent an answer they did not ask for this time.
  std::erase_if(transport.discovery.reoriginated, lapsed);
  std::erase_if(transport.discovery.via_peers, [&](const auto& entry) { return lapsed(entry.first); });
  std::erase_if(transport.discovery.extra_requesters, [&](const auto& pair) { return lapsed(pair.first); });

  const std::vector<Hash16> destinations = transport.storage.discovery_path_request_keys();
  // Leaves last_retry_ms as it was, so a round with nothing pending does not delay the first retry
  // of a discovery that starts soon after.
  if (destinations.empty()) return;

  for (const Hash16& destination : destinations) {
    // Discoveries opened by reoriginate_path_request are not repeated here.
    if (transport.discovery.reoriginated.contains(destination)) continue;
    const DiscoveryPathRequest* pending = transport.storage.get_discovery_path_request(destination);
    // The deadline itself already counts as lapsed, matching the strict comparison in
    // answer_discovery_path_request.
    if (pending == nullptr || now >= pending->timeout) continue;
    std::optional<Hash16> via_peer;
    if (auto via = transport.discovery.via_peers.find(destination); via != transport.discovery.via_peers.end()) {
      via_peer = via->second;
    }
    const InterfaceId requester = pending->requesting_interface;

    // The mode is tested again on every round. A withheld discovery keeps its record, so it can
    // still be answered, or retried once the mode allows it, until its timeout.
    if (!path_request_detail::mode_calls_for_discovery(transport, requester)) {
      ++transport.stats.drops.path_request_retry_withheld;
      if (discovery_log_on(transport.logger)) {
        transport.logger.event(
            log::TRANSPORT, log::Level::Debug, "PR_RETRY_WITHHELD",
            {{"dst", to_hex(destination)}, {"iface_req", discovery_field_label(transport, requester)}});
      }
      continue;
    }

    // Each retry carries a new random tag, so its frame differs from the one sent before.
    auto frame = build_path_request_packet(transport, destination, random.bytes<16>());
    if (!frame) continue;
    if (discovery_log_on(transport.logger)) {
      transport.logger.messagef(log::TRANSPORT, log::Level::Debug, "Retrying discovery path request for <{}>",
                                to_hex(destination));
    }
    // Computed once, before either call, so that the broadcast and the bookkeeping work from the
    // same list.
    const std::vector<InterfaceId> limited = egress_limited_interfaces(transport, requester);
    record_and_broadcast(transport, requester, via_peer, limited, std::move(*frame), std::nullopt);
    record_path_request_tx_all(transport, requester, limited);
  }
  // Reached even when each discovery was skipped, so the full interval passes before they are
  // looked at again.
  transport.discovery.last_retry_ms = now;
}

// The checks that decline to send come before the first write to storage, and they return success.
// An error means that the packet could not be built.
std::expected<void, TransportError> reoriginate_path_request(Transport& transport, const Hash16& destination,
                                                             InterfaceId requesting_interface) {
  if (!transport.config.enable_transport) return {};
  // A known path ends the search only if it is usable: its interface is up and its state is not
  // Unresponsive.
  if (const PathEntry* path = transport.storage.get_path(destination)) {
    const bool down = transport.is_down(path->interface);
    const bool unresponsive =
        transport.storage.get_path_state(destination) == PathState::Unresponsive;
    if (!down && !unresponsive) return {};
  }

  const std::vector<InterfaceId> limited = egress_limited_interfaces(transport, requesting_interface);
  std::vector<InterfaceId> targets;
  for (const auto& [id, record] : transport.interfaces) {
    if (!record.name) continue;
    if (id == requesting_interface || record.local_client || record.down ||
        std::find(limited.begin(), limited.end(), id) != limited.end()) {
      continue;
    }
    // An interface that reports no peer count is treated as having zero peers. The log record
    // below relies on this test when it calls peer_count.value().
    if (record.peer_count.value_or(0) == 0) continue;
    targets.push_back(id);
  }
  // Stops before the request time is stored, so a request with nowhere to go does not use up the
  // minimum interval.
  if (targets.empty()) return {};

  const std::uint64_t now = transport.clock.now_ms();
  // If the stored time lies ahead of the clock, the difference is 0 rather than a huge number, and
  // the request counts as too recent.
  if (auto last = transport.storage.get_path_request_time(destination);
      last && saturating_sub(now, *last) < PATH_REQUEST_MIN_INTERVAL_MS) {
    return {};
  }
  // A destination has one record at a time, and replacing it would lose its first requester and
  // deadline. Further askers are noted through add_discovery_requester.
  if (transport.storage.get_discovery_path_request(destination) != nullptr) return {};

  transport.storage.insert_path_request_time(destination, now);
  // Marking the path keeps it from passing the usability test above once its interface comes back
  // up.
  if (const PathEntry* path = transport.storage.get_path(destination);
      path != nullptr && transport.is_down(path->interface)) {
    transport.storage.set_path_state(destination, PathState::Unresponsive);
  }
  transport.storage.insert_discovery_path_request(
      destination, DiscoveryPathRequest{.requesting_interface = requesting_interface,
                                        .timeout = saturating_add(now, DISCOVERY_TIMEOUT_MS)});
  transport.discovery.reoriginated.insert(destination);

  // Built once, so every target gets the same frame with the same tag.
  auto frame = build_path_request_packet(transport, destination, timed_path_request_tag(now, destination));
  if (!frame) return std::unexpected(TransportError{frame.error()});
  for (InterfaceId target : targets) {
    if (discovery_log_on(transport.logger)) {
      transport.logger.event(log::TRANSPORT, log::Level::Debug, "PR_REORIG",
                             {{"dst", to_hex(destination)},
                              {"iface_in", discovery_field_label(transport, requesting_interface)},
                              {"iface_out", discovery_field_label(transport, target)},
                              {"peers", std::to_string(transport.interfaces.at(target).peer_count.value())}});
    }
    record_path_request_tx(transport, target);
    transport.transmit(target, *frame, std::nullopt, std::nullopt);
    ++transport.stats.packets_sent;
  }
  return {};
}

// Best effort: the caller gets no result, and a failure shows up only in the debug log. Packets
// that came from a local client do not trigger a request.
void solicit_relay_path(Transport& transport, const Hash16& destination, InterfaceId receiving_interface) {
  if (!transport.config.enable_transport || transport.is_local_client(receiving_interface)) return;
  const Hash16 tag = timed_path_request_tag(transport.clock.now_ms(), destination);
  if (discovery_log_on(transport.logger)) {
    transport.logger.event(log::TRANSPORT, log::Level::Debug, "PATH_SOLICIT",
                           {{"dst", to_hex(destination)},
                            {"iface_in", discovery_field_label(transport, receiving_interface)},
                            {"reason", "relay-no-path"}});
  }
  if (auto sent = originate_path_request(transport, destination, std::nullopt, tag); !sent) {
    if (discovery_log_on(transport.logger)) {
      transport.logger.sentence(log::TRANSPORT, log::Level::Debug, "relay path solicit failed (best-effort)",
                                {{"e", log_safe_text(display_text(sent.error()))}});
    }
  }
}

}  // namespace quonet_core::transport
