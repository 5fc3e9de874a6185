#include "quonet_std/interfaces/ble/session_core.h"

#include <algorithm>
#include <fmt/format.h>

#include "quonet_core/log.h"
#include "quonet_core/saturating.h"

namespace quonet_std::interfaces::ble {

namespace log = quonet_core::log;
using quonet_core::Hash16;

namespace {

std::string ble_peer_text(const Hash16& peer) {
  return quonet_core::to_hex(quonet_core::ByteView(peer).first(4));
}

std::string ble_decimal(std::uint64_t v) { return fmt::format("{}", v); }

std::string_view ble_bool_text(bool v) { return v ? "true" : "false"; }

// The `pref` word of a scan decision record.
std::string_view ble_pref(const BleScanResult& r) {
  if (r.decision == BleDialDecision::InitiateFallback) return "fallback";
  if (r.decision == BleDialDecision::InitiatePeerPeripheralOnly) {
    return r.slot_count_present && r.free_slots == 0 ? "permitted" : "cannot_dial_us";
  }
  return "permitted";
}

}  // namespace

bool BleScanDecisions::update(const BleAddress& address, const BleScanResult& result) {
  const std::uint64_t key = ble_address_number(address);
  if (auto it = index_.find(key); it != index_.end()) {
    const bool changed = !(it->second->second == result);
    it->second->second = result;
    order_.splice(order_.begin(), order_, it->second);
    return changed;
  }
  if (index_.size() >= BLE_SCAN_DECISIONS_CAP) {
    index_.erase(order_.back().first);
    order_.pop_back();
  }
  order_.emplace_front(key, result);
  index_.emplace(key, order_.begin());
  return true;
}

BleSessionCore::BleSessionCore(BleSessionSetup setup, BleEffects& effects, std::function<std::uint64_t()> session_ms)
    : links(setup.settings.max_links, setup.settings.accept_only, setup.identity),
      dial(setup.seed),
      setup_(std::move(setup)),
      effects_(effects),
      session_ms_(std::move(session_ms)) {}

asio::awaitable<void> BleSessionCore::on_event(BleEvent event) {
  const std::uint64_t now = session_ms_();
  if (auto* advert = std::get_if<AdvertSeen>(&event)) co_await on_advert(std::move(*advert), now);
}

asio::awaitable<void> BleSessionCore::on_tick() { co_await close_window_and_dial(session_ms_()); }

asio::awaitable<void> BleSessionCore::on_dial_deadline() { co_await dial_service(session_ms_()); }

asio::awaitable<void> BleSessionCore::close_window_and_dial(std::uint64_t now) {
  if (auto pick = ble_close_scan_window(window, links, dial, hold_off, now)) {
    log::event(BLE_LOG_TARGET, log::Level::Info, "BLE_SCAN_WINDOW",
               {{"iface", setup_.name},
                {"seen", ble_decimal(pick->seen)},
                {"chosen", fmt_ble_address_hex(pick->chosen)},
                {"rule", std::string(ble_dial_decision_name(pick->decision))}});
    log::event(BLE_LOG_TARGET, log::Level::Info, "BLE_DIAL_QUEUE",
               {{"iface", setup_.name}, {"depth", ble_decimal(pick->depth)}, {"wait_ms", ble_decimal(pick->wait_ms)}});
  }
  co_await dial_service(now);
}

asio::awaitable<void> BleSessionCore::dial_service(std::uint64_t now) {
  const BleDialStart start = ble_dial_service(dial, links, hold_off, now);
  for (const BleAddress& dropped : start.dropped) {
    log::messagef(BLE_LOG_TARGET, log::Level::Debug, "BLE {}: queued dial to {} no longer eligible, dropped",
                  setup_.name, fmt_ble_address(dropped));
  }
  if (start.dial) co_await effects_.spawn_central(*start.dial);
}

bool BleSessionCore::dial_gate_open(const AdvertSeen& advert, const BleScanResult& result, std::uint64_t now) {
  if (result.slot_count_present && result.free_slots == 0) return false;
  if (advert.rssi < setup_.settings.min_rssi) return false;
  if (links.has_outgoing() || links.links.size() >= links.link_limit) return false;
  if (links.has_address(advert.address) || links.is_pending(advert.address)) return false;
  if (result.hint && std::any_of(links.links.begin(), links.links.end(), [&](const BleLink& l) {
        return ble_identity_hint(l.identity) == *result.hint;
      })) {
    return false;
  }
  if (dial.in_progress == advert.address || dial.queued(advert.address)) return false;
  if (auto it = hold_off.find(ble_address_number(advert.address)); it != hold_off.end() && now < it->second) {
    return false;
  }
  return !churn_held(advert.address, advert.address_class, result.decision, now);
}

asio::awaitable<void> BleSessionCore::on_advert(AdvertSeen advert, std::uint64_t now) {
  if (!advert.rssi_present) co_return;

  bool fallback = false;
  if (!links.pending.empty() || dial.in_progress || !dial.entries.empty()) {
    window.touch(now);
  } else {
    const std::uint64_t elapsed = quonet_core::saturating_sub(now, window.last_progress_ms);
    if (elapsed >= BLE_FALLBACK_QUIET_MS) {
      fallback = true;
      if (!window.fallback_announced) {
        window.fallback_announced = true;
        log::event(BLE_LOG_TARGET, log::Level::Info, "BLE_SCAN_FALLBACK",
                   {{"iface", setup_.name}, {"after_ms", ble_decimal(elapsed)}});
      }
    }
  }

  std::optional<quonet_core::ByteView> data;
  if (advert.manufacturer_data) data = quonet_core::ByteView(*advert.manufacturer_data);
  const auto result =
      ble_scan_decision(setup_.adapter_address, advert.address, advert.service_listed, data, fallback);
  if (!result) co_return;

  const auto& initiate_only = setup_.settings.initiate_only;
  const bool listed = initiate_only.empty() ||
                      std::any_of(initiate_only.begin(), initiate_only.end(), [&](const BlePeerEntry& e) {
                        return ble_entry_matches_address(e, advert.address) || ble_entry_matches_hint(e, result->hint);
                      });
  const bool initiating = ble_decision_initiates(result->decision);
  if (scan_decisions.update(advert.address, *result)) {
    log::event(BLE_LOG_TARGET, log::Level::Info, "BLE_SCAN_DECISION",
               {{"addr", fmt_ble_address_hex(advert.address)},
                {"caps", fmt::format("0x{:02x}", result->caps)},
                {"caps_record", std::string(ble_bool_text(result->record_present))},
                {"free_slots", result->slot_count_present ? ble_decimal(result->free_slots) : "unknown"},
                {"hint", fmt_identity_hint(result->hint)},
                {"initiate", std::string(ble_bool_text(initiating))},
                {"rule", std::string(ble_dial_decision_name(result->decision))},
                {"pref", std::string(ble_pref(*result))}});
    if (initiating && !listed) {
      log::event(BLE_LOG_TARGET, log::Level::Info, "BLE_DIAL_NOT_ALLOWED",
                 {{"iface", setup_.name},
                  {"addr", fmt_ble_address_hex(advert.address)},
                  {"hint", fmt_identity_hint(result->hint)},
                  {"listed", ble_decimal(initiate_only.size())}});
    }
  }
  if (!initiating || !listed || !dial_gate_open(advert, *result, now)) co_return;

  ble_window_offer(window, advert.address, advert.address_class, result->decision, result->slot_count_present,
                   result->free_slots, now);
  co_await close_window_and_dial(now);
}

// ---- emitters ----

void BleSessionCore::emit_link_up(const Hash16& peer, const BleAddress& address, bool incoming, std::uint64_t mtu) {
  log::event(BLE_LOG_TARGET, log::Level::Info, "BLE_LINK_UP",
             {{"iface", setup_.name},
              {"peer", ble_peer_text(peer)},
              {"addr", fmt_ble_address_hex(address)},
              {"role", std::string(ble_role_word(incoming))},
              {"mtu", ble_decimal(mtu)}});
}

void BleSessionCore::emit_link_down(const Hash16& peer, bool incoming, std::string_view reason) {
  log::event(BLE_LOG_TARGET, log::Level::Info, "BLE_LINK_DOWN",
             {{"iface", setup_.name},
              {"peer", ble_peer_text(peer)},
              {"role", std::string(ble_role_word(incoming))},
              {"reason", std::string(reason)}});
}

void BleSessionCore::emit_link_replaced(const Hash16& peer, const BleAddress& address, bool incoming,
                                        const BleReplacedLink& replaced) {
  const BleDupDetails& d = replaced.details;
  log::event(BLE_LOG_TARGET, log::Level::Info, "BLE_LINK_REPLACED",
             {{"iface", setup_.name},
              {"peer", ble_peer_text(peer)},
              {"addr", fmt_ble_address_hex(address)},
              {"rule", std::string(ble_dup_rule_name(d.rule))},
              {"origin", incoming ? "incoming" : "outgoing"},
              {"old_role", std::string(ble_role_word(replaced.incoming))},
              {"old_mtu", ble_decimal(d.old_mtu)},
              {"new_mtu", ble_decimal(d.new_mtu)},
              {"old_silence_ms", ble_decimal(d.old_silence_ms)},
              {"old_data_silence_ms", d.old_data_silence_ms ? ble_decimal(*d.old_data_silence_ms) : "never"}});
}

void BleSessionCore::log_admission(const BleAdmission& admission, bool incoming, const Hash16& peer,
                                   const BleAddress& address) {
  switch (admission.kind) {
    case BleAdmissionKind::Admitted:
      return;
    case BleAdmissionKind::SelfLink:
      log::event(BLE_LOG_TARGET, log::Level::Warn, "BLE_LINK_SELF",
                 {{"addr", fmt_ble_address_hex(address)}, {"action", "disconnect"}});
      return;
    case BleAdmissionKind::Duplicate: {
      const BleDupDetails& d = admission.duplicate;
      log::event(BLE_LOG_TARGET, log::Level::Info, "BLE_LINK_DUP",
                 {{"iface", setup_.name},
                  {"peer", ble_peer_text(peer)},
                  {"addr", fmt_ble_address_hex(address)},
                  {"action", "refuse"},
                  {"rule", std::string(ble_dup_rule_name(d.rule))},
                  {"origin", incoming ? "incoming" : "outgoing"},
                  {"old_mtu", ble_decimal(d.old_mtu)},
                  {"new_mtu", ble_decimal(d.new_mtu)},
                  {"old_silence_ms", ble_decimal(d.old_silence_ms)},
                  {"old_data_silence_ms", d.old_data_silence_ms ? ble_decimal(*d.old_data_silence_ms) : "never"}});
      return;
    }
    case BleAdmissionKind::Refused:
      log::messagef(BLE_LOG_TARGET, log::Level::Info, "BLE {}: link limit reached, rejecting {}", setup_.name,
                    fmt_ble_address_hex(address));
      return;
  }
}

void BleSessionCore::log_not_listed(bool incoming, const Hash16& peer, const BleAddress& address) {
  log::event(BLE_LOG_TARGET, log::Level::Warn, "BLE_LINK_NOT_ADMITTED",
             {{"iface", setup_.name},
              {"peer", ble_peer_text(peer)},
              {"identity", quonet_core::to_hex(peer)},
              {"addr", fmt_ble_address_hex(address)},
              {"role", std::string(ble_role_word(incoming))},
              {"listed", ble_decimal(setup_.settings.accept_only.size())},
              {"action", "disconnect"}});
}

void BleSessionCore::emit_rx_abandon() {
  for (const BleAbandonReport& r : ble_take_abandon_reports(links)) {
    log::event(BLE_LOG_TARGET, log::Level::Warn, "BLE_RX_ABANDON",
               {{"iface", setup_.name},
                {"peer", ble_peer_text(r.identity)},
                {"lost", ble_decimal(r.lost)},
                {"total", ble_decimal(r.total)}});
  }
}

asio::awaitable<void> BleSessionCore::emit_peer_up(const Hash16& peer) {
  log::event(BLE_LOG_TARGET, log::Level::Info, "BLE_PEER_UP", {{"iface", setup_.name}, {"peer", ble_peer_text(peer)}});
  co_await effects_.peer_notice(true, peer);
}

asio::awaitable<void> BleSessionCore::emit_peer_lost(const Hash16& peer) {
  if (std::any_of(links.links.begin(), links.links.end(), [&](const BleLink& l) { return l.identity == peer; })) {
    co_return;
  }
  log::event(BLE_LOG_TARGET, log::Level::Info, "BLE_PEER_LOST", {{"iface", setup_.name}, {"peer", ble_peer_text(peer)}});
  co_await effects_.peer_notice(false, peer);
}

// ---- churn ----

void BleSessionCore::churn_loss(const Hash16& peer, const BleAddress& address, BleAddressClass address_class,
                                std::string_view reason, std::uint64_t now) {
  if (!is_rotating_address(address_class, address)) return;
  const auto [run, armed] = ble_churn_record(churn, peer, now);
  if (!armed) return;
  log::event(BLE_LOG_TARGET, log::Level::Info, "BLE_CHURN_LEDGER",
             {{"iface", setup_.name},
              {"state", "armed"},
              {"identity", ble_peer_text(peer)},
              {"run", ble_decimal(run)},
              {"reason", std::string(reason)},
              {"window_ms", ble_decimal(BLE_CHURN_WINDOW_MS)},
              {"cooldown_ms", ble_decimal(BLE_CHURN_COOLDOWN_MS)}});
}

bool BleSessionCore::churn_held(const BleAddress& address, BleAddressClass address_class, BleDialDecision decision,
                                std::uint64_t now) {
  if (decision != BleDialDecision::InitiateFallback || !is_rotating_address(address_class, address) ||
      !churn.armed || now >= churn.hold_until) {
    return false;
  }
  if (!churn.hold_logged || churn.logged_until != churn.hold_until) {
    churn.hold_logged = true;
    churn.logged_until = churn.hold_until;
    log::event(BLE_LOG_TARGET, log::Level::Info, "BLE_CHURN_LEDGER",
               {{"iface", setup_.name},
                {"state", "held"},
                {"run", ble_decimal(BLE_CHURN_THRESHOLD)},
                {"until_ms", ble_decimal(churn.hold_until)},
                {"now_ms", ble_decimal(now)}});
  }
  return true;
}

}  // namespace quonet_std::interfaces::ble
