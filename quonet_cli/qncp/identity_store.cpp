/*
 * Gives the caller an identity from a file, generating and storing one when none is there. A read
 * error ends the attempt before anything is written; only an absent identity leads on to creating
 * the directories, generating the key and placing the file. If another process places its file
 * first, that one is read back and returned, so both end up with the same identity.
 */
#include "quonet_cli/qncp/identity_store.h"

#include <fmt/format.h>

#include "quonet_std/atomic_file.h"
#include "quonet_std/storage/identity_file.h"

namespace quonet_cli::qncp {

namespace {

std::expected<std::optional<quonet_core::Identity>, std::string> read_identity(const std::filesystem::path& path) {
  auto read = quonet_std::storage::read_identity_file(path);
  if (read) return std::move(*read);
  // Content that is no identity is the file's fault; anything else is the
  // system's, with the path it concerns.
  if (read.error().code == 0) return std::unexpected(fmt::format("bad identity file: {}", read.error().message));
  return std::unexpected(fmt::format("cannot read identity file {}: {}", path.string(), read.error().message));
}

}  // namespace

std::expected<quonet_core::Identity, std::string> load_or_create_identity(const std::filesystem::path& path,
                                                                          quonet_core::RandomSource& random) {
  auto existing = read_identity(path);
  if (!existing) return std::unexpected(existing.error());
  // The outer layer tells whether reading worked, the inner one whether there was an identity; an
  // empty inner one leads on to creation.
  if (*existing) return std::move(**existing);

  // A bare file name such as "id" has no parent, so there is no directory to create.
  if (path.has_parent_path()) {
    if (auto made = quonet_std::create_private_directories(path.parent_path()); !made) {
      return std::unexpected(fmt::format("cannot create {}: {}", path.parent_path().string(), made.error().message));
    }
  }
  const quonet_core::Identity fresh = quonet_core::generate_identity(random);
  auto key = quonet_core::get_private_key(fresh);
  if (!key) return std::unexpected(fmt::format("identity error: {}", quonet_core::display_text(key.error())));
  auto placed = quonet_std::place_new_file(path, quonet_core::ByteView(key->data(), key->size()));
  if (placed) return fresh;
  if (placed.error().step == quonet_std::WriteStep::Rename && placed.error().error.already_exists()) {
    // Another run placed its identity first: both go on with that one.
    auto winner = read_identity(path);
    if (!winner) return std::unexpected(winner.error());
    // If the other file is gone again by now, control falls through to the write error below.
    if (*winner) return std::move(**winner);
  }
  return std::unexpected(fmt::format("cannot write identity file {}: {}", path.string(), placed.error().text()));
}

}  // namespace quonet_cli::qncp
