// Part requests and resource proofs arrive from the receiving peer of a link.
// Beyond memory errors this checks that a refused request counts no part as
// sent, that an answer never exceeds the search window plus one hashmap
// update, and that only the one expected proof is accepted.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "quonet_core/random.h"
#include "quonet_core/resource/outgoing.h"

namespace {

void resource_part_request_fuzz_check(bool ok) {
  if (!ok) __builtin_trap();
}

// About 300 parts of 64 bytes: enough for requests to reach past the search
// window and ask for several hashmap segments.
const quonet_core::resource::OutgoingResource& resource_part_request_fixture() {
  using namespace quonet_core::resource;
  static const OutgoingResource fixture = [] {
    quonet_core::SeededRandom random(1);
    auto source = new_resource_source(random.bytes(20000), std::nullopt, false);
    std::array<std::uint8_t, 64> key{};
    key.fill(0x5A);
    auto built = new_outgoing_resource(*source, 1, {100, key, true}, random, 0);
    resource_part_request_fuzz_check(built.has_value());
    return std::move(*built);
  }();
  return fixture;
}

void resource_part_request_serve(quonet_core::ByteView request) {
  using namespace quonet_core::resource;
  OutgoingResource r = resource_part_request_fixture();
  std::array<std::uint8_t, 64> key{};
  key.fill(0x5A);
  quonet_core::SeededRandom random(2);
  auto packets = handle_part_request(r, request, {100, key, true}, random, 1);
  if (!packets) {
    resource_part_request_fuzz_check(parts_sent_count(r) == 0);
    return;
  }
  resource_part_request_fuzz_check(packets->size() <= RESOURCE_MAP_SEARCH_WINDOW + 1);
  resource_part_request_fuzz_check(r.receiver_min_height <= r.part_count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quonet_core::resource;
  const quonet_core::ByteView input(data, size);
  resource_part_request_serve(input);

  // The same bytes behind a header that names the right resource, so that
  // the map hash search is reached.
  const OutgoingResource& fixture = resource_part_request_fixture();
  const bool exhausted = size > 0 && data[0] == 0xFF;
  const std::size_t head = size == 0 ? 0 : (exhausted ? std::min<std::size_t>(size, 5) : 1);
  quonet_core::Bytes request(data, data + head);
  if (request.empty()) request.push_back(0);
  while (exhausted && request.size() < 5) request.push_back(0);
  request.insert(request.end(), fixture.resource_hash.begin(), fixture.resource_hash.end());
  request.insert(request.end(), data + head, data + size);
  resource_part_request_serve(request);

  OutgoingResource r = fixture;
  const bool accepted = validate_resource_proof(r, input).has_value();
  quonet_core::Bytes good(fixture.resource_hash.begin(), fixture.resource_hash.end());
  good.insert(good.end(), fixture.expected_proof.begin(), fixture.expected_proof.end());
  resource_part_request_fuzz_check(accepted == (input.size() == 64 && quonet_core::Bytes(data, data + size) == good));
  return 0;
}
