#pragma once
// The records the transport keeps in its storage tables, and the caps that
// bound those tables. Every time in them is a millisecond reading of the
// node's monotonic clock.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_core/identity.h"
#include "quonet_core/transport/types.h"

namespace quonet_core::transport {

// The 10-byte random hash of an announce.
using RandomBlob = std::array<std::uint8_t, 10>;

struct PathEntry {
  // Random hashes of the announces that taught the path, newest last.
  std::vector<RandomBlob> random_blobs;
  std::uint64_t expires = 0;
  // The interface the path was learned on.
  InterfaceId interface = 0;
  // Transport id of the next node, none when the destination is a neighbour.
  std::optional<Hash16> next_hop;
  std::optional<Hash16> via_peer;
  std::uint8_t hops = 0;

  // Appends `blob`, keeping only the newest `max` blobs in all; `max` 0
  // leaves the list empty.
  static void push_random_blob(std::vector<RandomBlob>& list, const RandomBlob& blob, std::uint64_t max);

  friend bool operator==(const PathEntry&, const PathEntry&) = default;
};

struct ReverseEntry {
  std::uint64_t timestamp = 0;
  InterfaceId receiving_interface = 0;
  InterfaceId outbound_interface = 0;

  friend bool operator==(const ReverseEntry&, const ReverseEntry&) = default;
};

struct LinkEntry {
  Hash16 destination_hash{};
  std::uint64_t timestamp = 0;
  InterfaceId next_hop_interface = 0;
  InterfaceId receiving_interface = 0;
  // Until when an unvalidated link waits for its proof.
  std::uint64_t proof_timeout = 0;
  std::uint8_t remaining_hops = 0;
  std::uint8_t hops = 0;
  // Ed25519 public key of the link's destination, when known.
  std::optional<Ed25519Key> destination_signing_key;
  bool validated = false;

  friend bool operator==(const LinkEntry&, const LinkEntry&) = default;
};

struct AnnounceEntry {
  std::optional<std::uint64_t> retransmit_timeout;
  std::optional<InterfaceId> attached_interface;
  // The raw announce packet.
  Bytes packet;
  std::uint64_t timestamp = 0;
  InterfaceId receiving_interface = 0;
  bool block_rebroadcasts = false;
  std::uint8_t hops = 0;
  std::uint8_t retries = 0;
  std::uint8_t local_rebroadcasts = 0;

  std::size_t packet_length() const { return packet.size(); }

  friend bool operator==(const AnnounceEntry&, const AnnounceEntry&) = default;
};

struct AnnounceRateEntry {
  std::uint64_t last = 0;
  std::uint64_t blocked_until = 0;
  std::uint8_t rate_violations = 0;

  friend bool operator==(const AnnounceRateEntry&, const AnnounceRateEntry&) = default;
};

inline constexpr std::uint8_t RECEIPT_PENDING = 0;
inline constexpr std::uint8_t RECEIPT_DELIVERED = 1;

struct Receipt {
  Hash32 packet_hash{};
  // Two values the node keeps with its receipt and gets back with the proof;
  // it finds the identity that must have signed the proof through `value_b`.
  Hash16 value_a{};
  Hash16 value_b{};
  std::uint64_t sent_at = 0;
  std::uint64_t timeout = 0;
  // RECEIPT_PENDING until a proof confirms it. Any other value counts as
  // finished: it is never reported as failed, only removed once stale.
  std::uint8_t status = RECEIPT_PENDING;

  friend bool operator==(const Receipt&, const Receipt&) = default;
};

struct KnownRatchet {
  Hash32 ratchet{};
  std::uint64_t time = 0;

  friend bool operator==(const KnownRatchet&, const KnownRatchet&) = default;
};

struct DiscoveryPathRequest {
  InterfaceId requesting_interface = 0;
  // The time at which the request lapses.
  std::uint64_t timeout = 0;

  friend bool operator==(const DiscoveryPathRequest&, const DiscoveryPathRequest&) = default;
};

// Whether the data cached for a destination is in use, and since when.
struct DestinationUse {
  bool retained = false;
  std::uint64_t time = 0;

  friend bool operator==(const DestinationUse&, const DestinationUse&) = default;
};

enum class PathState : std::uint8_t { Responsive = 0, Unresponsive = 1 };

// What the node keeps of a destination's accepted announce.
struct KnownIdentity {
  // X25519 public key followed by the Ed25519 public key.
  IdentityKey public_key{};
  // Empty when the announce carried none.
  Bytes app_data;
  std::uint64_t time = 0;
  Hash32 packet_hash{};

  friend bool operator==(const KnownIdentity&, const KnownIdentity&) = default;
};

// The capacities of the storage tables. A cap below 1 is taken as 1.
struct StorageCaps {
  // Both packet-hash generations together; each holds half.
  std::uint64_t packet_cache = 1000000;
  std::uint64_t known_identities = 50000;
  // Paths, path states, path-request times and discovery path requests.
  std::uint64_t paths = 32768;
  std::uint64_t reverse_table = 200000;
  std::uint64_t link_table = 8192;
  std::uint64_t announce_table = 16384;
  // Cached announces, announce rates, known ratchets and their use records.
  std::uint64_t destinations = 50000;
  // Local clients' destination map, their known destinations, ratchet keys.
  std::uint64_t local_clients = 4096;
  // Receipts, and the culled receipts awaiting their failure report.
  std::uint64_t receipts = 1024;

  static constexpr StorageCaps default_caps() { return StorageCaps{}; }
  // The "compact" storage profile, for small nodes.
  static constexpr StorageCaps compact_caps() {
    return StorageCaps{10000, 1000, 8192, 16384, 1024, 2048, 4096, 1024, 1024};
  }

  friend bool operator==(const StorageCaps&, const StorageCaps&) = default;
};

// One row of the size report. `cap` 0 means the table has no cap.
struct StorageTableSize {
  std::string name;
  std::uint64_t entries = 0;
  std::uint64_t cap = 0;

  friend bool operator==(const StorageTableSize&, const StorageTableSize&) = default;
};

}  // namespace quonet_core::transport
