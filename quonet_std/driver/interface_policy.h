#pragma once
// Driver policy between the configuration, the event loop and the node: the
// announce gate for newly seen peers, the EU 868 MHz long-term airtime
// default of VNode radios, the interface access-code settings of an
// interface, and the per-interface transport settings given at registration.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "quonet_core/ifac.h"
#include "quonet_core/node/node.h"
#include "quonet_std/config/config.h"
#include "quonet_std/runtime_error.h"

namespace quonet_std::driver {

class InterfaceEntry;

inline constexpr std::string_view DRIVER_LOG = "quonet_std::driver";

// A peer that keeps reconnecting is announced to at most this often.
inline constexpr std::uint64_t PEER_ANNOUNCE_INTERVAL_MS = 900000;
inline constexpr std::size_t PEER_ANNOUNCE_SLOTS = 32;
// The wall clock is trusted only between these Unix seconds (inclusive).
inline constexpr std::uint64_t PLAUSIBLE_CLOCK_MIN_SECS = 1791397216;
inline constexpr std::uint64_t PLAUSIBLE_CLOCK_MAX_SECS = 7258118400;

struct PeerAnnounceSlot {
  quonet_core::Hash16 peer{};
  std::uint64_t announced_ms = 0;
};

// The event loop's own record of when each recent peer was last announced to.
struct PeerAnnounceTable {
  std::array<std::optional<PeerAnnounceSlot>, PEER_ANNOUNCE_SLOTS> slots;
};

bool wall_clock_plausible(std::optional<std::uint64_t> unix_secs);

// False only while the transport has accepted no clock from the network and
// its own wall clock is not plausible.
bool node_has_clock(const quonet_core::transport::Transport& transport);

// Announces the node's destinations to a newly seen peer, unless the peer
// was announced to within the last 15 minutes or the node has no clock.
quonet_core::node::NodeOutput announce_on_peer_up(quonet_core::node::NodeCore& node, PeerAnnounceTable& table,
                                                  quonet_core::InterfaceId interface, const quonet_core::Hash16& peer,
                                                  std::uint64_t now_ms, bool has_clock);

// The long-term airtime limit of a VNode radio in hundredths of a percent:
// the configured percentage when there is one, else the legal duty cycle of
// the EU 868 MHz sub-band the frequency lies in, else none.
std::optional<std::uint16_t> eu868_default_airtime_limit(std::optional<double> configured_percent,
                                                         std::uint32_t frequency_hz);

// The access-code size used when `ifac_size` is not configured.
std::size_t default_ifac_size(std::string_view type_name);

// The interface's access-code settings; none when neither a network name nor
// a passphrase is configured. Settings that cannot be derived are a
// configuration error: an interface never runs open when it was meant to be
// closed.
std::expected<std::optional<quonet_core::IfacIdentity>, RuntimeError> build_interface_ifac(
    const config::InterfaceConfig& config);

// Gives the configured access-code settings to every entry that has none.
std::expected<void, RuntimeError> apply_ifac_to_entries(const config::InterfaceConfig& config,
                                                        std::span<InterfaceEntry> entries);

// The largest hardware MTU an interface with this access-code size may
// announce: the mask cannot cover a longer frame.
std::uint32_t ifac_capped_mtu(std::uint32_t hw_mtu, std::size_t ifac_size);

// The transport's kind byte of a configured interface type.
std::uint8_t interface_kind_for_type(std::string_view type_name);

// Configured ingress control, else on for a connectable I2P endpoint and off
// for the client-like types and every other I2P entry.
bool effective_ingress_control(const config::InterfaceConfig& config);

// SHA-256 of "tcp_client_{id}".
quonet_core::Hash32 tcp_client_interface_hash(quonet_core::InterfaceId id);

// Gives the transport the interface's configured settings and logs each one
// that differs from the default. The caller holds the core lock.
std::expected<void, RuntimeError> log_interface_setup(quonet_core::transport::Transport& transport,
                                                      quonet_core::InterfaceId id,
                                                      const config::InterfaceConfig& config);

}  // namespace quonet_std::driver
