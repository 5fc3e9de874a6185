// The receiving side of a resource takes parts and hashmap updates from the
// peer of a link. The input is a script of records (op byte, 2-byte length,
// bytes) run against one resource of 300 parts of 8 bytes whose
// advertisement knew the first 74 map hashes:
//   op 0: hashmap update, the resource hash put in front of the bytes
//   op 1: hashmap update, the bytes as they are
//   op 2: the bytes as a part
//   op 3: the real part chosen by the first two bytes
//   op 4: time passes by the first byte times 1000 ms; the timer check runs
//   op 5: assembly, when the resource is ready for it
// Beyond memory errors this checks the resource's own bookkeeping after
// every step.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quonet_core/hash.h"
#include "quonet_core/resource/incoming.h"

namespace {

using namespace quonet_core;
using namespace quonet_core::resource;

constexpr std::size_t INCOMING_FUZZ_PARTS = 300;

void incoming_fuzz_check(bool ok) {
  if (!ok) __builtin_trap();
}

Bytes incoming_fuzz_part(std::size_t i) {
  return {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 1, 2, 3, 4, 5, 6};
}

IncomingResource incoming_fuzz_resource() {
  ResourceAdvertisement adv;
  adv.transfer_size = INCOMING_FUZZ_PARTS * 8;
  adv.data_size = adv.transfer_size;
  adv.part_count = INCOMING_FUZZ_PARTS;
  adv.resource_hash.fill(0x42);
  adv.origin_hash.fill(0x42);
  adv.random_hash = {9, 9, 9, 9};
  adv.segment_index = 1;
  adv.total_segments = 1;
  adv.flags.encrypted = true;
  adv.flags.compressed = true;
  for (std::size_t i = 0; i < 74; ++i) {
    const PartHash h = part_map_hash(incoming_fuzz_part(i), adv.random_hash);
    adv.hashmap.insert(adv.hashmap.end(), h.begin(), h.end());
  }
  return new_incoming_resource(adv, 8, 1000, 1048643, ResourceWindowPolicy::Adaptive).value().resource;
}

void incoming_fuzz_invariants(const IncomingResource& res, std::uint64_t previous_height) {
  incoming_fuzz_check(res.parts.size() == INCOMING_FUZZ_PARTS && res.hashmap.size() == INCOMING_FUZZ_PARTS);
  std::uint64_t filled = 0;
  std::uint64_t received = 0;
  for (std::size_t i = 0; i < INCOMING_FUZZ_PARTS; ++i) {
    filled += res.hashmap[i].has_value();
    received += res.parts[i].has_value();
  }
  incoming_fuzz_check(filled == res.hashmap_height);
  incoming_fuzz_check(received == res.received_count);
  incoming_fuzz_check(res.consecutive_height >= previous_height && res.consecutive_height <= INCOMING_FUZZ_PARTS);
  incoming_fuzz_check(res.gap_count <= 7);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const IncomingResource fresh = incoming_fuzz_resource();
  static const Bytes token_key(64, 0x5A);
  IncomingResource res = fresh;
  std::uint64_t now = 1000;
  const ByteView input(data, size);
  for (std::size_t at = 0; at + 3 <= input.size();) {
    const std::uint8_t op = input[at] % 6;
    const std::size_t len =
        std::min<std::size_t>((std::size_t{input[at + 1]} << 8) | input[at + 2], input.size() - at - 3);
    const ByteView bytes = input.subspan(at + 3, len);
    at += 3 + len;
    const std::uint64_t height = res.consecutive_height;
    const std::uint64_t hashmap_height = res.hashmap_height;
    now += 1;
    switch (op) {
      case 0:
      case 1: {
        Bytes payload;
        if (op == 0) payload.assign(res.resource_hash.begin(), res.resource_hash.end());
        payload.insert(payload.end(), bytes.begin(), bytes.end());
        const bool waiting = res.waiting_for_hmu;
        auto got = apply_hashmap_update(res, now, payload);
        // A refused update leaves the resource as it was.
        if (!got) incoming_fuzz_check(res.hashmap_height == hashmap_height && res.waiting_for_hmu == waiting);
        if (got) incoming_fuzz_check(got->size() >= 33);
        break;
      }
      case 2:
        receive_resource_part(res, bytes, now);
        break;
      case 3:
        if (bytes.size() >= 2) {
          receive_resource_part(res, incoming_fuzz_part(((bytes[0] << 8) | bytes[1]) % INCOMING_FUZZ_PARTS), now);
        }
        break;
      case 4:
        now += (bytes.empty() ? 0 : bytes[0]) * 1000ull;
        check_incoming_timeout(res, now, 100, 10, 20);
        break;
      default:
        if (res.status == ResourceStatus::Assembling) {
          auto got = assemble_resource(res, token_key);
          incoming_fuzz_check(got.has_value() == resource_proof_data(res).has_value());
        }
        break;
    }
    incoming_fuzz_invariants(res, height);
  }
  return 0;
}
