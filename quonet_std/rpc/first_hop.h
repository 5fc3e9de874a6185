#pragma once
// A client node's question to the daemon it is attached to: the first-hop
// timeout towards a destination. Never fails: every failure is one warning
// and no value, and the node prices the first hop itself.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "quonet_core/bytes.h"
#include "quonet_core/identity.h"
#include "quonet_std/rpc/authkey.h"
#include "quonet_std/rpc/rpc_error.h"

namespace quonet_std::rpc {

// The bitrate a relayed first hop is priced at when the daemon cannot say.
inline constexpr std::uint32_t FIRST_HOP_FALLBACK_BITRATE = 300;

// Derives the RPC key from the node's transport identity. The caller holds
// the core lock only inside this call, so no I/O happens under it.
using RpcKeySource = std::function<std::expected<RpcKey, quonet_core::IdentityError>()>;

// The timeout in milliseconds, or none (after a warning) when the daemon
// cannot be asked or its answer is no duration. Without an instance name the
// node is not attached: none, and no line.
asio::awaitable<std::optional<std::uint64_t>> query_first_hop_timeout(const RpcKeySource& key_source,
                                                                      std::optional<std::string> instance_name,
                                                                      quonet_core::Hash16 destination_hash);

// A JSON answer as milliseconds: a finite number not below zero (-0.0 is
// zero), times 1000 and truncated, saturating at the 64-bit maximum. Anything
// else gives the reason "answer {} is not a duration".
std::expected<std::uint64_t, std::string> first_hop_ms_from_answer(const nlohmann::json& answer);

// The text of a failed call as the client runtime shows it: "I/O error: {}"
// for I/O, else "configuration error: shared-instance RPC error: {}".
std::string rpc_failure_text(const RpcError& error);

}  // namespace quonet_std::rpc
