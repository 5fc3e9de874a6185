/*
 * Keeps an identity on disk as its bare private key bytes and brings it back at startup. Loading
 * comes first: an identity is generated only after a read has found no file, so a damaged or
 * unreadable file stops the start instead of being replaced. A new key is placed only where no
 * file exists, and whoever loses that race reads the other's file. Results nest an optional inside
 * an expected, which keeps "no file" apart from "failed".
 */
#include "quonet_std/storage/identity_file.h"

#include <fmt/format.h>

#include <string_view>

#include "quonet_core/log.h"

namespace quonet_std::storage {

namespace {

constexpr std::string_view IDENTITY_LOG = "quonet_std::storage::identity_file";

using quonet_core::log::Level;
using quonet_core::log::messagef;

std::expected<quonet_core::Bytes, WriteFileError> identity_file_bytes(const quonet_core::Identity& identity) {
  auto key = quonet_core::get_private_key(identity);
  if (!key) {
    // No file has been touched yet; the failure takes the WriteTemp step to fit the callers' error
    // type. It must not be Rename, which place_identity_file checks when it looks for an existing
    // file.
    return std::unexpected(WriteFileError{
        WriteStep::WriteTemp, IoError::invalid_data(std::string(quonet_core::display_text(key.error())))});
  }
  return quonet_core::Bytes(key->begin(), key->end());
}

}  // namespace

std::expected<std::optional<quonet_core::Identity>, IoError> read_identity_file(const std::filesystem::path& path) {
  auto data = read_file(path, KEY_FILE_LIMITS);
  if (!data) return std::unexpected(data.error());
  // The empty inner optional means that there is no file. It is the one outcome that lets
  // load_or_create_identity_file go on to generate a key.
  if (!*data) return std::optional<quonet_core::Identity>{};
  const quonet_core::Bytes& bytes = **data;
  // An empty or truncated file ends here as an error and does not count as absent, so a key cut
  // short is never overwritten by a new one.
  if (bytes.size() != quonet_core::IDENTITY_KEY_SIZE) {
    return std::unexpected(IoError::invalid_data(fmt::format(
        "{} has wrong size: {} (expected {}); refusing to replace it, restore a backup or move the file aside",
        path.string(), bytes.size(), quonet_core::IDENTITY_KEY_SIZE)));
  }
  auto identity = quonet_core::identity_from_private_key(bytes);
  if (!identity) {
    return std::unexpected(IoError::invalid_data(
        fmt::format("{} holds {} bytes that are not a valid identity ({}); refusing to replace it, restore a "
                    "backup or move the file aside",
                    path.string(), bytes.size(), quonet_core::debug_text(identity.error()))));
  }
  return std::optional<quonet_core::Identity>(std::move(*identity));
}

std::expected<void, WriteFileError> write_identity_file(const std::filesystem::path& path,
                                                        const quonet_core::Identity& identity) {
  auto bytes = identity_file_bytes(identity);
  if (!bytes) return std::unexpected(bytes.error());
  return write_file_atomic(path, *bytes);
}

std::expected<bool, WriteFileError> place_identity_file(const std::filesystem::path& path,
                                                        const quonet_core::Identity& identity) {
  auto bytes = identity_file_bytes(identity);
  if (!bytes) return std::unexpected(bytes.error());
  auto placed = place_new_file(path, *bytes);
  if (placed) return true;
  // Only an already-exists error from the step that puts the file in place means that another file
  // holds the path. The same error from an earlier step is still a failure.
  if (placed.error().step == WriteStep::Rename && placed.error().error.already_exists()) return false;
  return std::unexpected(placed.error());
}

std::expected<std::optional<quonet_core::Identity>, WriteFileError> create_identity_file(
    const std::filesystem::path& path, quonet_core::RandomSource& random) {
  // The identity is generated before it is known whether the path is free. If placing it fails or
  // finds a file, it is dropped without being handed out, so no caller runs with a key that is not
  // on disk.
  quonet_core::Identity fresh = quonet_core::generate_identity(random);
  auto placed = place_identity_file(path, fresh);
  if (!placed) return std::unexpected(placed.error());
  if (!*placed) return std::optional<quonet_core::Identity>{};
  return std::optional<quonet_core::Identity>(std::move(fresh));
}

std::expected<LoadedIdentity, RuntimeError> load_or_create_identity_file(const std::filesystem::path& path,
                                                                         quonet_core::RandomSource& random) {
  auto load = [&path]() -> std::expected<std::optional<quonet_core::Identity>, RuntimeError> {
    auto read = read_identity_file(path);
    if (!read) return std::unexpected(RuntimeError::storage("failed to load identity: " + read.error().message));
    return std::move(*read);
  };

  auto existing = load();
  // Stopping here keeps an unreadable or invalid file from ever reaching the creation below.
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return LoadedIdentity{std::move(**existing), false};

  auto created = create_identity_file(path, random);
  if (!created) return std::unexpected(RuntimeError::storage("failed to save identity: " + created.error().text()));
  if (*created) return LoadedIdentity{std::move(**created), true};
  // Another program started on the same empty directory and placed its
  // identity first: both run with that one.
  auto winner = load();
  if (!winner) return std::unexpected(winner.error());
  if (*winner) return LoadedIdentity{std::move(**winner), false};
  // Creation found a file, yet the second read found none. This ends in an error instead of
  // another round, so the function makes at most two reads and one creation.
  return std::unexpected(RuntimeError::storage("failed to save identity: " + path.string() + " vanished"));
}

std::expected<quonet_core::Identity, RuntimeError> load_or_create_transport_identity(
    const std::filesystem::path& storage_dir, quonet_core::RandomSource& random) {
  auto loaded = load_or_create_identity_file(storage_dir / TRANSPORT_IDENTITY_FILE, random);
  if (!loaded) return std::unexpected(loaded.error());
  // Taken before the identity is moved out below. The log gets the hash, not the private key.
  const std::string hex = quonet_core::to_hex(loaded->identity.hash());
  if (loaded->created) {
    messagef(IDENTITY_LOG, Level::Info, "Generated new transport identity: {}", hex);
  } else {
    messagef(IDENTITY_LOG, Level::Info, "Loaded transport identity: {}", hex);
  }
  // The explicit move is needed because a member of a local object is not moved implicitly on
  // return.
  return std::move(loaded->identity);
}

}  // namespace quonet_std::storage
