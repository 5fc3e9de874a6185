#pragma once
// The mutual challenge and response of the RPC socket. The challenger sends
// "#CHALLENGE#" and an authenticated part, the other side answers with an HMAC
// of that part under the RPC key, and the challenger sends its verdict. The
// daemon challenges first; a client answers first.

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include <asio/awaitable.hpp>

#include "quonet_std/rpc/authkey.h"
#include "quonet_std/rpc/frame.h"

namespace quonet_std::rpc {

inline constexpr std::string_view RPC_CHALLENGE_PREFIX = "#CHALLENGE#";
inline constexpr std::string_view RPC_DIGEST_TAG = "{sha256}";
inline constexpr std::string_view RPC_WELCOME = "#WELCOME#";
inline constexpr std::string_view RPC_FAILURE = "#FAILURE#";
inline constexpr std::size_t RPC_NONCE_SIZE = 40;

using RpcNonce = std::array<std::uint8_t, RPC_NONCE_SIZE>;

// "#CHALLENGE#", "{sha256}" and the nonce: the 59 bytes this system sends.
Bytes build_rpc_challenge(const RpcNonce& nonce);

// The answer to a received challenge frame: "{sha256}" and the HMAC-SHA256 of
// the authenticated part when that part starts with the tag, else the bare
// 16-byte HMAC-MD5 that older peers speak.
std::expected<Bytes, RpcError> rpc_challenge_answer(const RpcKey& key, ByteView challenge);

// Whether `answer` proves the key for the authenticated part of a challenge we
// sent. Constant time in the bytes compared.
bool rpc_answer_valid(const RpcKey& key, ByteView authenticated_part, ByteView answer);

// The challenging half: writes the challenge built from `nonce`, reads and
// checks the answer, writes the verdict.
asio::awaitable<std::expected<void, RpcError>> deliver_challenge(RpcSocket& socket, const RpcKey& key,
                                                                 const RpcNonce& nonce);

// The answering half: reads a challenge, writes the answer, reads the verdict.
asio::awaitable<std::expected<void, RpcError>> answer_challenge(RpcSocket& socket, const RpcKey& key);

}  // namespace quonet_std::rpc
