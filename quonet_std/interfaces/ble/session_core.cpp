/*
 * Runs the session side of a BLE mesh interface: it takes driver events, packets to send, ticks
 * and dial deadlines, and turns them into changes of one link table and calls on an effects
 * object. Received data tries a path that cannot suspend (on_data_event) and falls back to a
 * coroutine (on_event); sending has the same pair in try_outbound and on_outbound. Links from
 * either role pass one admission step, while adverts feed a scan window that feeds a dial queue.
 * The link table, hold-off map, central senders and transmit plan are shared by these paths
 * without locks, so calls must not overlap across threads. A regular tick expires links, prunes
 * the maps and brings the advertisement in line with the free slots.
 */
#include "quonet_std/interfaces/ble/session_core.h"

#include <algorithm>
#include <atomic>
#include <fmt/format.h>

#include "quonet_core/log.h"
#include "quonet_core/saturating.h"

namespace quonet_std::interfaces::ble {

namespace log = quonet_core::log;
using quonet_core::Hash16;

namespace {

// Four bytes of the identity, eight hex digits, are enough to match records of one peer;
// log_not_listed writes the whole identity as well.
std::string ble_peer_text(const Hash16& peer) {
  return quonet_core::to_hex(quonet_core::ByteView(peer).first(4));
}

std::string ble_decimal(std::uint64_t v) { return fmt::format("{}", v); }

std::string_view ble_bool_text(bool v) { return v ? "true" : "false"; }

// The session is the one writer of its interface's byte counters (the
// driver and the status replies only read them), so an add needs no
// locked instruction, which would cost a large share of a packet.
void ble_count_bytes(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
  // The load and the store are two separate steps, so a second writer could lose an add. Relaxed
  // order is enough for a number that publishes no other data.
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// The `pref` word of a scan decision record.
std::string_view ble_pref(const BleScanResult& r) {
  if (r.decision == BleDialDecision::InitiateFallback) return "fallback";
  if (r.decision == BleDialDecision::InitiatePeerPeripheralOnly) {
    // A count that is present and zero reads as a full peer, which is "permitted"; a missing count
    // or one above zero gives "cannot_dial_us".
    return r.slot_count_present && r.free_slots == 0 ? "permitted" : "cannot_dial_us";
  }
  return "permitted";
}

}  // namespace

// Remembers the last decision per address, most recently seen first, and returns true when the
// address is new or its decision changed. An address pushed out by the cap counts as new when it
// is seen again, so the caller records it again.
bool BleScanDecisions::update(const BleAddress& address, const BleScanResult& result) {
  const std::uint64_t key = ble_address_number(address);
  if (auto it = index_.find(key); it != index_.end()) {
    const bool changed = !(it->second->second == result);
    it->second->second = result;
    // splice relinks the node without copying it, so the iterator kept in index_ stays valid.
    order_.splice(order_.begin(), order_, it->second);
    return changed;
  }
  if (index_.size() >= BLE_SCAN_DECISIONS_CAP) {
    // The key is read from the last node, so the index entry has to go before the node does.
    index_.erase(order_.back().first);
    order_.pop_back();
  }
  order_.emplace_front(key, result);
  index_.emplace(key, order_.begin());
  return true;
}

// links and dial read from setup before setup_ takes it by move. Members are initialised in the
// order of their declaration, so both must stay declared ahead of setup_.
BleSessionCore::BleSessionCore(BleSessionSetup setup, BleEffects& effects, std::function<std::uint64_t()> session_ms)
    : links(setup.settings.max_links, setup.settings.accept_only, setup.identity),
      dial(setup.seed),
      setup_(std::move(setup)),
      effects_(effects),
      session_ms_(std::move(session_ms)) {}

// Handles one event to its end, suspending where an effect needs it. An event that on_data_event
// returned false for must come here before the next one is offered, because a held packet is taken
// to belong to the event passed in, and that event is not looked at again.
asio::awaitable<void> BleSessionCore::on_event(BleEvent event) {
  if (held_inbound_) {
    // on_data_event took this event already; the packet it completed waits
    // here for room.
    quonet_core::Bytes packet = std::move(*held_inbound_);
    // Emptied before the await, so the slot is free again while the delivery waits.
    held_inbound_.reset();
    co_await effects_.deliver_inbound(std::move(packet));
    co_return;
  }
  if (std::optional<quonet_core::Bytes> packet; take_data(event, packet)) {
    // A fragment that completes no packet leaves packet empty and the event is simply done. A
    // packet that finds no room at once waits in the coroutine, which holds back the events behind
    // it.
    if (packet && !effects_.try_deliver_inbound(*packet)) co_await effects_.deliver_inbound(std::move(*packet));
    co_return;
  }
  const std::uint64_t now = session_ms_();
  if (auto* e = std::get_if<PeripheralData>(&event)) {
    co_await on_peripheral_data(std::move(*e), now);
  } else if (auto* closed = std::get_if<PeripheralClosed>(&event)) {
    co_await on_peripheral_closed(closed->address, now);
  } else if (auto* sub = std::get_if<NotifySubscribed>(&event)) {
    // An event that carries no subscription adds nothing; later code calls through these pointers
    // without a null check.
    if (sub->subscription) notify_sessions.push_back(std::move(sub->subscription));
  } else if (auto* advert = std::get_if<AdvertSeen>(&event)) {
    co_await on_advert(std::move(*advert), now);
  } else if (auto* ready = std::get_if<CentralReady>(&event)) {
    co_await on_central_ready(std::move(*ready), now);
  } else if (auto* ended = std::get_if<CentralClosed>(&event)) {
    co_await on_central_closed(ended->address, now);
  }
  // Links may have come or gone above, so the advertised slot count is corrected now and not at
  // the next tick.
  if (gate_due()) co_await advertising_gate();
}

// Tries to finish a data event without suspending. True means it is done; false means the caller
// must pass the same event to on_event, either because it is of another kind and untouched, or
// because its packet found no room and now sits in held_inbound_.
bool BleSessionCore::on_data_event(BleEvent& event) {
  // With a packet already held, a second one would overwrite it.
  if (held_inbound_) return false;
  std::optional<quonet_core::Bytes> packet;
  if (!take_data(event, packet)) return false;
  if (!packet || effects_.try_deliver_inbound(*packet)) return true;
  held_inbound_ = std::move(packet);
  return false;
}

// Consumes a data event and leaves a completed packet in the output argument. False leaves the
// event as it was: it is no data event, or a peripheral write from an address with no incoming
// link, which on_peripheral_data then treats as a possible handshake.
bool BleSessionCore::take_data(BleEvent& event, std::optional<quonet_core::Bytes>& packet) {
  // Neither the link table nor the advertisement changes here: a fragment
  // of an admitted link only feeds its reassembler, and a notification of a
  // link already gone is only counted.
  BleIntake intake;
  const BleAddress* from = nullptr;
  if (auto* e = std::get_if<PeripheralData>(&event)) {
    BleLink* link = links.find(e->address, true);
    // This return comes before the bytes are tallied, because on_peripheral_data adds them itself
    // and they would count twice.
    if (link == nullptr) return false;
    rx_uncounted_ += e->data.size();
    const std::uint64_t now = session_ms_();
    // A packet that fits one fragment skips the general intake; when either test fails, the
    // general intake gets the same bytes.
    if (ble_whole_packet_header(e->data) && ble_take_whole_packet(*link, e->data, now, packet)) {
      // What ble_peripheral_intake would have learned of the MTU first.
      if (e->mtu > 22) link->mtu = e->mtu;
      return took_whole_packet();
    }
    intake = ble_peripheral_intake(links, *link, e->mtu, e->data, now);
    from = &e->address;
  } else if (auto* e = std::get_if<CentralData>(&event)) {
    BleLink* link = links.find(e->address, false);
    // Tallied before the link is checked, so bytes that arrive after the link is gone still reach
    // the receive counter.
    rx_uncounted_ += e->data.size();
    if (link != nullptr) {
      const std::uint64_t now = session_ms_();
      if (ble_whole_packet_header(e->data) && ble_take_whole_packet(*link, e->data, now, packet)) {
        return took_whole_packet();
      }
      intake = ble_link_intake(links, *link, e->data, now);
    }
    from = &e->address;
  } else {
    return false;
  }
  switch (intake.kind) {
    case BleIntakeKind::Incomplete:
      // The fragments of a packet are counted together, at its end or at
      // the next tick: an add to the shared counter for each of the 34
      // fragments of a packet at the smallest MTU is a share of the data
      // path worth saving.
      break;
    case BleIntakeKind::Packet:
      packet = std::move(intake.packet);
      count_rx();
      break;
    case BleIntakeKind::Rejected:
      // from was set in both data branches, so it is valid here even if the link was not found.
      log_bad_fragment(*from);
      [[fallthrough]];
    default:
      count_rx();
      break;
  }
  // Both intake calls may leave reports of abandoned packets on the link table; they are written
  // out while the event that caused them is at hand.
  if (!links.abandon_reports.empty()) emit_rx_abandon();
  return true;
}

// Closes the single-fragment path with the same counting and reporting as the general one. It
// returns true so that take_data can hand the result straight back.
bool BleSessionCore::took_whole_packet() {
  count_rx();
  if (!links.abandon_reports.empty()) emit_rx_abandon();
  return true;
}

// Moves the private tally into the shared counter and clears it. With 180 bytes tallied over
// several fragments the counter rises once by 180, so a reader may see it lag by the fragments of
// an unfinished packet.
void BleSessionCore::count_rx() {
  ble_count_bytes(setup_.stats->rx_bytes, rx_uncounted_);
  rx_uncounted_ = 0;
}

// Tells whether advertising_gate would have work, without starting a coroutine. With no free slot
// it is due only while something is still advertised; otherwise it is due when the advertised
// count differs. An advert for 2 slots with 3 free is due, and so is no advert at all, since an
// empty optional differs from every number.
bool BleSessionCore::gate_due() const {
  if (!setup_.settings.enable_peripheral) return false;
  const std::uint8_t free = ble_free_slots(links);
  return free == 0 ? adv_slot.has_value() : adv_slot != free;
}

// An empty result means the record is to be held back. A value means it may be written, and gives
// the number held back before it.
std::optional<std::uint64_t> BleSessionCore::thinned(ThinnedLog& thin, std::uint64_t now) {
  return thin.pass_count(ThinnedLog::Clock::time_point(std::chrono::milliseconds(now)));
}

// Holds the address off from dialing and remembers it, so that a changed advert can end the
// hold-off early. The log line is thinned, but the hold-off is set on each refusal.
void BleSessionCore::refuse_narrow_mtu(const BleAddress& address, std::uint64_t mtu, std::uint64_t now) {
  if (const auto held = thinned(narrow_mtu_log_, now)) {
    log::messagef(BLE_LOG_TARGET, log::Level::Warn,
                  "BLE {}: {} came with a link MTU of {}, below the {} a link needs; not linking it{}", setup_.name,
                  fmt_ble_address(address), mtu, BLE_MIN_LINK_MTU, ThinnedLog::suffix(*held));
  }
  const std::uint64_t number = ble_address_number(address);
  std::uint64_t& until = hold_off[number];
  // A new entry starts at zero, so the max sets the full time; an existing longer hold-off is not
  // cut short.
  until = std::max(until, now + BLE_NARROW_MTU_HOLD_OFF_MS);
  // Remembered only as far as the advertisers are: past that the hold-off
  // simply runs its time.
  if (narrow_mtu.size() < BLE_SCAN_DECISIONS_CAP) narrow_mtu.try_emplace(number);
}

// Watches a device refused for its MTU for a sign that it changed. The first advert after the
// refusal becomes the baseline, an equal one changes nothing, and a different one lifts the
// hold-off so that the device can be dialed again.
void BleSessionCore::note_narrow_mtu_advert(const AdvertSeen& advert) {
  const auto it = narrow_mtu.find(ble_address_number(advert.address));
  if (it == narrow_mtu.end()) return;
  BleAdvertContent content{advert.service_listed, advert.manufacturer_data};
  if (!it->second) {
    it->second = std::move(content);
  } else if (*it->second != content) {
    // The key is read through the iterator, so the hold-off goes first and the entry behind the
    // iterator last.
    hold_off.erase(it->first);
    narrow_mtu.erase(it);
  }
}

void BleSessionCore::log_bad_fragment(const BleAddress& address) {
  log::messagef(BLE_LOG_TARGET, log::Level::Debug, "BLE {}: bad fragment from {} dropped", setup_.name,
                fmt_ble_address(address));
}

// The order matters: expired links leave the table first, the dialer then sees the freed places,
// and the advert is set last from the table that results. Flushing the tally here bounds how long
// the bytes of an unfinished packet stay uncounted.
asio::awaitable<void> BleSessionCore::on_tick() {
  if (rx_uncounted_ != 0) count_rx();
  const std::uint64_t now = session_ms_();
  co_await housekeeping(now);
  co_await close_window_and_dial(now);
  co_await advertising_gate();
}

// ---- received events and admission ----

asio::awaitable<void> BleSessionCore::on_peripheral_data(PeripheralData e, std::uint64_t now) {
  // take_data returned false before tallying this write, so its bytes are counted here, even when
  // the central is refused below.
  rx_uncounted_ += e.data.size();
  count_rx();
  // The writes of an admitted link never come here (take_data has them).
  if (e.mtu < BLE_MIN_LINK_MTU) {
    // The hold-off is set before the disconnect is awaited, so it already stands if other work
    // runs during the wait.
    refuse_narrow_mtu(e.address, e.mtu, now);
    co_await effects_.disconnect_peer(e.address);
    co_return;
  }
  // From a central without a link, a write can be a handshake that names its identity. The result
  // tells whether it was one, whether the identity is on the accept list, and how admission went.
  BlePeripheralWrite w = ble_peripheral_write(links, e.address, e.mtu, e.data, now);
  switch (w.kind) {
    case BlePeripheralWrite::Kind::Intake:
      // No link of that central yet (the fragments of a link take_data
      // has), so nothing to deliver.
      break;
    case BlePeripheralWrite::Kind::NotListed:
      log_not_listed(true, w.identity, e.address);
      // Keeps this side from dialing straight back to a device it has just turned away.
      hold_off[ble_address_number(e.address)] = now + BLE_REFUSED_HOLD_OFF_MS;
      co_await effects_.disconnect_peer(e.address);
      break;
    case BlePeripheralWrite::Kind::Handshake:
      if (w.admission.kind == BleAdmissionKind::Admitted) {
        // An incoming link has no command channel, hence the null; it is sent to through
        // notifications.
        co_await admitted(w.admission, w.identity, e.address, true, e.mtu, now, nullptr);
      } else {
        log_admission(w.admission, true, w.identity, e.address);
        hold_off[ble_address_number(e.address)] = now + BLE_REFUSED_HOLD_OFF_MS;
        // A duplicate of the link we hold to the same device in the other
        // role: disconnecting the device would end the kept link as well.
        // The peer keeps the same link by the same rule and drops this one.
        if (!links.has_address(e.address)) co_await effects_.disconnect_peer(e.address);
      }
      break;
  }
  // Admission can replace an older link, so reports left on the table are written here and not
  // left for the next data event.
  emit_rx_abandon();
}

// Decides on a connection this side dialed and answers through the verdict exactly once on each
// path. The hold-off is set before a refusal is sent, so the address is already barred from
// redialing when the other end learns of it.
asio::awaitable<void> BleSessionCore::on_central_ready(CentralReady e, std::uint64_t now) {
  if (e.mtu < BLE_MIN_LINK_MTU) {
    refuse_narrow_mtu(e.address, e.mtu, now);
    e.verdict.send(false);
    co_return;
  }
  const BleAdmission admission = ble_admit_link(links, e.identity, e.address, false, e.mtu, now);
  if (admission.kind != BleAdmissionKind::Admitted) {
    log_admission(admission, false, e.identity, e.address);
    // A full table may soon have room, so it has a hold-off constant of its own; a self link or a
    // duplicate gets the one used for refused peers.
    hold_off[ble_address_number(e.address)] =
        now + (admission.kind == BleAdmissionKind::Refused ? BLE_LIMIT_HOLD_OFF_MS : BLE_REFUSED_HOLD_OFF_MS);
    e.verdict.send(false);
    co_return;
  }
  window.touch(now);
  // The dial that led here has succeeded, so its mark is cleared and the next queued one gets its
  // start time. Another dial in progress is left alone.
  if (dial.in_progress == e.address) {
    dial.in_progress.reset();
    dial.schedule_head(now);
  }
  co_await admitted(admission, e.identity, e.address, false, e.mtu, now, &e.commands);
  // Sent after admitted has stored the command sender and announced the link, so a positive
  // verdict finds the session ready to send.
  e.verdict.send(true);
}

// Finishes an admission the link table has already made: it retires a replaced link, stores the
// sender of an outgoing one, then announces the new link. commands may be null and is moved from
// for an outgoing link, so the caller must not use it afterwards.
asio::awaitable<void> BleSessionCore::admitted(const BleAdmission& admission, const Hash16& peer,
                                               const BleAddress& address, bool incoming, std::uint64_t mtu,
                                               std::uint64_t now, BleCommandSender* commands) {
  // An outgoing link was touched by on_central_ready before it came here.
  if (incoming) window.touch(now);
  const BleAddressClass cls = co_await effects_.read_address_class(address);
  // An unreported class does not overwrite one learned earlier for the same address.
  if (cls != BleAddressClass::Unreported) peer_address_class[ble_address_number(address)] = cls;
  if (const auto& old = admission.replaced) {
    churn_loss(peer, address, cls, "replaced", now);
    emit_link_replaced(peer, address, incoming, *old);
    emit_link_down(old->identity, old->incoming, "displaced");
    // This has to come before the new sender is stored. If a central link replaces another at the
    // same address, both share one key, and erasing later would throw away the new channel.
    if (!old->incoming) central_senders.erase(ble_address_number(old->address));
    // Both roles of one peer share its device: disconnecting it would take
    // the new link down too. Closing the old central channel is enough then.
    if (old->address != address) co_await effects_.disconnect_peer(old->address);
  }
  if (!incoming && commands != nullptr) central_senders[ble_address_number(address)] = std::move(*commands);
  emit_link_up(peer, address, incoming, mtu);
  // A replacement means the peer was reachable all along, so listeners get no second notice that
  // it is up.
  if (!admission.replaced) co_await emit_peer_up(peer);
}

// Drops the incoming link of a central that went away. A close for a link already expired or
// displaced finds nothing and ends here, so its loss is not announced twice.
asio::awaitable<void> BleSessionCore::on_peripheral_closed(const BleAddress& address, std::uint64_t now) {
  const auto removed = ble_remove_incoming_link(links, address);
  if (!removed) co_return;
  window.touch(now);
  emit_link_down(removed->identity, true, "disconnected");
  co_await emit_peer_lost(removed->identity);
}

// Ends a central connection whether or not it became a link. A dial that failed before admission
// also has to clear its mark, or no later advert of that address could pass dial_gate_open.
asio::awaitable<void> BleSessionCore::on_central_closed(const BleAddress& address, std::uint64_t now) {
  window.touch(now);
  if (dial.in_progress == address) {
    dial.in_progress.reset();
    dial.schedule_head(now);
  }
  central_senders.erase(ble_address_number(address));
  // The link leaves the table before emit_peer_lost runs, since that method searches the table for
  // another link to the peer.
  if (const auto removed = ble_remove_outgoing_link(links, address)) {
    emit_link_down(removed->identity, false, "disconnected");
    co_await emit_peer_lost(removed->identity);
  }
  std::uint64_t& until = hold_off[ble_address_number(address)];
  // Keeps a longer hold-off set by an earlier refusal; the plain assignment used elsewhere would
  // shorten it.
  until = std::max(until, now + BLE_LIMIT_HOLD_OFF_MS);
}

// ---- transmit ----

void BleSessionCore::count_tx_drop(std::size_t len) {
  // These are full atomic adds, unlike the byte counters, so they do not rest on there being one
  // writer.
  setup_.stats->txq_drops.fetch_add(1, std::memory_order_relaxed);
  setup_.stats->txq_drop_bytes.fetch_add(len, std::memory_order_relaxed);
}

// Judges and records the plan in plan_, so ble_tx_plan must have run for this same packet. False
// means the packet was dropped and counted, and the caller has nothing more to do. The routed and
// missed cases read *target, so a plan may give them only for a packet that names a target.
bool BleSessionCore::plan_outbound(quonet_core::ByteView packet, const std::optional<Hash16>& target) {
  const std::size_t len = packet.size();
  if (plan_.cut_failed) {
    count_tx_drop(len);
    return false;
  }
  // The records of every packet cost nothing unless taken.
  const bool recorded = log::event_enabled(BLE_LOG_TARGET, log::Level::Info);
  switch (plan_.route) {
    case BleRouteKind::Flood:
      if (!recorded) break;
      log::event(BLE_LOG_TARGET, log::Level::Info, "BLE_TX_FLOOD",
                 {{"iface", setup_.name}, {"links", ble_decimal(links.links.size())}, {"len", ble_decimal(len)}});
      break;
    case BleRouteKind::Incoming:
    case BleRouteKind::Outgoing:
      if (!recorded) break;
      log::event(BLE_LOG_TARGET, log::Level::Info, "BLE_TX_ROUTE",
                 {{"iface", setup_.name},
                  {"peer", ble_peer_text(*target)},
                  {"conn", plan_.route == BleRouteKind::Outgoing ? "central" : "peripheral"},
                  {"len", ble_decimal(len)}});
      break;
    case BleRouteKind::Miss:
      count_tx_drop(len);
      // Not tied to the check above, which asks about the lower Info level; a miss is a warning
      // and is offered to the log in any case.
      log::event(BLE_LOG_TARGET, log::Level::Warn, "BLE_TX_ROUTE_MISS",
                 {{"iface", setup_.name}, {"peer", ble_peer_text(*target)}, {"len", ble_decimal(len)}});
      return false;
  }
  return true;
}

// Tells whether the plan holds notifications and a live subscriber exists to get them. Stopped
// subscriptions are removed first, so the answer does not rest on one that has ended since the
// last housekeeping.
bool BleSessionCore::notify_planned() {
  if (plan_.notify.empty() || notify_sessions.empty()) return false;
  std::erase_if(notify_sessions, [](const auto& n) { return n->is_stopped(); });
  return !notify_sessions.empty();
}

// Queues each planned write on the channel of its link and returns true if at least one was taken.
// The fragments are moved out, so a plan can be sent once only.
bool BleSessionCore::send_planned_writes(std::size_t len) {
  bool sent = false;
  for (BleTxWrite& write : plan_.writes) {
    auto sender = central_senders.find(ble_address_number(write.address));
    // The link has no channel here, so the write is passed over without being counted as a drop.
    if (sender == central_senders.end()) continue;
    // Read before the move, which may leave the batch empty, because a drop record needs the
    // number of fragments.
    const std::size_t depth = write.fragments.size();
    if (sender->second.try_send(std::move(write.fragments)) == driver::TrySend::Sent) [[likely]] {
      sent = true;
      continue;
    }
    // A full channel costs this link its copy; the loop goes on to the others.
    fanout_drop(write.address, len, depth);
  }
  return sent;
}

// Drops are counted per link, sent bytes per packet. A 100-byte flood to three links with two of
// them full adds 2 drops and 200 dropped bytes, but 100 sent bytes. The peer field is left empty
// if the link is no longer in the table.
void BleSessionCore::fanout_drop(const BleAddress& address, std::size_t len, std::size_t depth) {
  count_tx_drop(len);
  const BleLink* link = links.find(address, false);
  log::event(BLE_LOG_TARGET, log::Level::Warn, "BLE_TX_FANOUT_DROP",
             {{"iface", setup_.name},
              {"peer", link != nullptr ? ble_peer_text(link->identity) : std::string()},
              {"len", ble_decimal(len)},
              {"depth", ble_decimal(depth)}});
}

// A short path for the case of a single outgoing link, which skips the planner. False means
// nothing was sent or counted, so the general path can start afresh with the same packet.
bool BleSessionCore::try_lone_write(quonet_core::ByteView packet, const std::optional<Hash16>& target) {
  if (links.links.size() != 1) return false;
  const BleLink& link = links.links.front();
  // A flood or a route to this link: either way it is its only write, and
  // no notification is planned.
  if (link.incoming || (target && *target != link.identity)) return false;
  // The channel of the link; any other map goes the general way.
  if (central_senders.size() != 1) return false;
  auto& [number, sender] = *central_senders.begin();
  if (number != ble_address_number(link.address)) return false;
  // The route records are the general path's to write.
  if (log::event_enabled(BLE_LOG_TARGET, log::Level::Info)) return false;
  // plan_ serves as scratch space here and keeps its old route and notify parts. The general path
  // plans again before it reads them.
  if (plan_.writes.size() != 1) plan_.writes.resize(1);
  BleTxWrite& write = plan_.writes.front();
  // A cut that fails is counted as a drop by the general path.
  if (!quonet_core::framing::ble_fragment_into(packet, link.mtu, write.fragments)) return false;
  write.address = link.address;
  const std::size_t depth = write.fragments.size();
  if (sender.try_send(std::move(write.fragments)) == driver::TrySend::Sent) [[likely]] {
    ble_count_bytes(setup_.stats->tx_bytes, packet.size());
  } else {
    fanout_drop(link.address, packet.size(), depth);
  }
  // True even after a drop: the packet has been counted, and a false would have it planned, tried
  // and counted a second time.
  return true;
}

// Sends without suspending where it can. True means the packet is finished, sent or dropped; false
// means nothing was sent and the caller must await on_outbound with the same packet.
bool BleSessionCore::try_outbound(quonet_core::ByteView packet, const std::optional<Hash16>& target) {
  if (try_lone_write(packet, target)) return true;
  ble_tx_plan(links, packet, target, plan_);
  // Notifications wait out the gap between bursts: on_outbound plans again.
  if (!plan_.cut_failed && plan_.route != BleRouteKind::Miss && notify_planned()) return false;
  if (!plan_outbound(packet, target)) return true;
  if (send_planned_writes(packet.size())) ble_count_bytes(setup_.stats->tx_bytes, packet.size());
  return true;
}

// The suspending half of sending. It plans again because plan_ may be from another packet or an
// older link table. The plan must then last across the awaits below, so no other send may start on
// this session until this one ends.
asio::awaitable<void> BleSessionCore::on_outbound(quonet_core::Bytes packet, std::optional<Hash16> target) {
  const std::size_t len = packet.size();
  ble_tx_plan(links, packet, target, plan_);
  if (!plan_outbound(packet, target)) co_return;
  bool notified = false;
  if (notify_planned()) {
    std::uint64_t now = session_ms_();
    // The gap runs from the end of the last burst. Were it 20 ms, with a burst ended at 1000 and
    // the time now 1005, the wait would be 1020 - 1005 = 15 ms. The first burst has no predecessor
    // and goes at once.
    if (last_notify_ms && now < *last_notify_ms + BLE_NOTIFY_GAP_MS) {
      const std::uint64_t wait = *last_notify_ms + BLE_NOTIFY_GAP_MS - now;
      log::event(BLE_LOG_TARGET, log::Level::Info, "BLE_TX_GAP",
                 {{"iface", setup_.name}, {"link", "notify"}, {"waited_ms", ble_decimal(wait)}});
      co_await effects_.sleep(wait);
    }
    // A receiver cannot rebuild a packet with a hole in it, so the first fragment that fails ends
    // the burst.
    bool complete = true;
    for (std::size_t k = 0; k < plan_.notify.size() && complete; ++k) {
      complete = co_await effects_.notify(plan_.notify[k]);
    }
    // Set after a failed burst too, since part of it may have gone out.
    last_notify_ms = session_ms_();
    notified = complete;
  }
  const bool written = send_planned_writes(len);
  // One add per packet, however many links took it.
  if (notified || written) ble_count_bytes(setup_.stats->tx_bytes, len);
}

// ---- housekeeping and the advertising gate ----

asio::awaitable<void> BleSessionCore::housekeeping(std::uint64_t now) {
  // Keepalives go out first, then silent links expire, and the side maps are pruned last because
  // the expiry steps still read and fill them.
  std::erase_if(notify_sessions, [](const auto& n) { return n->is_stopped(); });
  const BleKeepalive keepalive = ble_keepalive_due(links, now);
  static const std::uint8_t keepalive_byte[1] = {0x00};
  if (keepalive.notify && !notify_sessions.empty()) co_await effects_.notify(keepalive_byte);
  for (const BleAddress& address : keepalive.outgoing) {
    auto sender = central_senders.find(ble_address_number(address));
    if (sender == central_senders.end()) continue;
    BleCommandBatch batch;
    batch.push_back(keepalive_byte);
    // The result is dropped on purpose: a keepalive that finds a full channel is no lost packet
    // and stays out of the drop counters.
    sender->second.try_send(std::move(batch));
  }

  // The expired entries must be out of the table once this returns, or emit_peer_lost below would
  // find the very link that expired and stay silent.
  const BleExpiry expiry = ble_expire(links, now);
  if (!expiry.links.empty() || !expiry.pending.empty()) window.touch(now);
  for (const BleExpiredLink& l : expiry.links) {
    const std::uint64_t number = ble_address_number(l.address);
    // The class is looked up before the prune at the end of this method, which removes it once the
    // address has no link.
    auto cls = peer_address_class.find(number);
    churn_loss(l.identity, l.address, cls == peer_address_class.end() ? BleAddressClass::Unreported : cls->second,
               l.incoming ? "expiry_peripheral" : "expiry_central", now);
    emit_link_down(l.identity, l.incoming, "timeout");
    if (!l.incoming) central_senders.erase(number);
    co_await effects_.disconnect_peer(l.address);
    hold_off[number] = now + BLE_LIMIT_HOLD_OFF_MS;
    co_await emit_peer_lost(l.identity);
  }
  // These centrals connected but did not identify themselves, so there is no identity to report as
  // lost, and they get no hold-off.
  for (const BleAddress& address : expiry.pending) {
    log::messagef(BLE_LOG_TARGET, log::Level::Debug, "BLE {}: disconnecting {} — no identity handshake within timeout",
                  setup_.name, fmt_ble_address(address));
    co_await effects_.disconnect_peer(address);
  }
  std::erase_if(hold_off, [&](const auto& h) { return h.second <= now; });
  // Runs after the hold-off prune, as an entry here has a meaning only while its hold-off lasts;
  // both then go in the same pass.
  std::erase_if(narrow_mtu, [&](const auto& n) { return !hold_off.contains(n.first); });
  // Keyed by the number form, so the key is turned back into an address to ask the table. Pending
  // addresses are kept, because a link may still come of them.
  std::erase_if(peer_address_class, [&](const auto& c) {
    const BleAddress a = ble_address_from_number(c.first);
    return !links.has_address(a) && !links.is_pending(a);
  });
}

// Brings the advertisement in line with the free slots, with adv_slot holding the count now on
// air, or empty when nothing is. A change from 3 to 2 is a withdrawal followed by a new
// registration, and an unchanged count costs nothing.
asio::awaitable<void> BleSessionCore::advertising_gate() {
  if (!setup_.settings.enable_peripheral) co_return;
  const std::uint8_t free = ble_free_slots(links);
  if (free == 0) {
    if (!adv_slot) co_return;
    co_await effects_.withdraw_advertisement();
    adv_slot.reset();
    log::event(BLE_LOG_TARGET, log::Level::Info, "BLE_ADV_GATE",
               {{"iface", setup_.name}, {"state", "off"}, {"reason", "full"}});
    co_return;
  }
  if (adv_slot == free) co_return;
  // Taken before adv_slot is cleared, so the record can tell a changed advert from a first one.
  const bool refresh = adv_slot.has_value();
  if (refresh) {
    co_await effects_.withdraw_advertisement();
    // Cleared before registering, so a failure leaves it empty, which makes gate_due true and lets
    // the next event or tick try again.
    adv_slot.reset();
  }
  const auto registered = co_await effects_.register_advertisement(free);
  if (!registered) {
    log::messagef(BLE_LOG_TARGET, log::Level::Warn, "BLE {}: re-registering advertisement failed ({}); retrying",
                  setup_.name, registered.error());
    co_return;
  }
  adv_slot = free;
  log::event(BLE_LOG_TARGET, log::Level::Info, "BLE_ADV_GATE",
             {{"iface", setup_.name},
              {"state", "on"},
              {"free_slots", ble_decimal(free)},
              {"refresh", std::string(ble_bool_text(refresh))}});
}

// Serves the queue alone and leaves the scan window open; the tick and the adverts look after the
// window.
asio::awaitable<void> BleSessionCore::on_dial_deadline() { co_await dial_service(session_ms_()); }

// Moves the choice of a finished scan window into the dial queue, then serves the queue in any
// case, since an older entry may be due even when no window closed.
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

// Starts at most one dial per call. Entries that lost their eligibility while queued, for example
// through a new link or hold-off, are dropped with a debug line.
asio::awaitable<void> BleSessionCore::dial_service(std::uint64_t now) {
  const BleDialStart start = ble_dial_service(dial, links, hold_off, now);
  for (const BleAddress& dropped : start.dropped) {
    log::messagef(BLE_LOG_TARGET, log::Level::Debug, "BLE {}: queued dial to {} no longer eligible, dropped",
                  setup_.name, fmt_ble_address(dropped));
  }
  if (start.dial) co_await effects_.spawn_central(*start.dial);
}

// Tells whether an advertiser may enter the scan window. The churn test stands last because it
// writes a record, so that record appears just for adverts that nothing else turned away.
bool BleSessionCore::dial_gate_open(const AdvertSeen& advert, const BleScanResult& result, std::uint64_t now) {
  if (result.slot_count_present && result.free_slots == 0) return false;
  if (advert.rssi < setup_.settings.min_rssi) return false;
  // One outgoing link is enough to stop further dialing, even with places left in the table.
  if (links.has_outgoing() || links.links.size() >= links.link_limit) return false;
  if (links.has_address(advert.address) || links.is_pending(advert.address)) return false;
  // Finds a peer already linked under another address, which a device with a rotating address
  // would otherwise get past the address tests.
  if (result.hint && std::any_of(links.links.begin(), links.links.end(), [&](const BleLink& l) {
        return ble_identity_hint(l.identity) == *result.hint;
      })) {
    return false;
  }
  if (dial.in_progress == advert.address || dial.queued(advert.address)) return false;
  // The end time itself is free again: with a hold-off until 5000, an advert at 4999 is turned
  // away and one at 5000 passes. Housekeeping prunes by the same bound.
  if (auto it = hold_off.find(ble_address_number(advert.address)); it != hold_off.end() && now < it->second) {
    return false;
  }
  return !churn_held(advert.address, advert.address_class, result.decision, now);
}

asio::awaitable<void> BleSessionCore::on_advert(AdvertSeen advert, std::uint64_t now) {
  // Without a signal strength there is nothing to hold against min_rssi, so the advert is left out
  // of everything below.
  if (!advert.rssi_present) co_return;
  if (!narrow_mtu.empty()) note_narrow_mtu_advert(advert);

  bool fallback = false;
  // A handshake or dial under way counts as progress, so the quiet time that leads to fallback
  // starts again from now.
  if (!links.pending.empty() || dial.in_progress || !dial.entries.empty()) {
    window.touch(now);
  } else {
    // Saturating, so a progress time later than now gives 0 and not a huge number that would
    // switch fallback on.
    const std::uint64_t elapsed = quonet_core::saturating_sub(now, window.last_progress_ms);
    if (elapsed >= BLE_FALLBACK_QUIET_MS) {
      fallback = true;
      // Fallback applies to each advert while the quiet lasts, but the flag keeps its record to
      // one until it is cleared.
      if (!window.fallback_announced) {
        window.fallback_announced = true;
        log::event(BLE_LOG_TARGET, log::Level::Info, "BLE_SCAN_FALLBACK",
                   {{"iface", setup_.name}, {"after_ms", ble_decimal(elapsed)}});
      }
    }
  }

  std::optional<quonet_core::ByteView> data;
  // A view into advert, which this coroutine holds by value, so the bytes outlive each use of it
  // here.
  if (advert.manufacturer_data) data = quonet_core::ByteView(*advert.manufacturer_data);
  const auto result =
      ble_scan_decision(setup_.adapter_address, advert.address, advert.service_listed, data, fallback);
  if (!result) co_return;

  const auto& initiate_only = setup_.settings.initiate_only;
  // An empty list allows every advertiser; otherwise one entry that matches by address or by
  // identity hint is enough.
  const bool listed = initiate_only.empty() ||
                      std::any_of(initiate_only.begin(), initiate_only.end(), [&](const BlePeerEntry& e) {
                        return ble_entry_matches_address(e, advert.address) || ble_entry_matches_hint(e, result->hint);
                      });
  const bool initiating = ble_decision_initiates(result->decision);
  // Every new advertiser is a record: a crowd of them (or one rotating its
  // address) is told a record a second per kind, the next one carrying the
  // count of those held back.
  if (scan_decisions.update(advert.address, *result)) {
    if (const auto held = thinned(decision_log_, now)) {
      std::vector<log::Field> fields{
          {"addr", fmt_ble_address_hex(advert.address)},
          {"caps", fmt::format("0x{:02x}", result->caps)},
          {"caps_record", std::string(ble_bool_text(result->record_present))},
          {"free_slots", result->slot_count_present ? ble_decimal(result->free_slots) : "unknown"},
          {"hint", fmt_identity_hint(result->hint)},
          {"initiate", std::string(ble_bool_text(initiating))},
          {"rule", std::string(ble_dial_decision_name(result->decision))},
          {"pref", std::string(ble_pref(*result))}};
      if (*held != 0) fields.push_back({"suppressed", ble_decimal(*held)});
      log::event_fields(BLE_LOG_TARGET, log::Level::Info, "BLE_SCAN_DECISION", fields);
    }
    // Inside the changed-decision branch, so an unlisted device that repeats the same advert is
    // not reported over and over.
    if (initiating && !listed) {
      if (const auto held = thinned(not_allowed_log_, now)) {
        std::vector<log::Field> fields{{"iface", setup_.name},
                                       {"addr", fmt_ble_address_hex(advert.address)},
                                       {"hint", fmt_identity_hint(result->hint)},
                                       {"listed", ble_decimal(initiate_only.size())}};
        if (*held != 0) fields.push_back({"suppressed", ble_decimal(*held)});
        log::event_fields(BLE_LOG_TARGET, log::Level::Info, "BLE_DIAL_NOT_ALLOWED", fields);
      }
    }
  }
  if (!initiating || !listed || !dial_gate_open(advert, *result, now)) co_return;

  // The advert becomes a candidate and is not dialed directly; the window weighs the candidates it
  // has gathered. The call after it may close the window at once if its time is up.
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

// The reason is "disconnected" for a closed connection, "timeout" for an expired link and
// "displaced" for one that a new link replaced.
void BleSessionCore::emit_link_down(const Hash16& peer, bool incoming, std::string_view reason) {
  log::event(BLE_LOG_TARGET, log::Level::Info, "BLE_LINK_DOWN",
             {{"iface", setup_.name},
              {"peer", ble_peer_text(peer)},
              {"role", std::string(ble_role_word(incoming))},
              {"reason", std::string(reason)}});
}

// peer, address and incoming describe the new link, the old_ fields the one it displaced. Data
// silence is "never" if the old link had carried no data.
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

// Records why a link was turned away. Admitted writes nothing, because admitted() reports the link
// itself.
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

// Writes out and takes the waiting reports, so each is told once.
void BleSessionCore::emit_rx_abandon() {
  if (links.abandon_reports.empty()) return;
  for (const BleAbandonReport& r : ble_take_abandon_reports(links)) {
    log::event(BLE_LOG_TARGET, log::Level::Warn, "BLE_RX_ABANDON",
               {{"iface", setup_.name},
                {"peer", ble_peer_text(r.identity)},
                {"lost", ble_decimal(r.lost)},
                {"total", ble_decimal(r.total)}});
  }
}

// Announces the peer as such, apart from its links; a peer that swaps one link for another gets no
// second notice.
asio::awaitable<void> BleSessionCore::emit_peer_up(const Hash16& peer) {
  log::event(BLE_LOG_TARGET, log::Level::Info, "BLE_PEER_UP", {{"iface", setup_.name}, {"peer", ble_peer_text(peer)}});
  co_await effects_.peer_notice(true, peer);
}

// Call it after the link has left the table. If the peer is still linked, perhaps in the other
// role, it is not lost and nothing is said.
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
  // A loss at a fixed address is no sign of rotation and stays out of the ledger.
  if (!is_rotating_address(address_class, address)) return;
  // Recorded by identity, as the address differs from one rotation to the next and would start a
  // new run each time.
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

// Holds back fallback dials to rotating addresses while the ledger is armed; other decisions pass.
// With hold_until at 90000, adverts at 80000 and 80100 are both held but share one record, and one
// at 90000 passes.
bool BleSessionCore::churn_held(const BleAddress& address, BleAddressClass address_class, BleDialDecision decision,
                                std::uint64_t now) {
  if (decision != BleDialDecision::InitiateFallback || !is_rotating_address(address_class, address) ||
      !churn.armed || now >= churn.hold_until) {
    return false;
  }
  // A changed hold_until means a new hold, which gets a record of its own.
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
