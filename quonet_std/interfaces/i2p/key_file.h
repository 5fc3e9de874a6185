#pragma once
// The private key of a connectable I2P endpoint, kept in the storage
// directory so that the endpoint has the same address after every restart.
// The file holds the key as the bridge returned it (I2P base64, no line
// feed) and belongs to the daemon's user alone.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quonet_std/atomic_file.h"

namespace quonet_std::interfaces::i2p {

// The stored key without surrounding white space; none when the file does
// not exist or holds only white space. Every other failure (no permission, a
// directory in its place, an I/O error) is an error: the caller must not take
// it for "no key" and create a new address over the old one.
std::expected<std::optional<std::string>, IoError> load_i2p_key(const std::filesystem::path& path);

// Stores a new key: the directory is created with mode 0700 where missing,
// the file is written whole with mode 0600 under a unique temporary name,
// synced and moved into place only when no key file exists yet, then the
// directory is synced. A stored key is never replaced. Failures are logged
// ("could not create I2P key directory {}: {}", "could not persist I2P key
// {}: {}") and returned with that text.
std::expected<void, std::string> persist_i2p_key(const std::filesystem::path& path, std::string_view key);

}  // namespace quonet_std::interfaces::i2p
