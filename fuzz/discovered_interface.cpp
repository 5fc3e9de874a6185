// Stored discovered-interface records are read back from the storage
// directory, where anything may have been written. Beyond memory errors this
// checks that whatever unpacks packs into bytes that unpack and pack again to
// the same bytes (compared as bytes, since a stored time may be NaN).

#include <cstddef>
#include <cstdint>

#include "quonet_core/discovery/records.h"

namespace {

void discovered_interface_fuzz_check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quonet_core::discovery;
  const auto record = unpack_discovered_interface(quonet_core::ByteView(data, size));
  if (!record) return 0;
  const quonet_core::Bytes packed = pack_discovered_interface(*record);
  const auto again = unpack_discovered_interface(packed);
  discovered_interface_fuzz_check(again.has_value());
  discovered_interface_fuzz_check(pack_discovered_interface(*again) == packed);
  static_cast<void>(discovered_interface_expired(*record, 1.8e9));
  return 0;
}
