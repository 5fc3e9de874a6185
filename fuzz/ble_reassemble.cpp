// The BLE reassembler reads whatever a peer writes to our GATT characteristic.
// Beyond memory errors this checks the reassembler's invariants after every
// fragment, that a malformed fragment changes nothing, and that a packet cut
// by our own writer always comes back whole whatever state the peer left.
//
// The limits and the shared budget hold whatever the peer sends.
//
// Input: one byte choosing the MTU and the budget, then fragments, each a length byte and
// that many bytes (the last one cut short by the end of the input).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quonet_core/framing/ble.h"

namespace {

using quonet_core::Bytes;
using quonet_core::ByteView;
using namespace quonet_core::framing;

void ble_fuzz_check(bool ok) {
  if (!ok) __builtin_trap();
}

void ble_fuzz_check_invariants(const BleReassembler& r, const BleRxBudget& budget) {
  ble_fuzz_check((r.stored == 0) == (r.expected_total == 0));
  ble_fuzz_check(r.last_fragment_at.has_value() == (r.stored != 0));
  ble_fuzz_check(r.stored < r.expected_total || r.expected_total == 0);
  ble_fuzz_check(r.expected_total <= r.limits.max_fragments && r.stored_bytes <= r.limits.max_bytes);
  ble_fuzz_check(budget.used == r.stored_bytes && budget.used <= budget.limit);
  ble_fuzz_check(r.buffer.size() <= 2 * r.limits.max_bytes + 64);
  std::size_t present = 0, bytes = 0;
  for (const auto& slot : r.slots) {
    if (!slot.present) continue;
    ++present;
    bytes += slot.size;
    ble_fuzz_check(slot.offset + slot.size <= r.buffer.size());
  }
  ble_fuzz_check(present == r.stored && bytes == r.stored_bytes);
}

std::vector<Bytes> ble_fuzz_stored(const BleReassembler& r) {
  std::vector<Bytes> out;
  for (std::uint16_t seq = 0; seq < r.slots.size(); ++seq) {
    if (auto p = ble_stored_fragment(r, seq)) out.emplace_back(p->begin(), p->end());
  }
  return out;
}

bool ble_fuzz_malformed(ByteView f) {
  if (f.size() < 5 || f[0] > 3) return true;
  const unsigned seq = (f[1] << 8) | f[2];
  const unsigned total = (f[3] << 8) | f[4];
  return total == 0 || seq >= total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t mtu = BLE_MIN_MTU + data[0] % 248;
  ByteView rest(data + 1, size - 1);

  BleReassembler r;
  // Some runs squeeze the budget below one frame.
  BleRxBudget budget{0, data[0] & 0x80 ? 300 : BLE_RX_BUDGET};
  std::uint64_t now = 0;
  std::size_t fed_payload = 0;
  for (std::size_t at = 0; at < rest.size();) {
    const std::size_t n = std::min<std::size_t>(rest[at], rest.size() - at - 1);
    ByteView fragment = rest.subspan(at + 1, n);
    at += 1 + n;
    if (fragment.size() > 5) fed_payload += fragment.size() - 5;

    const BleReassembler before = r;
    const auto before_stored = ble_fuzz_stored(r);
    const BleOutcome o = ble_reassemble(r, fragment, ++now, &budget);
    ble_fuzz_check_invariants(r, budget);
    ble_fuzz_check(r.abandoned - before.abandoned <= 1 && r.refused - before.refused <= 1);
    if (ble_fuzz_malformed(fragment)) {
      ble_fuzz_check(o.kind == BleOutcomeKind::Invalid);
      ble_fuzz_check(ble_fuzz_stored(r) == before_stored && r.expected_total == before.expected_total &&
                     r.last_fragment_at == before.last_fragment_at && r.abandoned == before.abandoned &&
                     r.refused == before.refused && r.last_total == before.last_total);
    }
    if (o.kind == BleOutcomeKind::Complete) {
      ble_fuzz_check(o.packet.size() <= fed_payload && o.packet.size() <= r.limits.max_bytes && r.stored == 0);
    } else {
      ble_fuzz_check(o.packet.empty());
    }
  }

  // Our own cut of what fits a frame comes back whole at the full budget.
  const ByteView packet = rest.first(std::min(rest.size(), BLE_MAX_FRAME));
  const std::size_t frame_mtu = std::max<std::size_t>(mtu, 23);
  BleFragmentList cut;
  ble_fuzz_check(ble_fragment_into(packet, frame_mtu, cut).has_value());
  budget.limit = BLE_RX_BUDGET;
  for (std::size_t k = 0; k < cut.size(); ++k) {
    ble_fuzz_check(cut[k].size() <= frame_mtu - 3);
    const BleOutcome o = ble_reassemble(r, cut[k], ++now, &budget);
    ble_fuzz_check_invariants(r, budget);
    if (k + 1 < cut.size()) {
      ble_fuzz_check(o.kind == BleOutcomeKind::Incomplete);
    } else {
      ble_fuzz_check(o.kind == BleOutcomeKind::Complete && o.packet.size() == packet.size() &&
                     std::equal(o.packet.begin(), o.packet.end(), packet.begin()));
    }
  }
  return 0;
}
