// Asking the daemon that owns the radio: kept apart from the pricing so that
// the pricing needs no RPC client.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quonet_cli/daemon_rpc.h"
#include "quonet_cli/selftest/link_profile.h"
#include "quonet_std/rpc/value_json.h"

namespace quonet_cli::selftest {

// Gives either a profile or the reason there is none, never an error that stops the caller. Each
// step needs the one before: find the daemon, query its interface statistics, derive the profile
// from the reply.
LinkSizing size_link(const std::optional<std::filesystem::path>& config_dir) {
  if (!config_dir) return LinkSizing{std::nullopt, "no -c/--config given, so the daemon that owns the radio was not asked"};
  auto located = locate_daemon(config_dir, std::nullopt);
  if (!located) {
    return LinkSizing{std::nullopt, fmt::format("cannot reach the daemon's shared instance under {}: {}",
                                                config_dir->string(), located.error())};
  }
  // The instance name and key both come from the daemon just located.
  auto reply = query_daemon(located->instance_name, "interface_stats", located->key);
  if (!reply) {
    return LinkSizing{std::nullopt, fmt::format("interface_stats query to instance `{}` failed: {}",
                                                located->instance_name, reply.error().text())};
  }
  // A reply can arrive and still yield no profile, hence the separate wording.
  auto profile = derive_link_profile(quonet_std::rpc::value_to_json(*reply));
  if (!profile) {
    return LinkSizing{std::nullopt,
                      fmt::format("instance `{}` answered, but {}", located->instance_name, profile.error())};
  }
  // With a profile present the reason stays empty.
  return LinkSizing{std::move(*profile), {}};
}

}  // namespace quonet_cli::selftest
