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
    return std::unexpected(WriteFileError{
        WriteStep::WriteTemp, IoError::invalid_data(std::string(quonet_core::display_text(key.error())))});
  }
  return quonet_core::Bytes(key->begin(), key->end());
}

std::string identity_hex(const quonet_core::Identity& identity) { return quonet_core::to_hex(identity.hash()); }

}  // namespace

std::expected<std::optional<quonet_core::Identity>, IoError> read_identity_file(const std::filesystem::path& path) {
  auto data = read_file(path, KEY_FILE_LIMITS);
  if (!data) return std::unexpected(data.error());
  if (!*data) return std::optional<quonet_core::Identity>{};
  const quonet_core::Bytes& bytes = **data;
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

std::expected<quonet_core::Identity, RuntimeError> load_or_create_transport_identity(
    const std::filesystem::path& storage_dir, quonet_core::RandomSource& random) {
  const std::filesystem::path path = storage_dir / TRANSPORT_IDENTITY_FILE;
  auto load = [&path]() -> std::expected<std::optional<quonet_core::Identity>, RuntimeError> {
    auto read = read_identity_file(path);
    if (!read) return std::unexpected(RuntimeError::storage("failed to load identity: " + read.error().message));
    if (*read) messagef(IDENTITY_LOG, Level::Info, "Loaded transport identity: {}", identity_hex(**read));
    return std::move(*read);
  };

  auto existing = load();
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return std::move(**existing);

  quonet_core::Identity fresh = quonet_core::generate_identity(random);
  auto bytes = identity_file_bytes(fresh);
  auto placed = bytes ? place_new_file(path, *bytes) : std::unexpected(bytes.error());
  if (placed) {
    messagef(IDENTITY_LOG, Level::Info, "Generated new transport identity: {}", identity_hex(fresh));
    return fresh;
  }
  if (placed.error().step == WriteStep::Rename && placed.error().error.already_exists()) {
    // Another program started on the same empty directory and placed its
    // identity first: both run with that one.
    auto winner = load();
    if (!winner) return std::unexpected(winner.error());
    if (*winner) return std::move(**winner);
  }
  return std::unexpected(RuntimeError::storage("failed to save identity: " + placed.error().text()));
}

void persist_explicit_identity(const std::filesystem::path& storage_dir, const quonet_core::Identity& identity) {
  if (auto written = write_identity_file(storage_dir / TRANSPORT_IDENTITY_FILE, identity); !written) {
    messagef(IDENTITY_LOG, Level::Warn, "failed to persist explicit identity: {}", written.error().text());
  }
}

}  // namespace quonet_std::storage
