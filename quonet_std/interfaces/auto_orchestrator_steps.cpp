/*
 * Keeps the auto interface's peer table and NIC states current and words the log lines for
 * bring-up. run_peer_job changes both in place and reads no clock: times arrive as milliseconds
 * from the caller. It sends nothing itself; the announcements that are due go back to the caller,
 * while the host only hears of a changed peer count. The log helpers keep no state either, so
 * check counts and waiting times are passed in.
 */
#include "quonet_std/interfaces/auto_orchestrator_steps.h"

#include "quonet_core/log.h"

namespace quonet_std::interfaces {

namespace {

namespace qlog = quonet_core::log;

// A stamp later than now counts as zero elapsed. A plain unsigned subtraction would wrap to a huge
// value and time out a live peer at once.
std::uint64_t steps_elapsed(std::uint64_t since_ms, std::uint64_t now_ms) {
  return now_ms >= since_ms ? now_ms - since_ms : 0;
}

// Rounds to the nearest second: 1499 ms gives 1, 1500 ms gives 2.
std::uint64_t steps_rounded_secs(std::uint64_t ms) { return (ms + 500) / 1000; }

}  // namespace

std::vector<DirectAnnouncement> run_peer_job(AutoPeerState& state, std::vector<NicState>& nics, AutoPeerHost& host,
                                             std::uint64_t now_ms) {
  constexpr auto target = AUTO_ORCHESTRATOR_LOG_TARGET;
  // Keys are gathered first because erasing inside the range-for would invalidate its iterator.
  std::vector<PeerKey> expired;
  for (const auto& [key, peer] : state.peers) {
    if (steps_elapsed(peer.last_heard_ms, now_ms) > AUTO_PEERING_TIMEOUT_MS) expired.push_back(key);
  }
  for (const PeerKey& key : expired) {
    const auto it = state.peers.find(key);
    qlog::messagef(target, qlog::Level::Info, "AutoInterface: peer {}:{} on {} timed out", ipv6_text(key.address),
                   key.data_port, it->second.nic_name);
    state.peers.erase(it);  // ends the peer's inbound queue
  }
  // Published after the erasures, so the size is already the reduced one.
  if (!expired.empty()) host.publish_peer_count(state.peers.size());

  std::vector<DirectAnnouncement> announcements;
  // Expired peers are gone by now, so no announcement is built for them.
  for (auto& [key, peer] : state.peers) {
    if (steps_elapsed(peer.last_direct_announcement_ms, now_ms) <= AUTO_REVERSE_PEERING_INTERVAL_MS) continue;
    // Stamped before the NIC lookup, so a peer whose NIC is not in the list also waits a full
    // interval before the next try.
    peer.last_direct_announcement_ms = now_ms;
    for (std::size_t i = 0; i < nics.size(); ++i) {
      if (nics[i].name != peer.nic_name) continue;
      // Carries the NIC's index in nics, which holds only while the caller leaves that vector's
      // order alone.
      announcements.push_back(DirectAnnouncement{
          i,
          Ipv6SocketAddress{key.address, static_cast<std::uint16_t>(state.settings.discovery_port + 1), peer.scope_id},
          build_discovery_packet(nics[i].token, state.nonce, state.settings.data_port)});
      break;
    }
  }

  for (NicState& nic : nics) {
    // A NIC that has never heard its own echo is not judged, so it cannot be reported as lost.
    if (!nic.last_echo_ms) continue;
    const bool silent = steps_elapsed(*nic.last_echo_ms, now_ms) > AUTO_MULTICAST_ECHO_TIMEOUT_MS;
    // Only a change of carrier_lost logs, so a NIC that stays silent warns once and not on every
    // run.
    if (silent && !nic.carrier_lost) {
      nic.carrier_lost = true;
      qlog::messagef(target, qlog::Level::Warn, "AutoInterface: multicast echo timeout on {}. Carrier lost.", nic.name);
    } else if (!silent && nic.carrier_lost) {
      nic.carrier_lost = false;
      qlog::messagef(target, qlog::Level::Warn, "AutoInterface: carrier recovered on {}", nic.name);
    }
  }
  return announcements;
}

void log_no_usable_nic(std::uint64_t check, std::uint64_t waited_ms) {
  constexpr auto target = AUTO_ORCHESTRATOR_LOG_TARGET;
  // Checks 1, 30, 60 and so on warn; those between them log at debug level to keep a long wait
  // quiet.
  if (check == 1) {
    qlog::messagef(target, qlog::Level::Warn,
                   "AutoInterface: no usable network interface yet, not giving up, re-checking every {}s until one "
                   "appears",
                   AUTO_NIC_RECHECK_MS / 1000);
  } else if (check % 30 == 0) {
    qlog::messagef(target, qlog::Level::Warn,
                   "AutoInterface: still no usable network interface after {}s ({} checks), still looking",
                   steps_rounded_secs(waited_ms), check);
  } else {
    qlog::messagef(target, qlog::Level::Debug, "AutoInterface: no usable network interface on check {}, still looking",
                   check);
  }
}

void log_nic_appeared(std::uint64_t checks, std::uint64_t waited_ms) {
  // A NIC found on the first check involved no waiting, so there is nothing to report.
  if (checks <= 1) return;
  qlog::messagef(AUTO_ORCHESTRATOR_LOG_TARGET, qlog::Level::Info,
                 "AutoInterface: a usable network interface appeared after {}s ({} checks), coming up now",
                 steps_rounded_secs(waited_ms), checks);
}

void log_bind_failure(bool first_check, std::string_view kind, std::string_view nic, std::string_view error) {
  if (first_check) {
    qlog::messagef(AUTO_ORCHESTRATOR_LOG_TARGET, qlog::Level::Warn, "AutoInterface: failed to bind {} on {}: {}", kind,
                   nic, error);
  } else {
    qlog::messagef(AUTO_ORCHESTRATOR_LOG_TARGET, qlog::Level::Debug,
                   "AutoInterface: failed to bind {} on {} (re-check): {}", kind, nic, error);
  }
}

}  // namespace quonet_std::interfaces
