// Everything a Bluetooth LE radio peer controls: advertising data, the
// manufacturer record a scan reports, and the writes and notifications that
// reach one interface's link table, mixed with admissions, removals and
// clock ticks. Beyond memory errors this checks the table's bounds after
// every step: the link limits, one link per identity and none without one,
// a partial packet never past a frame, and the interface budget, which must
// equal what the links hold.
//
// Input: a byte choosing the table size, a length-prefixed advertisement,
// then operations, each an opcode byte and its arguments.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "quonet_core/framing/ble.h"
#include "quonet_std/interfaces/ble/advert.h"
#include "quonet_std/interfaces/ble/link_table.h"

namespace {

using quonet_core::Bytes;
using quonet_core::ByteView;
using quonet_core::Hash16;
using namespace quonet_std::interfaces::ble;
namespace fr = quonet_core::framing;

void radio_check(bool ok) {
  if (!ok) __builtin_trap();
}

struct RadioInput {
  ByteView data;
  std::size_t at = 0;
  bool done() const { return at >= data.size(); }
  std::uint8_t byte() { return done() ? 0 : data[at++]; }
  ByteView chunk() {
    const std::size_t n = std::min<std::size_t>(byte(), data.size() - std::min(at, data.size()));
    ByteView out = data.subspan(std::min(at, data.size()), n);
    at += n;
    return out;
  }
};

// Few addresses and identities, so links collide often.
BleAddress radio_address(std::uint8_t b) { return ble_address_from_number(0xC00000000000u | (b & 0x07)); }
Hash16 radio_identity(std::uint8_t b) {
  Hash16 id{};
  id[0] = static_cast<std::uint8_t>(b & 0x0F);
  return id;
}

void radio_check_table(const BleLinkTable& t, const std::set<Hash16>& presented) {
  radio_check(t.links.size() <= t.link_limit);
  radio_check(t.count(true) <= t.incoming_limit && t.count(false) <= BleLinkTable::outgoing_limit);
  std::size_t held = 0;
  std::set<Hash16> identities;
  for (const auto& l : t.links) {
    radio_check(presented.count(l.identity) == 1 && l.identity != t.own_identity);
    radio_check(identities.insert(l.identity).second);
    radio_check(l.mtu >= BLE_MIN_ATT_MTU);
    radio_check(l.reassembler.stored_bytes <= fr::BLE_MAX_FRAME);
    held += l.reassembler.stored_bytes + (l.stash ? l.stash->size() : 0);
  }
  radio_check(held == t.rx_budget.used && t.rx_budget.used <= t.rx_budget.limit);
  radio_check(ble_free_slots(t) <= t.incoming_limit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RadioInput in{ByteView(data, size)};
  const std::uint8_t shape = in.byte();

  const ByteView advert = in.chunk();
  const BleAdvertSummary summary = parse_ble_advert(advert, BLE_SERVICE_UUID_ADV);
  radio_check(summary.record_present || (summary.caps == 0 && !summary.hint));
  const auto scan = ble_scan_decision(radio_address(1), radio_address(shape), (shape & 0x08) != 0, advert,
                                      (shape & 0x10) != 0);
  radio_check(scan.has_value() == ((shape & 0x08) != 0));
  if (scan) {
    radio_check(scan->free_slots <= 3 && (scan->slot_count_present || scan->free_slots == 0));
    radio_check(scan->record_present || scan->caps == 0);
  }

  const Hash16 own = radio_identity(0);
  std::vector<BlePeerEntry> accept;
  if (shape & 0x20) accept.push_back(BlePeerEntry::identity({1, 0, 0, 0}));
  BleLinkTable table(shape & 0x07, accept, own);
  if (shape & 0x40) table.rx_budget.limit = 1500;
  std::set<Hash16> presented;
  std::uint64_t now = 0;
  BleTxPlan plan;

  while (!in.done()) {
    const std::uint8_t op = in.byte();
    const BleAddress address = radio_address(op >> 3);
    switch (op & 0x07) {
      case 0:
      case 1: {  // a central's write, sometimes its identity
        const std::uint64_t mtu = in.byte() * 3;
        const ByteView write = in.chunk();
        if (write.size() == 16) presented.insert(quonet_core::to_array<16>(write));
        // The session takes a write without a coroutine only when no packet
        // can come of it.
        const BleLink* link = table.find(address, true);
        const bool may_complete = link == nullptr || ble_intake_may_complete(*link, write);
        const auto w = ble_peripheral_write(table, address, mtu, write, now);
        if (w.intake.kind == BleIntakeKind::Packet) {
          radio_check(w.intake.packet.size() <= fr::BLE_MAX_FRAME);
          radio_check(may_complete);
        }
        break;
      }
      case 2: {  // a notification of a dialled peer
        const ByteView value = in.chunk();
        const BleLink* link = table.find(address, false);
        const bool may_complete = link == nullptr || ble_intake_may_complete(*link, value);
        const auto r = ble_link_intake(table, address, false, value, now);
        if (r.kind == BleIntakeKind::Packet) {
          radio_check(r.packet.size() <= fr::BLE_MAX_FRAME);
          radio_check(may_complete);
        }
        break;
      }
      case 3: {  // a dialled peer presents its identity
        const Hash16 id = radio_identity(in.byte());
        presented.insert(id);
        ble_admit_link(table, id, address, false, in.byte() * 3, now);
        break;
      }
      case 4:
        now += std::uint64_t{in.byte()} * 500;
        ble_keepalive_due(table, now);
        ble_expire(table, now);
        break;
      case 5:
        if (op & 0x80) {
          ble_remove_incoming_link(table, address);
        } else {
          ble_remove_outgoing_link(table, address);
        }
        break;
      case 6: {
        const ByteView packet = in.chunk();
        std::optional<Hash16> target;
        if (op & 0x80) target = radio_identity(op >> 3);
        ble_tx_plan(table, packet, target, plan);
        radio_check(!plan.cut_failed);
        break;
      }
      default:
        for (const auto& r : ble_take_abandon_reports(table)) radio_check(r.lost != 0 && r.lost <= r.total);
        break;
    }
    radio_check_table(table, presented);
  }
  return 0;
}
