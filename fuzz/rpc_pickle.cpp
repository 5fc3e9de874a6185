// Pickle requests arrive from any local process that passed the RPC
// handshake. Beyond memory errors this checks that whatever the decoder takes
// it writes again, in pickle always and in MessagePack where that can carry
// it, and reads back as the same value; the JSON view never fails.

#include <cstddef>
#include <cstdint>

#include "quonet_core/bytes.h"
#include "quonet_std/rpc/msgpack_value.h"
#include "quonet_std/rpc/pickle.h"
#include "quonet_std/rpc/value_json.h"

namespace {

namespace rpc = quonet_std::rpc;

void rpc_pickle_fuzz_check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quonet_core::ByteView input(data, size);
  auto value = rpc::pickle_decode_value(input);
  if (!value) return 0;

  quonet_core::Bytes pickled;
  rpc_pickle_fuzz_check(rpc::pickle_encode_value(pickled, *value).has_value());
  auto again = rpc::pickle_decode_value(pickled);
  rpc_pickle_fuzz_check(again.has_value() && *again == *value);

  const auto json = rpc::value_to_json(*value).dump();
  if (auto packed = rpc::encode_msgpack_value(*value)) {
    // Tuples come back as lists, so compare through the JSON view, and the
    // second writing must be the first byte for byte.
    auto unpacked = rpc::decode_msgpack_value(*packed);
    rpc_pickle_fuzz_check(unpacked.has_value() && rpc::value_to_json(*unpacked).dump() == json);
    auto repacked = rpc::encode_msgpack_value(*unpacked);
    rpc_pickle_fuzz_check(repacked.has_value() && *repacked == *packed);
  }
  return 0;
}
