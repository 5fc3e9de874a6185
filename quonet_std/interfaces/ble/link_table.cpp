/*
 * Tracks which peers are linked over Bluetooth LE and turns received fragments into packets and
 * outgoing packets into fragments. A central's first 16-byte write carries its identity and goes
 * through the accept list, the duplicate rule and the limits before a link is stored; later writes
 * from that address go to the link's reassembler. Partial packets and held-back fragments are
 * charged to one budget shared by the table, so a link has to be released before it is erased.
 * Callers pass the time in as milliseconds, and the functions return what changed, so the caller
 * does the sending, disconnecting and logging.
 */
#include "quonet_std/interfaces/ble/link_table.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "quonet_core/saturating.h"

namespace quonet_std::interfaces::ble {

namespace fr = quonet_core::framing;
using quonet_core::ByteView;
using quonet_core::Bytes;
using quonet_core::Hash16;

namespace {

// Packs the six bytes into the low 48 bits of a word. The value depends on the machine's byte
// order, so it serves only for equality tests within the process, not for storing or sending.
std::uint64_t ble_address_word(const BleAddress& address) {
  // Two loads of the address itself: six bytes copied into a zeroed word
  // make the compiler build it on the stack and read it back wider than it
  // wrote it, which stalls the lookup of every fragment.
  std::uint32_t low = 0;
  std::uint16_t high = 0;
  std::memcpy(&low, address.data(), sizeof low);
  std::memcpy(&high, address.data() + sizeof low, sizeof high);
  return std::uint64_t{low} | std::uint64_t{high} << 32;
}

// The three counters are added in 64 bits so that the sum cannot wrap, then capped at the 32-bit
// maximum. ble_link_intake subtracts two of these sums to find what one fragment cost.
std::uint32_t ble_lost_sum(const BleLink& link) {
  const std::uint64_t sum =
      std::uint64_t{link.reassembler.abandoned} + link.reassembler.refused + link.stash_drops;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

// The budget was charged with the whole fragment, header included, so the same size is given back
// here. The min keeps the unsigned counter from wrapping below zero.
void ble_drop_stash(BleLinkTable& table, BleLink& link) {
  if (!link.stash) return;
  table.rx_budget.used -= std::min(table.rx_budget.used, link.stash->size());
  link.stash.reset();
}

// Gives back what a link about to be removed holds against the budget.
void ble_release(BleLinkTable& table, BleLink& link) {
  ble_drop_stash(table, link);
  table.rx_budget.used -= std::min(table.rx_budget.used, link.reassembler.stored_bytes);
  link.reassembler.stored_bytes = 0;
}

// Copies the fields out, so the result stays valid after the link is erased.
BleExpiredLink ble_summary(const BleLink& link) { return {link.identity, link.address, link.incoming}; }

// Reads the big-endian total from bytes 3 and 4: 0x01 0x02 gives 258. The caller must have checked
// that the fragment has at least five bytes.
std::uint16_t ble_fragment_total(ByteView fragment) {
  return static_cast<std::uint16_t>(fragment[3] << 8 | fragment[4]);
}

std::optional<BleExpiredLink> ble_remove_where(BleLinkTable& table, const BleAddress& address, bool incoming) {
  auto it = std::find_if(table.links.begin(), table.links.end(),
                         [&](const BleLink& l) { return l.address == address && l.incoming == incoming; });
  if (it == table.links.end()) return std::nullopt;
  // The summary and the release both need the link, so they come before the erase, which
  // invalidates the iterator.
  const BleExpiredLink out = ble_summary(*it);
  ble_release(table, *it);
  table.links.erase(it);
  return out;
}

}  // namespace

std::string_view ble_role_word(bool incoming) { return incoming ? "peripheral" : "central"; }

std::uint16_t ble_usable_mtu(std::uint64_t mtu) {
  // Huge values are caught before the signed cast, which could turn them negative. The signed
  // subtraction then lets small ones fall below zero and clamp: 0 becomes -3 and gives 20, 23
  // gives 20, 185 gives 182, and 515 or more gives 512.
  if (mtu >= 65536) return 512;
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(mtu) - 3, 20, 512));
}

std::string_view ble_dup_rule_name(BleDupRule rule) {
  switch (rule) {
    case BleDupRule::Abandoned: return "abandoned";
    case BleDupRule::PeloraMtu: return "pelora_mtu";
    case BleDupRule::PeloraIdentity: return "pelora_identity";
    case BleDupRule::SameRole: return "same_role";
    case BleDupRule::WaitingMtu: return "waiting_mtu";
  }
  return "unknown";
}

