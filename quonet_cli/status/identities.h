#pragma once
// The identities the daemon has learned from announces (qnstatus -N), each
// with the destinations derived from it for the applications a user most
// often wants to reach, so that a remote board can be probed without
// computing its probe destination by hand.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "quonet_core/bytes.h"

namespace quonet_cli::status {

// `reply` is the identities reply; `now` the wall-clock time in seconds.
std::string render_identities(const nlohmann::json& reply, double now);

// The destination hash of a full name ("app.aspect") for an identity hash.
quonet_core::Hash16 derived_destination_hash(std::string_view full_name, const quonet_core::Hash16& identity_hash);

}  // namespace quonet_cli::status
