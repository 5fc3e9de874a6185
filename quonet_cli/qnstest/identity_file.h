#pragma once
// Reading an identity file as qnstest's commands do: whole, up to one byte
// more than an identity holds, so a file that is too long is told apart
// without reading a large one.

#include <expected>
#include <string>

#include "quonet_cli/command_error.h"
#include "quonet_core/bytes.h"

namespace quonet_cli::qnstest {

std::expected<quonet_core::Bytes, CommandError> read_identity_bytes(const std::string& path);

}  // namespace quonet_cli::qnstest
