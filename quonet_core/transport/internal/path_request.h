#pragma once
// Path requests: the small Data packet a node sends to the control destination
// "vnstransport.path.request" when it needs a path, how a received request is
// answered (from this node's own destinations, from the announce cache, or by
// asking the rest of the network on the requester's behalf), and the
// per-interface bookkeeping of requests sent that keeps request floods from
// leaving this node.
//
// Request payload: destination hash (16), requesting transport id (16, only
// from a node that routes for others), tag (16).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_core/packet.h"
#include "quonet_core/transport/operations.h"
#include "quonet_core/transport/transport.h"

namespace quonet_core::transport {

// The shortest payload that is a request: destination hash and tag.
inline constexpr std::size_t PATH_REQUEST_MIN_PAYLOAD = 32;
// One request per destination within this time, from originate and re-origination alike.
inline constexpr std::uint64_t PATH_REQUEST_MIN_INTERVAL_MS = 20000;
// How long after a request a path response from the cache is sent.
inline constexpr std::uint64_t PATH_RESPONSE_DELAY_MS = 400;
inline constexpr std::uint64_t ROAMING_PATH_RESPONSE_DELAY_MS = 1900;
// How long a request handed to a local client waits for that client's answer.
inline constexpr std::uint64_t LOCAL_CLIENT_PATH_REQUEST_WAIT_MS = 15000;
// Egress limiting: more than this many requests per second, with more than
// this many samples in the interface's ring, holds further requests back.
inline constexpr double PATH_REQUEST_EGRESS_RATE = 5.0;
inline constexpr std::size_t PATH_REQUEST_EGRESS_MIN_SAMPLES = 5;
inline constexpr std::uint64_t PATH_REQUEST_EGRESS_WINDOW_MS = 10000;

// Handles a received Data packet addressed to `transport.path_request_destination`.
// Fails only when a request to be passed on cannot be packed; what it changed
// before that (arrival ring, tag set, discovery record) stays changed.
std::expected<void, TransportError> handle_path_request(Transport& transport, const Packet& packet,
                                                        InterfaceId interface);

// The packed request for `destination` with `tag`; it carries this node's
// transport id when it routes for others.
std::expected<Bytes, PacketError> build_path_request_packet(const Transport& transport, const Hash16& destination,
                                                            const Hash16& tag);

// The tag of requests this node makes on its own account for a destination:
// `now_ms` big-endian followed by the first 8 bytes of the destination hash.
Hash16 timed_path_request_tag(std::uint64_t now_ms, const Hash16& destination);

// Adds the frame's packet hash (`packet_hash`, or computed from the frame) to
// the packet-hash cache so its echoes are dropped, then broadcasts it on every
// interface but `except` and those in `skip`. Sends are not counted here.
void record_and_broadcast(Transport& transport, InterfaceId except, std::optional<Hash16> via_peer,
                          std::vector<InterfaceId> skip, Bytes frame, const std::optional<Hash32>& packet_hash);

// Whether the interface's egress control holds path requests back: it is on
// and more than 5 requests a second were sent on it lately. May drop the one
// stale sample of the interface's ring.
bool path_request_egress_limited(Transport& transport, InterfaceId interface);

// The interfaces with egress control, other than `except`, that hold requests
// back now; ascending.
std::vector<InterfaceId> egress_limited_interfaces(Transport& transport, InterfaceId except);

// Notes a path request sent on the interface now.
void record_path_request_tx(Transport& transport, InterfaceId interface);
// The same, with one clock reading, for every registered interface but
// `except` and those in `skip`.
void record_path_request_tx_all(Transport& transport, std::optional<InterfaceId> except,
                                std::span<const InterfaceId> skip);
// Notes an announce sent on the interface now.
void record_announce_tx(Transport& transport, InterfaceId interface);

// Puts the destination's announce-table entry aside in `held_announces`
// before a path response takes its place. A held regular entry is never
// replaced by a path response.
void set_aside_announce_entry(Transport& transport, const Hash16& destination);

// What is put aside comes back only when the path response that displaced
// it leaves the table through the announce run; when the response leaves
// any other way, what was put aside behind it is dropped, or it would come
// back stale whenever the destination's next entry ends.

// Stores an announce-table entry; when that evicts another destination's
// entry, that destination's set-aside entry goes too.
void file_announce_entry(Transport& transport, const Hash16& destination, AnnounceEntry entry);
// Drops the set-aside entry of the destination, which a newer regular entry
// supersedes.
void drop_set_aside_announce(Transport& transport, const Hash16& destination);
// Drops every set-aside entry whose destination has no announce-table entry
// any more (an insert that did not go through file_announce_entry evicted it).
void drop_orphaned_set_asides(Transport& transport);

namespace path_request_detail {

// Whether the interface's mode (AccessPoint, Roaming or Gateway) has a routing
// node look for unknown paths on behalf of the requesters behind it.
bool mode_calls_for_discovery(const Transport& transport, InterfaceId interface);

}  // namespace path_request_detail

}  // namespace quonet_core::transport
