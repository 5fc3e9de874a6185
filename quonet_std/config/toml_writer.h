#pragma once
// The configuration written back as TOML under the readers' own key names:
// a table `varimesh` and a table `interfaces` with one table per interface
// section. Settings without a value are left out, so the text loads again
// into the same record.

#include <expected>
#include <string>

#include "quonet_std/config/config.h"

namespace quonet_std::config {

// The TOML text, or why a value has no TOML form (an unsigned integer beyond
// TOML's signed 64-bit range).
std::expected<std::string, std::string> write_toml_config(const Config& config);

}  // namespace quonet_std::config
