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

// Places the identity's private key form (synced, mode 0600) where no file
// exists: false when a file is there already, which stays as it is. A key
// file is never replaced by a generated or a given identity.
std::expected<bool, WriteFileError> place_identity_file(const std::filesystem::path& path,
                                                        const quonet_core::Identity& identity);

// Generates an identity and places it; none when a file is there already
// (another process placed one meanwhile), which the caller then loads.
std::expected<std::optional<quonet_core::Identity>, WriteFileError> create_identity_file(
    const std::filesystem::path& path, quonet_core::RandomSource& random);

struct LoadedIdentity {
  quonet_core::Identity identity;
  // Generated and placed now, rather than read.
  bool created = false;
};

// Loads the identity at `path`, or creates the file when it does not exist;
// a file that appears meanwhile is the one loaded. Read failures end with
// "failed to load identity: {}", write failures with "failed to save
// identity: {}".
std::expected<LoadedIdentity, RuntimeError> load_or_create_identity_file(const std::filesystem::path& path,
                                                                         quonet_core::RandomSource& random);

// The same for `transport_identity` in the storage directory, logged.
std::expected<quonet_core::Identity, RuntimeError> load_or_create_transport_identity(
    const std::filesystem::path& storage_dir, quonet_core::RandomSource& random);

}  // namespace quonet_std::storage