// At least one link is allowed even for a limit of 0. From 3 upwards one place is kept from
// incoming links so that an outgoing one can fit: 5 allows 4 incoming, 3 allows 2, and 0, 1 or 2
// allow 1.
BleLinkTable::BleLinkTable(std::uint32_t max_links, std::vector<BlePeerEntry> accept, const Hash16& own)
    : accept_list(std::move(accept)),
      own_identity(own),
      link_limit(std::max<std::uint32_t>(max_links, 1)),
      incoming_limit(max_links < 3 ? 1 : max_links - 1) {}

// The pointer goes into the links vector, so admitting or removing a link can invalidate it; look
// the link up again afterwards.
BleLink* BleLinkTable::find(const BleAddress& address, bool incoming) {
  // Every received fragment looks its link up: six bytes compared as one
  // word rather than through a memcmp call.
  const std::uint64_t wanted = ble_address_word(address);
  for (auto& l : links) {
    if (l.incoming == incoming && ble_address_word(l.address) == wanted) return &l;
  }
  return nullptr;
}

const BleLink* BleLinkTable::find(const BleAddress& address, bool incoming) const {
  // Casting const away is sound because the other overload changes nothing, and the result becomes
  // const again on return.
  return const_cast<BleLinkTable*>(this)->find(address, incoming);
}

bool BleLinkTable::has_address(const BleAddress& address) const {
  return std::any_of(links.begin(), links.end(), [&](const BleLink& l) { return l.address == address; });
}

bool BleLinkTable::is_pending(const BleAddress& address) const {
  return std::any_of(pending.begin(), pending.end(), [&](const BlePendingCentral& p) { return p.address == address; });
}

std::size_t BleLinkTable::count(bool incoming) const {
  return static_cast<std::size_t>(
      std::count_if(links.begin(), links.end(), [&](const BleLink& l) { return l.incoming == incoming; }));
}

BleIntake ble_link_intake(BleLinkTable& table, const BleAddress& address, bool incoming, ByteView fragment,
                          std::uint64_t now) {
  BleLink* link = table.find(address, incoming);
  if (link == nullptr) return {};
  return ble_link_intake(table, *link, fragment, now);
}

BleIntake ble_peripheral_intake(BleLinkTable& table, BleLink& link, std::uint64_t mtu, ByteView data,
                                std::uint64_t now) {
  // An MTU below the ATT minimum of 23 is ignored and the link keeps the one it had.
  if (mtu > 22) link.mtu = mtu;
  return ble_link_intake(table, link, data, now);
}

