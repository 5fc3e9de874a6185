#pragma once
// The pickle encoding of RPC values.
//
// Replies are written in protocol 3 with data opcodes only. Requests are read
// by a whitelist decoder: the data opcodes of protocols 2 to 5, and the few
// globals that Python itself writes for sets, frozen sets and protocol 2's
// bytes, each accepted only as the callable of a REDUCE with the argument
// shape Python gives it. Nothing is ever imported or called; every other
// opcode, global or argument shape fails with a text naming it.

#include <cstdint>
#include <expected>
#include <string>

#include "quonet_core/bytes.h"
#include "quonet_std/rpc/rpc_error.h"
#include "quonet_std/rpc/value.h"

namespace quonet_std::rpc {

// Limits of the decoder: nesting as for MessagePack (the top-level value is
// level 1), memo indices, and values built in all, where each memo read
// counts every value of what it copies.
inline constexpr std::uint32_t PICKLE_DEPTH_LIMIT = 1024;
inline constexpr std::uint32_t PICKLE_MEMO_LIMIT = 65536;
inline constexpr std::uint64_t PICKLE_VALUE_LIMIT = 131072;

// Appends PROTO 3, the value and STOP. Fails (PickleError) only for a string,
// byte string or integer too long for the opcodes' length fields.
std::expected<void, RpcError> pickle_encode_value(quonet_core::Bytes& out, const RpcValue& value);

// Reads one pickle stream from the start of `input`; bytes after its STOP are
// ignored. The error is the decoder's text, for example "unsupported global
// os.system" or "depth limit exceeded".
std::expected<RpcValue, std::string> pickle_decode_value(quonet_core::ByteView input);

}  // namespace quonet_std::rpc
