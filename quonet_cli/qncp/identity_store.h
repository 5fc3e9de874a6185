#pragma once
// The tool's own identity file: loaded when it exists, created (private
// from its first byte, never over a file placed meanwhile) only when it
// does not. A file that cannot be read or holds no identity is reported and
// left as it is.

#include <expected>
#include <filesystem>
#include <string>

#include "quonet_core/identity.h"
#include "quonet_core/random.h"

namespace quonet_cli::qncp {

std::expected<quonet_core::Identity, std::string> load_or_create_identity(
    const std::filesystem::path& path, quonet_core::RandomSource& random = quonet_core::system_random());

}  // namespace quonet_cli::qncp