// Feeds one fragment to the reassembler, with a single held-back slot for a fragment that overtook
// the start of its packet. Say a packet of three arrives as 1, 0, 2: fragment 1 is invalid on its
// own and is stashed, 0 opens the packet and 1 is replayed after it, then 2 completes it. The link
// must belong to this table, since its bytes are charged to the table's budget.
BleIntake ble_link_intake(BleLinkTable& table, BleLink& held, ByteView fragment, std::uint64_t now) {
  BleLink* link = &held;
  // Set before the length check, so even a fragment too short to hold a header keeps the link from
  // expiring. Only the data time below needs a full header.
  link->last_activity_ms = now;
  if (fragment.size() < fr::BLE_FRAGMENT_HEADER_SIZE) return {BleIntakeKind::TooShort, {}};

  link->last_data_ms = now;
  const std::uint32_t lost_before = ble_lost_sum(*link);
  // Swapped out rather than moved: the stash leaves the link empty either way.
  std::optional<Bytes> stash;
  stash.swap(link->stash);
  // The stash's charge is returned before reassembly, so those bytes are available again when the
  // new fragment, or the stash itself, is admitted.
  if (stash) table.rx_budget.used -= std::min(table.rx_budget.used, stash->size());
  auto discard_stash = [&] {
    stash.reset();
    fr::ble_count(link->stash_drops);
  };

  // Remembered to tell the two kinds of invalid apart later: a raised count means the limits
  // refused the fragment, an unchanged one that it may merely be out of order.
  const std::uint32_t refused_before = link->reassembler.refused;
  fr::BleOutcome first = fr::ble_reassemble(link->reassembler, fragment, now, &table.rx_budget);
  const fr::BleOutcomeKind first_kind = first.kind;
  fr::BleOutcome result = std::move(first);
  if (result.kind == fr::BleOutcomeKind::Incomplete && stash) {
    // An equal total is the only sign that the two belong together, as fragments carry no packet
    // number. With a different total the stash is dropped and counted as lost.
    if (ble_fragment_total(*stash) == ble_fragment_total(fragment)) {
      // The fragment that came before its start follows it in.
      result = fr::ble_reassemble(link->reassembler, *stash, now, &table.rx_budget);
      stash.reset();
      if (result.kind == fr::BleOutcomeKind::Invalid) fr::ble_reassembler_take(link->reassembler, &table.rx_budget);
    } else {
      discard_stash();
    }
  }
  if (result.kind == fr::BleOutcomeKind::Invalid) {
    fr::ble_reassembler_take(link->reassembler, &table.rx_budget);
    const std::uint8_t type = fragment[0];
    const std::uint16_t seq = static_cast<std::uint16_t>(fragment[1] << 8 | fragment[2]);
    // A fragment the limits refused belongs to no packet we would take.
    const bool refused = link->reassembler.refused != refused_before;
    // Only types 2 and 3 with a sequence from 1 to total - 1 can be waiting for a start. For a
    // total of 3 that means sequences 1 and 2; anything else stays rejected.
    if (!refused && (type == 2 || type == 3) && seq != 0 && seq < ble_fragment_total(fragment)) {
      // Held back in case its start is still on the way; never more than a
      // frame's fragment, and only within the interface's budget.
      if (fragment.size() - fr::BLE_FRAGMENT_HEADER_SIZE <= link->reassembler.limits.max_bytes &&
          table.rx_budget.admits(fragment.size())) {
        link->stash.emplace(fragment.begin(), fragment.end());
        // Charges the full fragment size, header included, to match what ble_drop_stash and the
        // next intake give back.
        table.rx_budget.used += fragment.size();
        result = fr::BleOutcome{fr::BleOutcomeKind::Incomplete, {}};
      } else {
        fr::ble_count(link->reassembler.refused);
      }
    }
  }
  // Covers a stash that was never replayed because the new fragment completed a packet or was
  // invalid. If sequence 1 was held and sequence 2 arrives, still without a start, 2 now sits in
  // the link's stash and 1 is counted as dropped.
  if (first_kind != fr::BleOutcomeKind::Incomplete && stash) discard_stash();

  const std::uint32_t lost_after = ble_lost_sum(*link);
  // The report carries both the loss caused by this fragment and the link's running total. Reports
  // pile up until ble_take_abandon_reports collects them.
  if (lost_after > lost_before) table.abandon_reports.push_back({link->identity, lost_after - lost_before, lost_after});

  switch (result.kind) {
    case fr::BleOutcomeKind::Complete: return {BleIntakeKind::Packet, std::move(result.packet)};
    case fr::BleOutcomeKind::Incomplete: return {BleIntakeKind::Incomplete, {}};
    case fr::BleOutcomeKind::Invalid: break;
  }
  return {BleIntakeKind::Rejected, {}};
}

// The caller must go on to ble_link_intake when this returns false, since not even the activity
// times have been touched then.
bool ble_take_whole_packet(BleLink& link, ByteView fragment, std::uint64_t now, std::optional<Bytes>& packet) {
  if (!ble_whole_packet_header(fragment)) return false;
  fr::BleReassembler& r = link.reassembler;
  // Nothing to abandon, no held-back fragment to drop or follow in, and
  // within the limits: then the reassembler only records the completion.
  if (link.stash || r.stored != 0 || r.limits.max_fragments == 0 ||
      fragment.size() - fr::BLE_FRAGMENT_HEADER_SIZE > r.limits.max_bytes) {
    return false;
  }
  link.last_activity_ms = now;
  link.last_data_ms = now;
  r.expected_total = 0;
  r.slots.clear();
  r.last_total = 1;
  r.last_fragment_at.reset();
  // A fragment that is nothing but a header gives an empty packet, which is still a packet: the
  // optional is set.
  packet.emplace(fragment.begin() + fr::BLE_FRAGMENT_HEADER_SIZE, fragment.end());
  return true;
}

