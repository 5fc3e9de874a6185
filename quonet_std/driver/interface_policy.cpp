/*
 * Decides when a newly seen peer is announced to, and passes an interface's configuration to the
 * transport. The announce path needs a clock and a free turn in a fixed table of recent peers,
 * which the caller keeps between calls. The setup path applies its settings in sequence, and the
 * announce cap depends on the bitrate step before it.
 */
#include "quonet_std/driver/interface_policy.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "quonet_core/hash.h"
#include "quonet_core/interface_mode.h"
#include "quonet_core/log.h"
#include "quonet_core/saturating.h"
#include "quonet_core/transport/query.h"
#include "quonet_std/iface/interface_entry.h"
#include "quonet_std/radio/duty_cycle.h"

namespace quonet_std::driver {

namespace log = quonet_core::log;

bool wall_clock_plausible(std::optional<std::uint64_t> unix_secs) {
  return unix_secs && *unix_secs >= PLAUSIBLE_CLOCK_MIN_SECS && *unix_secs <= PLAUSIBLE_CLOCK_MAX_SECS;
}

// A network estimate in any state but Unset is enough by itself; the local clock's range is
// checked only without one.
bool node_has_clock(const quonet_core::transport::Transport& transport) {
  if (transport.wall_clock.state != quonet_core::transport::WallEstimateState::Unset) return true;
  return wall_clock_plausible(transport.clock.unix_time_secs());
}

quonet_core::node::NodeOutput announce_on_peer_up(quonet_core::node::NodeCore& node, PeerAnnounceTable& table,
                                                  quonet_core::InterfaceId interface, const quonet_core::Hash16& peer,
                                                  std::uint64_t now_ms, bool has_clock) {
  auto withhold = [&](std::string_view reason) {
    if (log::event_enabled(DRIVER_LOG, log::Level::Debug)) {
      log::event(DRIVER_LOG, log::Level::Debug, "ANNOUNCE_WITHHELD",
                 {{"reason", std::string(reason)}, {"peer", quonet_core::to_hex(peer)}, {"iface", std::to_string(interface)}});
    }
    return quonet_core::node::NodeOutput{};
  };
  // Checked before the table is touched, so a peer turned away for lack of a clock uses up no
  // interval and can be announced to once there is one.
  if (!has_clock) return withhold("no-clock");

  // A record later than now_ms counts as age 0; the unsigned subtraction would otherwise wrap to a
  // huge age and lift the limit.
  auto age = [now_ms](const PeerAnnounceSlot& s) { return now_ms > s.announced_ms ? now_ms - s.announced_ms : 0; };
  std::optional<std::size_t> own;
  for (std::size_t i = 0; i < table.slots.size(); ++i) {
    if (table.slots[i] && table.slots[i]->peer == peer) {
      own = i;
      break;
    }
  }
  // With a record at 100000 ms, a call at 999999 has age 899999 and is withheld, while one at
  // 1000000 reaches the interval and passes.
  if (own && age(*table.slots[*own]) < PEER_ANNOUNCE_INTERVAL_MS) return withhold("rate-limited");

  // Slot choice in order: the peer's own, so that it never holds two, then the first empty one,
  // the first expired one, and last the oldest.
  std::size_t chosen = 0;
  if (own) {
    chosen = *own;
  } else if (auto empty = std::find_if(table.slots.begin(), table.slots.end(), [](const auto& s) { return !s; });
             empty != table.slots.end()) {
    chosen = static_cast<std::size_t>(empty - table.slots.begin());
  } else {
    // No slot is empty on this path, so dereferencing each one is valid.
    auto expired = std::find_if(table.slots.begin(), table.slots.end(),
                                [&](const auto& s) { return age(*s) >= PEER_ANNOUNCE_INTERVAL_MS; });
    if (expired != table.slots.end()) {
      chosen = static_cast<std::size_t>(expired - table.slots.begin());
    } else {
      // Evicting a record that is still within its interval forgets that peer's limit, so it may
      // be announced to again early. The table stays bounded at that price.
      for (std::size_t i = 1; i < table.slots.size(); ++i) {
        if (table.slots[i]->announced_ms < table.slots[chosen]->announced_ms) chosen = i;
      }
    }
  }
  // The turn is recorded before announcing and stays used even when the node had no destination to
  // announce.
  table.slots[chosen] = PeerAnnounceSlot{peer, now_ms};

  auto [count, output] = node.announce_destinations_to_peer(interface, peer);
  if (count > 0) {
    log::event(DRIVER_LOG, log::Level::Info, "ANNOUNCE_TX",
               {{"reason", "peer-up"},
                {"peer", quonet_core::to_hex(peer)},
                {"iface", std::to_string(interface)},
                {"count", std::to_string(count)}});
  }
  // A structured binding is not moved from implicitly on return, so the move is spelled out to
  // avoid a copy.
  return std::move(output);
}

quonet_core::Hash32 tcp_client_interface_hash(quonet_core::InterfaceId id) {
  return quonet_core::full_hash(quonet_core::as_bytes(fmt::format("tcp_client_{}", id)));
}

// Settings are applied one by one and not rolled back: if the access code fails, a TCP client's
// hash has already been set. A TCP server entry returns at once and gets none of these settings.
std::expected<void, RuntimeError> log_interface_setup(quonet_core::transport::Transport& transport,
                                                      quonet_core::InterfaceId id,
                                                      const config::InterfaceConfig& config) {
  if (config.type == config::TCP_SERVER_TYPE) return {};
  if (config.type == config::TCP_CLIENT_TYPE) transport.set_interface_hash(id, tcp_client_interface_hash(id));

  auto ifac = build_interface_ifac(config);
  if (!ifac) return std::unexpected(ifac.error());
  if (*ifac) {
    const std::size_t size = (*ifac)->size;
    transport.set_interface_ifac(id, std::move(**ifac));
    log::messagef(DRIVER_LOG, log::Level::Info, "IFAC enabled on interface {} (size={})", id, size);
  }

  if (config.announce_rate_target || config.announce_rate_grace || config.announce_rate_penalty) {
    quonet_core::transport::AnnounceRatePolicy policy{config.announce_rate_target, config.announce_rate_penalty,
                                                      config.announce_rate_grace};
    // With a nonzero target, missing grace and penalty become explicit zeros; with no target or a
    // zero one they stay unset.
    if (config.announce_rate_target && *config.announce_rate_target != 0) {
      if (!policy.grace) policy.grace = 0;
      if (!policy.penalty_secs) policy.penalty_secs = 0;
    }
    transport.set_announce_rate_policy(id, policy);
  }

  if (config.bitrate) {
    // Clamped before narrowing: 5000000000 becomes 4294967295 instead of wrapping to 705032704.
    const auto bitrate = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(*config.bitrate, std::numeric_limits<std::uint32_t>::max()));
    transport.configure_announce_queue(id, bitrate);
    log::messagef(DRIVER_LOG, log::Level::Info, "Interface {} configured bitrate: {} bps", id, bitrate);
  }

