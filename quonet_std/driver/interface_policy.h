#pragma once
// Driver policy between the configuration, the event loop and the node: the
// announce gate for newly seen peers, the EU 868 MHz long-term airtime
// default of VNode radios, and the per-interface transport settings given at registration.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "quonet_core/ifac.h"
#include "quonet_core/node/node.h"
#include "quonet_std/config/config.h"
#include "quonet_std/driver/log_targets.h"
#include "quonet_std/interfaces/build_context.h"
#include "quonet_std/runtime_error.h"

namespace quonet_std::driver {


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

// SHA-256 of "tcp_client_{id}".
quonet_core::Hash32 tcp_client_interface_hash(quonet_core::InterfaceId id);

// Gives the transport the interface's configured settings and logs each one
// that differs from the default. The caller holds the core lock.
std::expected<void, RuntimeError> log_interface_setup(quonet_core::transport::Transport& transport,
                                                      quonet_core::InterfaceId id,
                                                      const config::InterfaceConfig& config);

}  // namespace quonet_std::driver