// A cheap forecast that reads the header and counters without changing the link. It leans towards
// true, because a wrong false would make the caller miss a packet.
bool ble_intake_may_complete(const BleLink& link, ByteView fragment) {
  if (fragment.size() < fr::BLE_FRAGMENT_HEADER_SIZE) return false;
  // A held-back fragment may follow this one in.
  if (link.stash) return true;
  const std::uint8_t type = fragment[0];
  const auto seq = static_cast<std::uint16_t>(fragment[1] << 8 | fragment[2]);
  const std::uint16_t total = ble_fragment_total(fragment);
  // Malformed: rejected, or held back, never a packet.
  if (type > static_cast<std::uint8_t>(fr::BleFragmentType::End) || total == 0 || seq >= total) return false;
  if (type == static_cast<std::uint8_t>(fr::BleFragmentType::Lone) || total == 1) return true;
  // A start begins a packet of two fragments or more afresh.
  if (type == static_cast<std::uint8_t>(fr::BleFragmentType::Start) && seq == 0) return false;
  const fr::BleReassembler& r = link.reassembler;
  // True when this fragment could be the last one needed: with a total of 3 and two stored it is,
  // with one stored it is not. A repeat of a stored fragment also passes, which is why true is no
  // promise.
  return total == r.expected_total && r.stored + 1u >= total;
}

// Sorts a central's write by whether its address already has an incoming link. With one, the data
// is a fragment whatever its length, even 16 bytes; without one, exactly 16 bytes are taken as the
// identity handshake.
BlePeripheralWrite ble_peripheral_write(BleLinkTable& table, const BleAddress& address, std::uint64_t mtu,
                                        ByteView data, std::uint64_t now) {
  BlePeripheralWrite out;
  // A central writes to our characteristic: only an incoming link of that
  // address can be its link, whatever we dialled to the same address.
  if (BleLink* link = table.find(address, true)) {
    out.intake = ble_peripheral_intake(table, *link, mtu, data, now);
    return out;
  }
  if (data.size() != 16) {
    // Recorded once per address with the time of the first write, so further early writes do not
    // push back the pending expiry.
    if (!table.is_pending(address)) table.pending.push_back({now, address});
    out.intake.kind = data.size() > 4 ? BleIntakeKind::NoLink : BleIntakeKind::TooShort;
    return out;
  }
  // The handshake ends the wait even when the central is then turned away by the accept list or
  // the admission.
  std::erase_if(table.pending, [&](const BlePendingCentral& p) { return p.address == address; });
  std::copy(data.begin(), data.end(), out.identity.begin());
  // An empty list lets everyone in; otherwise one entry matching either the identity or the
  // address is enough.
  if (!table.accept_list.empty() &&
      std::none_of(table.accept_list.begin(), table.accept_list.end(), [&](const BlePeerEntry& e) {
        return ble_entry_matches_identity(e, data) || ble_entry_matches_address(e, address);
      })) {
    out.kind = BlePeripheralWrite::Kind::NotListed;
    return out;
  }
  out.kind = BlePeripheralWrite::Kind::Handshake;
  // A Handshake result does not mean that a link exists: the admission can still be SelfLink,
  // Duplicate or Refused, and the caller has to look at its kind.
  out.admission = ble_admit_link(table, out.identity, address, true, mtu, now);
  return out;
}

std::pair<bool, BleDupRule> ble_dup_rule(std::uint64_t old_silence_ms, bool old_incoming, bool new_incoming,
                                         std::uint16_t /*old_usable_mtu*/, std::uint16_t /*new_usable_mtu*/,
                                         const Hash16& own, const Hash16& peer) {
  // Silence is tested first, so a link quiet for 30 s or more loses whatever the roles and
  // identities say.
  if (old_silence_ms >= BLE_ABANDONED_MS) return {false, BleDupRule::Abandoned};
  // In the same role an old outgoing link is kept and an old incoming one gives way to the
  // newcomer.
  if (old_incoming == new_incoming) return {!old_incoming, BleDupRule::SameRole};
  // Both nodes see the same two links, one in each role, but not the same
  // MTUs (a new outgoing link has not learned its MTU yet), so only the
  // identity order gives both the same answer: the link whose central has
  // the smaller identity stays.
  const bool outgoing_stays = peer >= own;
  // Take identities 5 and 9, where the link dialled by 5 is the old one. Node 5 sees it as
  // outgoing, 9 >= 5 holds, and it is kept. Node 9 sees it as incoming, 5 >= 9 fails, and false
  // equals false, so it is kept there too.
  const bool old_is_outgoing = !old_incoming;
  return {outgoing_stays == old_is_outgoing, BleDupRule::PeloraIdentity};
}