  // The cap is written into the record's announce queue, so this must follow the bitrate step;
  // without a queue it is only warned about.
  if (config.announce_cap) {
    const double value = static_cast<double>(*config.announce_cap);
    // 250 ends as 100 and 0 as 1. Non-finite values are replaced first, since NaN would pass
    // through the clamp and its conversion to an integer is undefined.
    const double truncated = std::isfinite(value) ? std::trunc(value) : (value > 0 ? 100.0 : 1.0);
    const auto percent = static_cast<std::uint32_t>(std::clamp(truncated, 1.0, 100.0));
    quonet_core::transport::InterfaceRecord* record = transport.find_interface(id);
    if (record != nullptr && record->announce_queue) {
      record->announce_queue->cap_percent = percent;
      log::messagef(DRIVER_LOG, log::Level::Info, "Interface {} announce cap: {}%", id, percent);
    } else {
      log::messagef(DRIVER_LOG, log::Level::Warn,
                    "Interface {} announce_cap ignored: the key needs a configured bitrate to take a share of", id);
    }
  }

  const config::InterfaceType* type = config::find_interface_type(config.type);
  const quonet_core::InterfaceKind kind = type != nullptr ? type->kind : quonet_core::interface_kind_for_type(config.type);
  transport.set_interface_kind(id, static_cast<std::uint8_t>(kind));

  // An unknown mode does not fail the setup: it is logged and no mode is set here.
  if (config.mode) {
    if (auto mode = quonet_core::parse_interface_mode(*config.mode)) {
      transport.set_interface_mode(id, static_cast<std::uint8_t>(*mode));
      if (*mode != quonet_core::InterfaceMode::Full) {
        log::messagef(DRIVER_LOG, log::Level::Info, "Interface {} mode: {}", id, quonet_core::display_text(*mode));
      }
    } else {
      log::messagef(DRIVER_LOG, log::Level::Warn, "Interface {}: unknown mode '{}', using Full", id, *config.mode);
    }
  }

  // Both controls are written to the transport every time, but logged only when ingress is off or
  // egress is on.
  const bool ingress = effective_ingress_control(config);
  quonet_core::transport::set_ingress_control(transport, id, ingress);
  if (!ingress) log::messagef(DRIVER_LOG, log::Level::Info, "Interface {} ingress control: off", id);
  const bool egress = config.egress_control.value_or(false);
  quonet_core::transport::set_egress_control(transport, id, egress);
  if (egress) log::messagef(DRIVER_LOG, log::Level::Info, "Interface {} egress control: on", id);
  return {};
}

}  // namespace quonet_std::driver
