/*
 * Holds the decisions the orchestrator's loop makes between sends and receives, leaving the
 * sockets to the caller. The peer job works in a fixed order on the state passed in: silent peers
 * are dropped first, then direct announcements are built for those that remain, then each NIC's
 * carrier flag is compared with its last echo. Times come in as milliseconds, so one call judges
 * everything against the same moment. The logging helpers pick a level from the check number,
 * which keeps a long wait from filling the log.
 */
#include "quonet_std/interfaces/auto/orchestrator_steps.h"

#include "quonet_core/log.h"

namespace quonet_std::interfaces::auto_ {

namespace {

namespace qlog = quonet_core::log;

// A stamp later than now counts as zero elapsed; the unsigned subtraction would otherwise wrap to
// a huge value and time out a live peer.
std::uint64_t steps_elapsed(std::uint64_t since_ms, std::uint64_t now_ms) {
  return now_ms >= since_ms ? now_ms - since_ms : 0;
}

// Rounds half up: 1499 ms gives 1 and 1500 ms gives 2.
std::uint64_t steps_rounded_secs(std::uint64_t ms) { return (ms + 500) / 1000; }

}  // namespace

AutoTimings AutoTimings::scaled(double factor) const {
  const auto scale = [factor](std::uint64_t ms) {
    // Fractions are cut off, and the floor of 1 ms matters because a ticker with a zero period
    // would never move its next tick forward.
    const double v = static_cast<double>(ms) * factor;
    return v < 1.0 ? std::uint64_t{1} : static_cast<std::uint64_t>(v);
  };
  return AutoTimings{scale(nic_recheck_ms),     scale(announce_interval_ms),        scale(peer_job_interval_ms),
                     scale(peering_timeout_ms), scale(reverse_peering_interval_ms), scale(multicast_echo_timeout_ms)};
}

std::vector<DirectAnnouncement> run_peer_job(AutoPeerState& state, std::vector<NicState>& nics, AutoPeerHost& host,
                                             std::uint64_t now_ms, const AutoTimings& timings) {
  constexpr auto target = AUTO_ORCHESTRATOR_LOG_TARGET;
  // Keys are gathered first, since erasing an entry inside the range loop would invalidate the
  // loop's own iterator.
  std::vector<PeerKey> expired;
  for (const auto& [key, peer] : state.peers) {
    // The limit itself still counts as alive: with the default, 22000 ms of silence keeps the peer
    // and 22001 ms drops it.
    if (steps_elapsed(peer.last_heard_ms, now_ms) > timings.peering_timeout_ms) expired.push_back(key);
  }
  for (const PeerKey& key : expired) {
    const auto it = state.peers.find(key);
    const std::string address = ipv6_text(key.address);
    // Only the log line depends on this; the peer is removed whether or not a line is let through.
    if (auto suffix = state.timed_out_lines->pass(address)) {
      qlog::messagef(target, qlog::Level::Info, "AutoInterface: peer {}:{} on {} timed out{}", address, key.data_port,
                     it->second.nic_name, *suffix);
    }
    set_peer_online(it->second, false);
    state.peers.erase(it);  // ends the peer's inbound queue
  }
  if (!expired.empty()) host.publish_peer_count(state.peers.size());

  std::vector<DirectAnnouncement> announcements;
  for (auto& [key, peer] : state.peers) {
    // The interval is tested only when the job runs. With 4000 ms jobs and a 5200 ms interval, a
    // peer announced to at one job is skipped at the next and served at the one after, about 8 s
    // apart.
    if (steps_elapsed(peer.last_direct_announcement_ms, now_ms) <= timings.reverse_peering_interval_ms) continue;
    // Stamped before the send is attempted, so a failed send waits a full interval like any other.
    peer.last_direct_announcement_ms = now_ms;
    for (std::size_t i = 0; i < nics.size(); ++i) {
      if (nics[i].name != peer.nic_name) continue;
      // The index refers to this very vector, so the caller must send before it changes the list
      // of NICs.
      announcements.push_back(DirectAnnouncement{
          i,
          Ipv6SocketAddress{key.address, static_cast<std::uint16_t>(state.settings.discovery_port + 1), peer.scope_id},
          build_discovery_packet(nics[i].token, state.nonce, state.settings.data_port)});
      break;
    }
  }

  for (NicState& nic : nics) {
    // Until a NIC has heard its first echo there is nothing to measure from, so its carrier is not
    // judged.
    if (!nic.last_echo_ms) continue;
    const bool silent = steps_elapsed(*nic.last_echo_ms, now_ms) > timings.multicast_echo_timeout_ms;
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

void log_no_usable_nic(std::uint64_t check, std::uint64_t waited_ms, std::uint64_t recheck_ms) {
  constexpr auto target = AUTO_ORCHESTRATOR_LOG_TARGET;
  if (check == 1) {
    // Check 30 falls after 29 waits, about 290 s at the default period, and the warning returns
    // every 30 checks.
    qlog::messagef(target, qlog::Level::Warn,
                   "AutoInterface: no usable network interface yet, not giving up, re-checking every {}s until one "
                   "appears",
                   recheck_ms / 1000);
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

}  // namespace quonet_std::interfaces::auto_
