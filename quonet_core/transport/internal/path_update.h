#pragma once
// The path decision and the path update of announce reception. The decision
// compares an announce that survived reception's checks with the current path
// by emission time, hop count, path expiry, the path's responsiveness and,
// with the hops-and-loss path choice, a cost that rewards direct neighbours
// whose announces are reliably heard. An accepted announce replaces the path
// entry; a rejected one only leaves its random hash behind (announce
// reception does that).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "quonet_core/announce.h"
#include "quonet_core/packet.h"
#include "quonet_core/transport/transport.h"
#include "quonet_core/transport/types.h"

namespace quonet_core::transport {

// At most this many loss records; a new one evicts the smallest destination hash.
inline constexpr std::size_t MAX_LOSS_RECORDS = 64;
// Emissions shifted into a loss record's history, at most.
inline constexpr std::uint8_t MAX_LOSS_SAMPLES = 16;
inline constexpr std::uint64_t ACCESS_POINT_PATH_LIFETIME_MS = 86400000;
inline constexpr std::uint64_t ROAMING_PATH_LIFETIME_MS = 21600000;

// Why an announce was accepted; its word is the `reason` of PATH_ADD.
enum class PathReason : std::uint8_t {
  NewDestination,
  NewerEmission,
  SameEmissionFewerHops,
  SameEmissionLowerCost,
  ExpiredPath,
  NewerEmissionWorseHops,
  UnresponsiveSameEmission,
  SameEmissionLowerCostWorseHops,
};

// "new_destination", "newer_emission", ...
std::string_view path_reason_word(PathReason reason);

enum class PathOutcome : std::uint8_t {
  Accepted,
  Rejected,
  // A destination known as a local client's, not newer than its cached
  // announce. The decision has logged it and counted the drop
  // (announce_replay); the caller passes the announce to the local clients
  // all the same (forward_announce_to_local_clients) and ends processing
  // with success.
  LocalClientReplay,
};

struct PathDecision {
  PathOutcome outcome = PathOutcome::Rejected;
  // Set exactly when accepted.
  std::optional<PathReason> reason;
  // For the rate-limited test of announce reception: every rejection counts
  // as a same-emission outcome, as do the two same-emission cost and hop
  // reasons. False for a local-client replay.
  bool same_emission = true;

  bool accepted() const { return outcome == PathOutcome::Accepted; }
};

// Announce reception's loss bookkeeping: nothing unless the hops-and-loss path
// choice is on. `direct`: the announce copy carried no transport id.
void update_loss_record(Transport& transport, const Hash16& destination, std::uint64_t emission, bool direct);

// Whether the announce costs strictly less than the path under the
// hops-and-loss path choice; always false with the plain hops choice.
bool offers_lower_cost(const Transport& transport, const Hash16& destination, bool path_has_next_hop,
                       std::uint8_t path_hops, std::uint8_t announce_hops, bool announce_direct);

// The destination's cached announce, parsed; none when nothing is cached or
// the bytes do not unpack or parse.
std::optional<AnnounceData> cached_announce_data(const Transport& transport, const Hash16& destination);

// Emission time of the destination's cached announce; none when nothing is
// cached or the bytes do not unpack or parse.
std::optional<std::uint64_t> cached_emission_secs(const Transport& transport, const Hash16& destination);

// Sets the path state Responsive when the destination has a path.
void mark_path_responsive(Transport& transport, const Hash16& destination);

// Lifetime of a path learned on the interface, by its mode.
std::uint64_t path_lifetime_ms(const Transport& transport, InterfaceId interface);

// The path decision for a parsed, validated announce received on `interface`
// (`packet.hops` as counted on receipt). Marks the current path responsive
// where the rules say so; logs and counts a local-client replay.
PathDecision path_decision(Transport& transport, const Packet& packet, const AnnounceData& announce,
                           InterfaceId interface, bool from_local, std::uint64_t now);

// The path update of an accepted announce: writes the new path entry
// (replacing any previous one), logs PATH_ADD and the "Destination ... is now"
// record. Returns whether the destination has a path after the insert.
bool path_update(Transport& transport, const Packet& packet, const AnnounceData& announce, InterfaceId interface,
                 PathReason reason, std::uint64_t now);

}  // namespace quonet_core::transport