// Checks run in a fixed order: own identity, an existing link to the same peer, then the limits.
// Success adds to the links vector and replacement erases from it, so pointers into the vector
// must not be used across this call.
BleAdmission ble_admit_link(BleLinkTable& table, const Hash16& identity, const BleAddress& address, bool incoming,
                            std::uint64_t mtu, std::uint64_t now) {
  BleAdmission out;
  if (identity == table.own_identity) {
    out.kind = BleAdmissionKind::SelfLink;
    return out;
  }
  // Matched by identity rather than address, so a peer that returns under another address still
  // meets its old link. This keeps the table to one link per identity.
  auto old = std::find_if(table.links.begin(), table.links.end(),
                          [&](const BleLink& l) { return l.identity == identity; });
  if (old != table.links.end()) {
    BleDupDetails details;
    // Saturating, so a time earlier than the last activity counts as no silence instead of
    // wrapping to a huge one.
    details.old_silence_ms = quonet_core::saturating_sub(now, old->last_activity_ms);
    if (old->last_data_ms) details.old_data_silence_ms = quonet_core::saturating_sub(now, *old->last_data_ms);
    details.old_mtu = ble_usable_mtu(old->mtu);
    // A new outgoing link is entered as 20, the usable size at the minimum MTU of 23, and the mtu
    // argument is not used for it here.
    details.new_mtu = incoming ? ble_usable_mtu(mtu) : 20;
    const auto [keep_old, rule] = ble_dup_rule(details.old_silence_ms, old->incoming, incoming, details.old_mtu,
                                               details.new_mtu, table.own_identity, identity);
    details.rule = rule;
    if (keep_old) {
      out.kind = BleAdmissionKind::Duplicate;
      out.duplicate = details;
      return out;
    }
    // Copied out before the erase below, so the caller can still learn the old address and role.
    out.replaced = BleReplacedLink{old->identity, old->address, old->incoming, details};
    ble_release(table, *old);
    table.links.erase(old);
  }
  // Tested after the old link is gone, so a replacement can use the place it freed. The role limit
  // may still refuse it: an old incoming link can be removed for a new outgoing one while another
  // outgoing link holds the only place, and then the result has both Refused and a replaced link.
  if (table.count(incoming) >= (incoming ? table.incoming_limit : BleLinkTable::outgoing_limit) ||
      table.links.size() >= table.link_limit) {
    out.kind = BleAdmissionKind::Refused;
    return out;
  }
  BleLink link;
  link.identity = identity;
  // Keeps the raw MTU, not the usable size, raised to at least 23. ble_usable_mtu is applied where
  // the smaller figure is wanted.
  link.mtu = std::max(mtu, BLE_MIN_ATT_MTU);
  link.last_activity_ms = now;
  link.keepalive_ms = now;
  link.address = address;
  link.incoming = incoming;
  table.links.push_back(std::move(link));
  return out;
}

// Without a target the packet goes to every link: one set of notifications for the incoming ones
// and a separate write for each outgoing one. With a target only that peer's route is planned, and
// an unknown peer gives Miss with nothing to send.
void ble_tx_plan(const BleLinkTable& table, ByteView packet, const std::optional<Hash16>& target, BleTxPlan& plan) {
  plan.notify.clear();
  plan.target = target;
  plan.cut_failed = false;
  // The writes of the last plan are filled again rather than rebuilt: their
  // batches hold buffers that a command channel handed back.
  std::size_t writes = 0;
  auto cut = [&](std::uint64_t mtu, fr::BleFragmentList& into) {
    if (!fr::ble_fragment_into(packet, mtu, into)) plan.cut_failed = true;
  };
  auto add_write = [&](const BleLink& l) {
    // Grows the vector only when the entries of earlier plans run out. The counter, not the
    // vector's size, tells how many are valid until the resize at the end.
    if (writes == plan.writes.size()) plan.writes.emplace_back();
    BleTxWrite& write = plan.writes[writes++];
    write.address = l.address;
    cut(l.mtu, write.fragments);
  };

  // Notifications reach every subscribed central at once, so they are cut
  // at the smallest MTU of the incoming links; none without such a link.
  auto notify_mtu = [&] {
    std::optional<std::uint64_t> mtu;
    for (const auto& l : table.links) {
      // The first incoming link supplies the starting value: MTUs of 185 and 100 give 100.
      if (l.incoming) mtu = std::min(mtu.value_or(l.mtu), l.mtu);
    }
    return mtu;
  };
  if (!target) {
    plan.route = BleRouteKind::Flood;
    if (const auto mtu = notify_mtu()) cut(*mtu, plan.notify);
    for (const auto& l : table.links) {
      if (!l.incoming) add_write(l);
    }
  } else {
    auto it = std::find_if(table.links.begin(), table.links.end(), [&](const BleLink& l) { return l.identity == *target; });
    if (it == table.links.end()) {
      plan.route = BleRouteKind::Miss;
    } else if (it->incoming) {
      plan.route = BleRouteKind::Incoming;
      // Dereferencing is valid because the link just found is itself incoming. The smallest MTU
      // applies even for one target, as the notification reaches the other centrals too.
      cut(*notify_mtu(), plan.notify);
    } else {
      plan.route = BleRouteKind::Outgoing;
      add_write(*it);
    }
  }
  // One failed cut cancels the whole plan, so a packet is not sent to some links only. The route
  // and target stay set for the caller.
  if (plan.cut_failed) {
    plan.notify.clear();
    writes = 0;
  }
  // Cuts off entries left from a longer earlier plan, which would otherwise send old fragments
  // again.
  plan.writes.resize(writes);
}

