#pragma once
// The transport identity's file: its 64-byte private key form and nothing
// else. A file that cannot be read or holds no identity is reported and
// never replaced: only a file that does not exist counts as absent.

#include <expected>
#include <filesystem>
#include <optional>

#include "quonet_core/identity.h"
#include "quonet_core/random.h"
#include "quonet_std/atomic_file.h"
#include "quonet_std/runtime_error.h"

namespace quonet_std::storage {

inline constexpr const char* TRANSPORT_IDENTITY_FILE = "transport_identity";

// None when the file does not exist. Any other read failure is returned as
// it is; a wrong size or content that forms no identity is an invalid-data
// error whose text asks the operator to restore or move the file.
std::expected<std::optional<quonet_core::Identity>, IoError> read_identity_file(const std::filesystem::path& path);

// Replaces the file with the identity's private key form (synced, mode 0600).
std::expected<void, WriteFileError> write_identity_file(const std::filesystem::path& path,
                                                        const quonet_core::Identity& identity);

// The node builder's identity step: loads `transport_identity` from the
// storage directory, or generates an identity and places it there without
// replacing a file that another process placed meanwhile (whose identity is
// then loaded). Read failures end with "failed to load identity: {}", write
// failures with "failed to save identity: {}".
std::expected<quonet_core::Identity, RuntimeError> load_or_create_transport_identity(
    const std::filesystem::path& storage_dir, quonet_core::RandomSource& random);

// Writes an identity given to the builder explicitly; a failure only warns.
void persist_explicit_identity(const std::filesystem::path& storage_dir, const quonet_core::Identity& identity);

}  // namespace quonet_std::storage
