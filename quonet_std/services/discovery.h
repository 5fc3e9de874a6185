#pragma once
// Interface discovery: advertising this node's discoverable interfaces with
// signed, stamped discovery announces, and keeping what others advertise as
// one record file per interface under "discovery/interfaces" in the storage
// directory, listed best first for the RPC and for autoconnect.
//
// Received records can carry access-code secrets, so the record directory is
// private (0700), every record is written through a unique private (0600)
// temporary sibling, and reads are capped in size.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_core/discovery/announce_data.h"
#include "quonet_core/discovery/records.h"
#include "quonet_core/ifac.h"
#include "quonet_core/identity.h"
#include "quonet_core/node/node_event.h"
#include "quonet_core/random.h"
#include "quonet_core/transport/egress.h"
#include "quonet_std/config/config.h"
#include "quonet_std/driver/node_types.h"
#include "quonet_std/rpc/value.h"

namespace quonet_std::services {

inline constexpr std::string_view DISCOVERY_LOG = "quonet_std::services::discovery";
inline constexpr std::string_view DISCOVERY_APP_NAME = "vnstransport";
inline constexpr std::string_view DISCOVERY_FULL_NAME = "vnstransport.discovery.interface";
// A record is a few hundred bytes; anything far larger is not one of ours.
inline constexpr std::size_t DISCOVERY_RECORD_MAX_SIZE = 64 * 1024;
inline constexpr std::uint64_t DISCOVERY_DEFAULT_INTERVAL_SECS = 21600;
inline constexpr std::uint64_t DISCOVERY_MIN_ANNOUNCE_INTERVAL_SECS = 300;

using quonet_core::discovery::AdvertisedInterface;
using quonet_core::discovery::DiscoveredInterface;

// "discovery/interfaces" under the storage directory.
std::filesystem::path discovery_record_dir(const std::filesystem::path& storage_dir);

// ---- advertising ----

// What one configured interface offers, or none (a type that cannot be
// advertised is warned about; missing values skip it silently).
std::optional<AdvertisedInterface> discovery_info_from_config(const config::InterfaceConfig& config);

// `discovery_announce_interval_secs`, else `announce_interval` minutes (at
// least 300 s), else 6 hours.
std::uint64_t discovery_announce_interval(const config::InterfaceConfig& config);

// How hard stamps are worked for. The number of tries is bounded, so that a
// broken random source cannot hold the start for ever.
struct DiscoveryStampPolicy {
  std::uint32_t cost = quonet_core::discovery::DISCOVERY_STAMP_COST;
  std::uint32_t rounds = quonet_core::discovery::DISCOVERY_STAMP_ROUNDS;
  std::uint64_t max_tries = std::uint64_t{1} << 22;
};

// A stamp of at least `policy.cost` over the SHA-256 of `packed`; none when
// the tries run out.
std::optional<quonet_core::discovery::GeneratedStamp> generate_discovery_stamp(quonet_core::ByteView packed,
                                                                               const DiscoveryStampPolicy& policy,
                                                                               quonet_core::RandomSource& random);

// Flag byte, packed record and stamp; encrypted for the network identity
// when one is given. None when the record cannot be packed, no stamp was
// found or the encryption failed.
std::optional<quonet_core::Bytes> build_discovery_app_data(const AdvertisedInterface& info,
                                                           const quonet_core::Hash16& transport_id, bool transport,
                                                           const quonet_core::Identity* network_identity,
                                                           quonet_core::RandomSource& random,
                                                           const DiscoveryStampPolicy& policy = {});

struct DiscoveryAdvert {
  quonet_core::Bytes app_data;
  std::string display_name;
  std::uint64_t interval_secs = DISCOVERY_DEFAULT_INTERVAL_SECS;
  std::optional<std::chrono::steady_clock::time_point> last_announce;
};

struct DiscoveryAdvertiser {
  std::vector<DiscoveryAdvert> adverts;
  quonet_core::Hash16 destination_hash{};
  std::uint64_t check_period_secs = 60;
};

struct DiscoveryAdvertisingSettings {
  std::vector<config::InterfaceConfig> interface_configs;
  std::optional<quonet_core::Identity> network_identity;
  std::uint64_t discovery_job_interval_secs = 60;
  DiscoveryStampPolicy stamp_policy{};
};

// Builds the adverts (stamps are worked out here, without the core lock),
// then creates and registers the discovery destination. None when nothing
// qualifies or the destination cannot be made.
std::optional<DiscoveryAdvertiser> start_discovery_advertising(driver::SharedCore& core,
                                                               const DiscoveryAdvertisingSettings& settings,
                                                               quonet_core::RandomSource& random);

// The advert to announce now: never announced first, else the one whose
// interval passed longest ago; on equal waits the later one.
std::optional<std::size_t> due_discovery_advert(const std::vector<DiscoveryAdvert>& adverts,
                                                std::chrono::steady_clock::time_point now);

// One self-advertise tick: at most one announce; its output, when it made one.
std::optional<quonet_core::node::NodeOutput> discovery_advertise_tick(DiscoveryAdvertiser& advertiser, driver::SharedCore& core,
                                                           std::chrono::steady_clock::time_point now);

// ---- the record store ----

// Wall-clock seconds, 0 before 1970.
double now_secs_f64();

// Writes the record of a received announce, keeping the first-heard time
// and counting the hearings of an earlier record of the same interface.
std::expected<void, std::string> store_discovered_interface(
    const std::filesystem::path& storage_dir, const quonet_core::discovery::DiscoveryAnnounceData& announce,
    std::uint32_t hops, double now);

// The valid, unexpired records, best first. Expired records are deleted;
// corrupt ones are skipped and warned about once per content.
std::vector<DiscoveredInterface> list_discovered_interfaces(const std::filesystem::path& storage_dir, double now);

struct DiscoveryStatus {
  std::string_view text;
  std::int64_t code = 0;
};
DiscoveryStatus discovered_interface_status(const DiscoveredInterface& record, double now);

// Stable: status code, then stamp value, then last heard, each descending.
void sort_discovered_interfaces(std::vector<DiscoveredInterface>& records, double now);

// The RPC listing's map of one record.
rpc::RpcValue encode_discovered_interface(const DiscoveredInterface& record, double now);

// The RPC listing of the records under the storage directory, best first.
rpc::RpcValue discovered_interfaces_value(const std::filesystem::path& storage_dir);

// ---- receiving ----

struct DiscoveryReceiver {
  std::filesystem::path storage_dir;
  std::optional<quonet_core::Identity> network_identity;
  // The access-code settings of the interface each record was heard on, for
  // autoconnect; only interfaces that run an access code leave an entry.
  std::map<quonet_core::Hash32, quonet_core::IfacIdentity> hearing_ifac;
};

// Validates and stores the record of a discovery announce; other announces
// are left alone.
void handle_discovery_announce(DiscoveryReceiver& receiver, driver::SharedCore& core,
                               const quonet_core::node::event::AnnounceReceived& announce,
                               const quonet_core::transport::IfacTable& ifac, double now);

}  // namespace quonet_std::services
