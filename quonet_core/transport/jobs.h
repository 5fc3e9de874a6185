#pragma once
// The transport's periodic work. It has no timer of its own: the node's tick
// calls `run_jobs` first, asks `next_deadline_ms` after every call for the
// transport's next wake-up, and the runtime's event loop calls
// `expire_blackholes` right after the tick. Every step visits only what is
// due, so a tick with nothing to do costs the same whatever the table sizes.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "quonet_core/transport/transport.h"

namespace quonet_core::transport {

// Reverse-table entries older than this are removed.
inline constexpr std::uint64_t REVERSE_ENTRY_MAX_AGE_MS = 480000;
// A validated link-table entry expires this long after its timestamp.
inline constexpr std::uint64_t LINK_ENTRY_TIMEOUT_MS = 900000;
// Destinations learned from local clients are forgotten after this long.
inline constexpr std::uint64_t LOCAL_CLIENT_KNOWN_DEST_MAX_AGE_MS = 21600000;
// Known ratchets are forgotten after this long.
inline constexpr std::uint64_t KNOWN_RATCHET_MAX_AGE_MS = 2592000000;
// Recorded path-request times are kept this long; a request younger than
// this counts as recent when an unproven link request expires.
inline constexpr std::uint64_t PATH_REQUEST_RECENT_MS = 20000;
// PATH_TABLE and PKT_DROP_SUMMARY are written this often.
inline constexpr std::uint64_t STATUS_LOG_INTERVAL_MS = 10000;
// The per-path dump (with `path_entries_dump`) is written at most this often.
inline constexpr std::uint64_t PATH_ENTRIES_DUMP_INTERVAL_MS = 300000;
// expire_blackholes looks at the list at most this often.
inline constexpr std::uint64_t BLACKHOLE_CHECK_INTERVAL_MS = 60000;
// A routing node is ticked at least this often.
inline constexpr std::uint64_t TRANSPORT_TICK_BOUND_MS = 60000;

// The periodic work of one timer tick: table expiry, the announce table and
// queues, follow-up of link requests never proven, ingress burst state and
// held announces, and the status records.
void run_jobs(Transport& transport);

// The earliest time at which the transport wants its next tick; none when
// nothing is pending. A time at or before now asks for a tick at once, and is
// given only when that tick will make progress.
std::optional<std::uint64_t> next_deadline_ms(const Transport& transport);

// The same time worked out from every table afresh. next_deadline_ms keeps
// what the timed tables gave while none of them changes, and must always
// answer exactly this.
std::optional<std::uint64_t> next_deadline_recomputed(const Transport& transport);

// Removes the blackhole entries whose `until` is earlier than
// `now_unix_secs`; the number removed. Does nothing (0) within 60 s of the
// last look.
std::size_t expire_blackholes(Transport& transport, double now_unix_secs);

}  // namespace quonet_core::transport
