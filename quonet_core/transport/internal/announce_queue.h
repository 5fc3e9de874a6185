#pragma once
// Sending what the announce table holds: the rebroadcasts of received
// announces, path responses aimed at one interface and the retries of the
// node's own announces. Once per tick `run_announce_queue` finishes, defers
// or emits each entry; interfaces with a limited announce airtime share keep
// the copies they cannot take yet in their announce queue, which
// `drain_announce_queues` empties one announce per interface and call. Every
// emission is rescheduled once with a jitter that is fixed for a given
// announce and node, so neighbours that heard the same announce spread their
// rebroadcasts apart.

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "quonet_core/bytes.h"
#include "quonet_core/transport/operations.h"
#include "quonet_core/transport/storage_types.h"
#include "quonet_core/transport/transport.h"
#include "quonet_core/transport/types.h"

namespace quonet_core::transport {

// The receiving interface recorded for the node's own announces.
inline constexpr InterfaceId OWN_ANNOUNCE_INTERFACE = std::numeric_limits<InterfaceId>::max();
// An emitted entry is next due this long (plus jitter) after the run.
inline constexpr std::uint64_t ANNOUNCE_RETRY_DELAY_MS = 5000;
// The smallest jitter window of a retry.
inline constexpr std::uint64_t ANNOUNCE_RETRY_BOUND_MS = 500;
// The node answers a path request for one of its own destinations this long
// after the request.
inline constexpr std::uint64_t OWN_PATH_RESPONSE_DELAY_MS = 400;
// Transmission times kept per interface in announce_tx_times.
inline constexpr std::size_t ANNOUNCE_TX_RING_SIZE = 48;

// Why an interface did not get a copy now (the reason of ANN_TX_SUPPRESSED).
enum class AnnounceSuppression : std::uint8_t { AirtimeCap, QueueFull, InterfaceMode, DutyHold };

// "airtime_cap", "queue_full", "interface_mode", "duty_hold".
std::string_view suppression_text(AnnounceSuppression reason);

// A value in [0, bound) derived from the announce's packet hash, the salt,
// the destination and this node's transport id; 0 when bound is 0.
std::uint64_t announce_jitter(const Transport& transport, const Hash16& destination, ByteView packet, std::uint8_t salt,
                              std::uint64_t bound);

// Time on air, in ms, that a copy of `length` bytes costs the queue's
// announce share; 0 when the share is below 100 bit/s-percent.
std::uint64_t announce_airtime_ms(const AnnounceQueue& queue, std::size_t length);

// The jitter window of a first retry: 500 ms, or three frame airtimes of the
// slowest radio when that is longer.
std::uint64_t retry_bound(const Transport& transport);

// Finishes, defers and emits the announce-table entries at `now` (the time
// the periodic job read at its start).
void run_announce_queue(Transport& transport, std::uint64_t now);

// Sends at most one queued announce per interface whose airtime share allows
// it at `now` and which is not in duty hold.
void drain_announce_queues(Transport& transport, std::uint64_t now);

// The announce-table entry of the node's answer to a path request for one of
// its own destinations: `packet` (the fresh announce) goes out once, as a
// path response (rebroadcasts blocked) with hops 0, on `requesting_interface`
// only, OWN_PATH_RESPONSE_DELAY_MS after `now`.
AnnounceEntry own_path_response_entry(ByteView packet, InterfaceId requesting_interface, std::uint64_t now);

// The earliest time at which the announce table or the announce queues want
// a tick, none when neither has anything pending. Entries and queues that a
// tick cannot move on never ask for a time at or before `now`: an entry with
// an empty packet is never emitted and adds nothing, and a queue held by its
// radio's duty cycle is looked at again one retry bound later.
std::optional<std::uint64_t> announce_queue_deadline(const Transport& transport, std::uint64_t now);
// The announce queues' share of it alone, without the announce table's.
std::optional<std::uint64_t> announce_queues_deadline(const Transport& transport, std::uint64_t now);

}  // namespace quonet_core::transport
