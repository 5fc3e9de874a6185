// MessagePack requests arrive from any local process that passed the RPC
// handshake, and replies from the daemon. Beyond memory errors this checks
// that the reader's values write back in a form it reads the same, that
// every value the conversion accepts writes again in MessagePack and in
// pickle and reads back equal, and that the JSON view never fails.

#include <cstddef>
#include <cstdint>

#include "quonet_core/bytes.h"
#include "quonet_std/rpc/msgpack_value.h"
#include "quonet_std/rpc/pickle.h"
#include "quonet_std/rpc/value_json.h"

namespace {

namespace rpc = quonet_std::rpc;

void rpc_msgpack_fuzz_check(bool ok) {
  if (!ok) __builtin_trap();
}

// The request ceiling: within it a value has fewer values and content bytes
// than the pickle decoder's caps, so the pickle round trip must hold.
constexpr std::size_t rpc_msgpack_fuzz_request_ceiling = 65536;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quonet_core::ByteView input(data, size);
  if (auto raw = rpc::read_msgpack_value(input)) {
    quonet_core::Bytes written;
    rpc_msgpack_fuzz_check(rpc::write_msgpack_value(written, *raw).has_value());
    auto reread = rpc::read_msgpack_value(written);
    rpc_msgpack_fuzz_check(reread.has_value());
    quonet_core::Bytes rewritten;
    rpc_msgpack_fuzz_check(rpc::write_msgpack_value(rewritten, *reread).has_value() && rewritten == written);
  }

  auto value = rpc::decode_msgpack_value(input);
  if (!value) return 0;
  (void)rpc::value_to_json(*value);

  auto packed = rpc::encode_msgpack_value(*value);
  rpc_msgpack_fuzz_check(packed.has_value());
  auto unpacked = rpc::decode_msgpack_value(*packed);
  rpc_msgpack_fuzz_check(unpacked.has_value() && *unpacked == *value);

  if (size <= rpc_msgpack_fuzz_request_ceiling) {
    quonet_core::Bytes pickled;
    rpc_msgpack_fuzz_check(rpc::pickle_encode_value(pickled, *value).has_value());
    auto unpickled = rpc::pickle_decode_value(pickled);
    rpc_msgpack_fuzz_check(unpickled.has_value() && *unpickled == *value);
  }
  return 0;
}
