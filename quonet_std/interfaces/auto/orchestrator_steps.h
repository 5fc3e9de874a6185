#pragma once
// The orchestrator's decisions that need no I/O: the periodic peer job
// (time-outs, reverse peering, carrier watch), the NIC wait's log lines and
// the bind-failure lines. The caller passes the time and does the sends.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "quonet_std/interfaces/auto/peers.h"

namespace quonet_std::interfaces::auto_ {

inline constexpr std::uint64_t AUTO_NIC_RECHECK_MS = 10'000;
inline constexpr std::uint64_t AUTO_ANNOUNCE_INTERVAL_MS = 1'600;
inline constexpr std::uint64_t AUTO_PEER_JOB_INTERVAL_MS = 4'000;
inline constexpr std::uint64_t AUTO_PEERING_TIMEOUT_MS = 22'000;
inline constexpr std::uint64_t AUTO_REVERSE_PEERING_INTERVAL_MS = 5'200;
inline constexpr std::uint64_t AUTO_MULTICAST_ECHO_TIMEOUT_MS = 6'500;

// The orchestrator's periods and time-outs. A running node always uses the
// values above; tests shorten them to watch time-outs in seconds.
struct AutoTimings {
  std::uint64_t nic_recheck_ms = AUTO_NIC_RECHECK_MS;
  std::uint64_t announce_interval_ms = AUTO_ANNOUNCE_INTERVAL_MS;
  std::uint64_t peer_job_interval_ms = AUTO_PEER_JOB_INTERVAL_MS;
  std::uint64_t peering_timeout_ms = AUTO_PEERING_TIMEOUT_MS;
  std::uint64_t reverse_peering_interval_ms = AUTO_REVERSE_PEERING_INTERVAL_MS;
  std::uint64_t multicast_echo_timeout_ms = AUTO_MULTICAST_ECHO_TIMEOUT_MS;

  // Every value times `factor`, none below 1 ms.
  AutoTimings scaled(double factor) const;
};

// A discovery packet to send straight to one peer, from the multicast
// socket of nics[nic].
struct DirectAnnouncement {
  std::size_t nic = 0;
  Ipv6SocketAddress to;
  DiscoveryPacketBytes packet{};
};

// One peer job at `now_ms`: forgets peers silent for more than 22 s
// (publishing the new count when any went), lists the direct announcements
// due to the others (at most one per peer every 5.2 s, through the NIC the
// peer was found on), and flips each NIC's carrier state on its own echoes.
std::vector<DirectAnnouncement> run_peer_job(AutoPeerState& state, std::vector<NicState>& nics, AutoPeerHost& host,
                                             std::uint64_t now_ms, const AutoTimings& timings = {});

// The line of NIC check `check` (from 1) that found no usable NIC, after
// `waited_ms` of waiting.
void log_no_usable_nic(std::uint64_t check, std::uint64_t waited_ms, std::uint64_t recheck_ms = AUTO_NIC_RECHECK_MS);
// The line once a NIC turned up, when it took more than one check.
void log_nic_appeared(std::uint64_t checks, std::uint64_t waited_ms);
// A socket of kind `kind` ("multicast", "unicast", "data") that could not
// be opened on `nic`: a warning on the first check, a debug line later.
void log_bind_failure(bool first_check, std::string_view kind, std::string_view nic, std::string_view error);

}  // namespace quonet_std::interfaces::auto_
