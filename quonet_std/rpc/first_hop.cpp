/*
 * Turns one RPC exchange into either a number of milliseconds or a logged reason. The coroutine
 * gets a key, sends a two-entry dictionary, and passes the reply through JSON into the same number
 * check that the header exposes. A step that fails leaves its text in `reason` and falls through
 * to the shared warning at the end, while success returns early from inside the branch.
 */
#include "quonet_std/rpc/first_hop.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quonet_core/log.h"
#include "quonet_std/rpc/client.h"
#include "quonet_std/rpc/server.h"
#include "quonet_std/rpc/socket_address.h"
#include "quonet_std/rpc/value_json.h"

namespace quonet_std::rpc {

namespace log = quonet_core::log;

// Whole and fractional JSON numbers both pass through double, so 2 gives 2000 and 1.2345 gives
// 1234. A numeric string is refused, and the reason quotes the answer as JSON.
std::expected<std::uint64_t, std::string> first_hop_ms_from_answer(const nlohmann::json& answer) {
  if (answer.is_number()) {
    const double seconds = answer.get<double>();
    if (std::isfinite(seconds) && seconds >= 0.0) {
      const double ms = seconds * 1000.0;
      // 2^64 is exactly representable; anything from there on saturates.
      constexpr double limit = 18446744073709551616.0;
      // This test must stay ahead of the cast, because converting a double beyond the target's
      // range is undefined behaviour.
      if (ms >= limit) return std::numeric_limits<std::uint64_t>::max();
      return static_cast<std::uint64_t>(ms);
    }
  }
  return std::unexpected(fmt::format("answer {} is not a duration", answer.dump()));
}

std::string rpc_failure_text(const RpcError& error) {
  if (error.kind == RpcError::Kind::Io) return error.display();
  return "configuration error: shared-instance RPC error: " + error.display();
}

asio::awaitable<std::optional<std::uint64_t>> query_first_hop_timeout(const RpcKeySource& key_source,
                                                                      std::optional<std::string> instance_name,
                                                                      quonet_core::Hash16 destination_hash) {
  // Leaving before `key_source` runs means an unattached node derives no key and logs nothing.
  if (!instance_name) co_return std::nullopt;
  const std::string dest = quonet_core::to_hex(destination_hash);

  std::string reason;
  auto key = key_source();
  if (!key) {
    reason = fmt::format("no RPC authkey: {}", quonet_core::display_text(key.error()));
  } else {
    RpcValue request = make_dict_value({
        {make_string_value("get"), make_string_value("first_hop_timeout")},
        {make_string_value("destination_hash"), make_bytes_value(destination_hash)},
    });
    std::string socket_name = rpc_socket_name(*instance_name);
    auto reply = co_await rpc_call(std::move(socket_name), *key, std::move(request));
    if (!reply) {
      reason = rpc_failure_text(reply.error());
    } else {
      // A reply that arrives can still carry something other than a duration; its text then joins
      // the same fallback warning as a failed call.
      auto ms = first_hop_ms_from_answer(value_to_json(*reply));
      if (ms) {
        log::event(RPC_LOG_TARGET, log::Level::Debug, "FIRST_HOP_TIMEOUT",
                   {{"dest", dest}, {"source", "shared_instance"}, {"first_hop_ms", std::to_string(*ms)}});
        co_return *ms;
      }
      reason = ms.error();
    }
  }
  log::event(RPC_LOG_TARGET, log::Level::Warn, "FIRST_HOP_TIMEOUT",
             {{"dest", dest},
              {"source", "fallback"},
              {"reason", fmt::format("\"first_hop_timeout RPC to shared instance '{}' failed: {}\" (the first hop is "
                                     "priced locally, a relayed path at {} bit/s)",
                                     *instance_name, reason, FIRST_HOP_FALLBACK_BITRATE)}});
  co_return std::nullopt;
}

}  // namespace quonet_std::rpc
