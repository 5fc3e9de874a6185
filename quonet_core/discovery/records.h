#pragma once
// Discovered-interface records: what a node keeps about an interface it
// learned of from a discovery announce, and their stored form, a MessagePack
// map with string keys:
//
//   "type" "transport" "name" "received" "stamp" "value" "transport_id"
//   "network_id" "hops" "latitude" "longitude" "height" ["ifac_netname"]
//   ["ifac_netkey"] ["reachable_on"] ["port"] ["frequency"] ["bandwidth"]
//   ["sf"] ["cr"] ["config_entry"] "discovery_hash" "discovered"
//   "last_heard" "heard_count"
//
// written in that order under a map16 header; bracketed keys are left out
// when absent.

#include <cstdint>
#include <optional>
#include <string>

#include "quonet_core/bytes.h"
#include "quonet_core/discovery/announce_data.h"
#include "quonet_core/discovery/stamp.h"

namespace quonet_core::discovery {

// A record not heard from for this long is dropped.
inline constexpr double DISCOVERED_INTERFACE_LIFETIME_S = 604800.0;
// A last-heard time further ahead of the clock than this is not believed.
inline constexpr double DISCOVERED_INTERFACE_CLOCK_SKEW_S = 60.0;

struct DiscoveredInterface {
  std::string type;
  bool transport = false;
  std::string name;
  double received = 0;  // wall-clock seconds
  Stamp stamp{};
  std::uint32_t value = 0;
  std::string transport_id;  // lower-case hex of the 16-byte id
  std::string network_id;    // lower-case hex of the signing identity's hash
  std::uint32_t hops = 0;
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::optional<double> height;
  std::optional<std::string> ifac_netname;
  std::optional<std::string> ifac_netkey;
  std::optional<std::string> reachable_on;
  std::optional<std::uint64_t> port;
  std::optional<std::uint64_t> frequency;
  std::optional<std::uint64_t> bandwidth;
  std::optional<std::uint64_t> sf;
  std::optional<std::uint64_t> cr;
  std::optional<std::string> config_entry;
  Hash32 discovery_hash{};
  double discovered = 0;          // wall-clock seconds, first heard
  double last_heard = 0;          // wall-clock seconds
  std::uint64_t heard_count = 0;  // times heard again after the first

  bool operator==(const DiscoveredInterface&) const = default;
};

// Lower-case hex, two digits per byte.
std::string hex_encode(ByteView bytes);

// A record of a parsed announce, with its configuration section when the
// type and the announced values allow one.
DiscoveredInterface discovered_config_entry(const DiscoveryAnnounceData& announce, std::uint32_t hops,
                                            std::uint64_t heard_count, double received, double discovered,
                                            double last_heard);

Bytes pack_discovered_interface(const DiscoveredInterface& record);

// None for anything that is not a well-formed record with every required key.
std::optional<DiscoveredInterface> unpack_discovered_interface(ByteView bytes);

// True when the record is no longer wanted: not heard for longer than its
// lifetime (or with no usable last-heard time), or of a type not kept. A
// last-heard time beyond the clock's skew counts as the time the record was
// received, or as now when that too lies ahead.
bool discovered_interface_expired(const DiscoveredInterface& record, double now);

}  // namespace quonet_core::discovery
