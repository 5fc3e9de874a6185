/*
 * Chooses the decoder by the request's first byte and returns the encoding beside the value, so
 * that the caller can pass it to encode_rpc_reply and answer in kind.
 */
#include "quonet_std/rpc/codec.h"

#include "quonet_std/rpc/msgpack_value.h"
#include "quonet_std/rpc/pickle.h"

namespace quonet_std::rpc {

std::expected<std::pair<RpcValue, RpcEncoding>, RpcError> decode_rpc_value(quonet_core::ByteView request) {
  // 0x80 is also MessagePack's empty map, so a request that starts with one is read as pickle.
  if (!request.empty() && request[0] == 0x80) {
    auto value = pickle_decode_value(request);
    if (!value) return std::unexpected(RpcError::pickle_error("deserialize: " + value.error()));
    return std::pair{std::move(*value), RpcEncoding::Pickle};
  }
  auto value = decode_msgpack_value(request);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::pair{std::move(*value), RpcEncoding::Msgpack};
}

std::expected<quonet_core::Bytes, RpcError> encode_rpc_reply(const RpcValue& value, RpcEncoding encoding) {
  if (encoding == RpcEncoding::Msgpack) return encode_msgpack_value(value);
  quonet_core::Bytes out;
  // Only spares early regrowth; longer replies still grow the buffer.
  out.reserve(128);
  if (auto ok = pickle_encode_value(out, value); !ok) {
    return std::unexpected(RpcError::pickle_error("serialize: " + ok.error().text));
  }
  return out;
}

}  // namespace quonet_std::rpc
