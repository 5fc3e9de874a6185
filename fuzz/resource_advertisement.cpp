// Resource advertisements arrive from the peer of a link. Beyond memory
// errors this checks that whatever unpacks packs into a record that unpacks
// to the same thing, and that packing it again changes nothing.

#include <cstddef>
#include <cstdint>

#include "quonet_core/resource/advertisement.h"

namespace {

void resource_advertisement_fuzz_check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quonet_core::resource;
  auto adv = unpack_resource_advertisement(quonet_core::ByteView(data, size));
  if (!adv) return 0;
  const quonet_core::Bytes packed = pack_resource_advertisement(*adv);
  auto again = unpack_resource_advertisement(packed);
  resource_advertisement_fuzz_check(again.has_value() && *again == *adv);
  resource_advertisement_fuzz_check(pack_resource_advertisement(*again) == packed);
  return 0;
}
