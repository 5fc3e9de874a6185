#pragma once
// The TOML dialect of the configuration file: a table `varimesh` with the
// node settings and a table `interfaces` with one table per interface.

#include <expected>
#include <string>
#include <string_view>

#include "quonet_std/config/config.h"

namespace quonet_std::config {

// Reads a whole TOML document into a Config. Values must already have their
// field's type (no number is read from a string or the other way round) and
// keys that name no field are skipped at every level. The first error of the
// syntax or of the conversion ends the reading; the error is the complete
// message, each line ending in a line feed:
//
//   TOML parse error at line 2, column 12
//   2 | loglevel = 300
//     |            ^^^
//   invalid value: integer `300`, expected u8
//
// Columns count characters from 1. Values of passphrase and networkname are
// shown as *** in the message, in the excerpt as well as in the reason.
std::expected<Config, std::string> read_toml_config(std::string_view text);

}  // namespace quonet_std::config
