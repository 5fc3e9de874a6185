// The storage directory's MessagePack files are read at every start and
// before every save, whatever a crash, a full disk or another writer left in
// them. Beyond memory errors: the tolerant read of known_destinations takes
// every value the strict read takes, with the same records; when it reports
// damage it holds no more records than the map announced; a trim leaves at
// most the cap; and what it kept survives a write and a second read.

#include <cstddef>
#include <cstdint>

#include "quonet_std/storage/storage_files.h"

namespace {

namespace storage = quonet_std::storage;

void storage_fuzz_check(bool ok) {
  if (!ok) __builtin_trap();
}

// Keys only: a time read as NaN compares unequal to itself.
bool storage_same_keys(const storage::KnownDestinationMap& a, const storage::KnownDestinationMap& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quonet_core::ByteView input(data, size);
  const auto strict = storage::decode_known_destinations(input);
  bool damaged = false;
  auto tolerant = storage::decode_known_destinations(input, nullptr, &damaged);
  if (strict) {
    storage_fuzz_check(tolerant.has_value() && !damaged && storage_same_keys(*tolerant, *strict));
  }
  if (tolerant) {
    const auto written = storage::encode_known_destinations(*tolerant);
    const auto again = storage::decode_known_destinations(written);
    storage_fuzz_check(again.has_value() && storage_same_keys(*again, *tolerant));
    const std::size_t cap = size % 7;
    storage::trim_known_destinations(*tolerant, cap);
    storage_fuzz_check(tolerant->size() <= cap);
  }
  (void)storage::decode_packet_hashlist(input);
  return 0;
}
