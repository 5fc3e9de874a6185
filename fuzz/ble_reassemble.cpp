// The BLE reassembler reads whatever a peer writes to our GATT characteristic.
// Beyond memory errors this checks the reassembler's invariants after every
// fragment, that a malformed fragment changes nothing, and that a packet cut
// by our own writer always comes back whole whatever state the peer left.
//
// Input: one byte choosing the MTU, then fragments, each a length byte and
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

void ble_fuzz_check_invariants(const BleReassembler& r) {
  ble_fuzz_check(r.fragments.empty() == (r.expected_total == 0));
  ble_fuzz_check(r.last_fragment_at.has_value() == !r.fragments.empty());
  ble_fuzz_check(r.fragments.size() < std::size_t{r.expected_total} || r.expected_total == 0);
  ble_fuzz_check(r.fragments.empty() || r.fragments.rbegin()->first < r.expected_total);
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
  std::uint64_t now = 0;
  std::size_t fed_payload = 0;
  for (std::size_t at = 0; at < rest.size();) {
    const std::size_t n = std::min<std::size_t>(rest[at], rest.size() - at - 1);
    ByteView fragment = rest.subspan(at + 1, n);
    at += 1 + n;
    if (fragment.size() > 5) fed_payload += fragment.size() - 5;

    const BleReassembler before = r;
    const BleOutcome o = ble_reassemble(r, fragment, ++now);
    ble_fuzz_check_invariants(r);
    ble_fuzz_check(r.abandoned - before.abandoned <= 1);
    if (ble_fuzz_malformed(fragment)) {
      ble_fuzz_check(o.kind == BleOutcomeKind::Invalid);
      ble_fuzz_check(r.fragments == before.fragments && r.expected_total == before.expected_total &&
                     r.last_fragment_at == before.last_fragment_at && r.abandoned == before.abandoned &&
                     r.last_total == before.last_total);
    }
    if (o.kind == BleOutcomeKind::Complete) {
      ble_fuzz_check(o.packet.size() <= fed_payload && r.fragments.empty());
    } else {
      ble_fuzz_check(o.packet.empty());
    }
  }

  auto cut = ble_fragment(rest, mtu);
  if (!cut) {
    ble_fuzz_check(cut.error() == BleFragmentError::TooManyFragments);
    return 0;
  }
  for (std::size_t k = 0; k < cut->size(); ++k) {
    ble_fuzz_check((*cut)[k].size() <= mtu - 3);
    const BleOutcome o = ble_reassemble(r, (*cut)[k], ++now);
    ble_fuzz_check_invariants(r);
    if (k + 1 < cut->size()) {
      ble_fuzz_check(o.kind == BleOutcomeKind::Incomplete);
    } else {
      ble_fuzz_check(o.kind == BleOutcomeKind::Complete && o.packet.size() == rest.size() &&
                     std::equal(o.packet.begin(), o.packet.end(), rest.begin()));
    }
  }
  return 0;
}