// Due links are marked as served at once, so the caller has to send what is returned; the next
// chance comes 15 s later.
BleKeepalive ble_keepalive_due(BleLinkTable& table, std::uint64_t now) {
  BleKeepalive out;
  auto due = [&](const BleLink& l) { return quonet_core::saturating_sub(now, l.keepalive_ms) >= BLE_KEEPALIVE_MS; };
  if (std::any_of(table.links.begin(), table.links.end(), [&](const BleLink& l) { return l.incoming && due(l); })) {
    out.notify = true;
    // One notification reaches every central, so all incoming timers restart together. With timers
    // at 0 and 10000, a call at 15000 sends one and sets both to 15000.
    for (auto& l : table.links) {
      if (l.incoming) l.keepalive_ms = now;
    }
  }
  for (auto& l : table.links) {
    if (!l.incoming && due(l)) {
      l.keepalive_ms = now;
      out.outgoing.push_back(l.address);
    }
  }
  return out;
}

std::optional<BleExpiredLink> ble_remove_incoming_link(BleLinkTable& table, const BleAddress& address) {
  // Done whether or not a link exists, since a central may leave before its handshake.
  std::erase_if(table.pending, [&](const BlePendingCentral& p) { return p.address == address; });
  return ble_remove_where(table, address, true);
}

std::optional<BleExpiredLink> ble_remove_outgoing_link(BleLinkTable& table, const BleAddress& address) {
  return ble_remove_where(table, address, false);
}

// Counts how many more incoming links fit, by both limits. For a maximum of 5 with one outgoing
// and two incoming links, 5 - 3 and 4 - 2 both give 2; an empty table gives 4. The cap at 255
// keeps the narrowing cast from wrapping.
std::uint8_t ble_free_slots(const BleLinkTable& table) {
  const std::size_t total = table.links.size(), incoming = table.count(true);
  const std::size_t by_links = table.link_limit > total ? table.link_limit - total : 0;
  const std::size_t by_incoming = table.incoming_limit > incoming ? table.incoming_limit - incoming : 0;
  return static_cast<std::uint8_t>(std::min<std::size_t>({by_links, by_incoming, 255}));
}

// A link goes once it has been silent for exactly 45 s or longer. Its summary is taken and its
// budget returned inside the predicate, while the link is still intact.
BleExpiry ble_expire(BleLinkTable& table, std::uint64_t now) {
  BleExpiry out;
  std::erase_if(table.links, [&](BleLink& l) {
    if (quonet_core::saturating_sub(now, l.last_activity_ms) < BLE_LINK_EXPIRY_MS) return false;
    out.links.push_back(ble_summary(l));
    ble_release(table, l);
    return true;
  });
  std::erase_if(table.pending, [&](const BlePendingCentral& p) {
    // Measured from the first write, so a central that keeps writing without a handshake is still
    // dropped after 30 s.
    if (quonet_core::saturating_sub(now, p.first_seen_ms) < BLE_PENDING_EXPIRY_MS) return false;
    out.pending.push_back(p.address);
    return true;
  });
  return out;
}

std::vector<BleAbandonReport> ble_take_abandon_reports(BleLinkTable& table) {
  // Leaves the table's list empty, so each report is handed out once.
  return std::exchange(table.abandon_reports, {});
}

}  // namespace quonet_std::interfaces::ble
