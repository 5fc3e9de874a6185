#include "quonet_std/rpc/authkey.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "quonet_core/hash.h"
#include "quonet_std/atomic_file.h"

namespace quonet_std::rpc {

RpcKey::~RpcKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

std::expected<RpcKey, quonet_core::IdentityError> rpc_authkey_from_identity(const quonet_core::Identity& identity) {
  auto private_key = quonet_core::get_private_key(identity);
  if (!private_key) return std::unexpected(private_key.error());
  RpcKey key(quonet_core::full_hash(*private_key));
  OPENSSL_cleanse(private_key->data(), private_key->size());
  return key;
}

namespace {

// Whole file, or the error text. The identity file is small; a larger one
// (up to the key-file bound) is still read whole so its size can be reported.
std::expected<std::vector<std::uint8_t>, std::string> authkey_read_file(const std::filesystem::path& path) {
  // The system's own text for a system error, as the callers print it; the
  // size and type refusals keep their sentences.
  auto data = read_file(path, KEY_FILE_LIMITS);
  if (!data) {
    if (data.error().code != 0) return std::unexpected(std::string(std::strerror(data.error().code)));
    return std::unexpected(data.error().message);
  }
  if (!*data) return std::unexpected(std::string(std::strerror(ENOENT)));
  return std::move(**data);
}

// Component by component: a trailing slash or an inner "." makes no other path.
bool authkey_same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto parts = [](const std::filesystem::path& p) {
    std::vector<std::filesystem::path> out;
    for (const auto& part : p) {
      if (!part.empty() && part != ".") out.push_back(part);
    }
    return out;
  };
  return parts(a) == parts(b);
}

}  // namespace

std::expected<DerivedRpcKey, std::string> derive_rpc_authkey(const std::filesystem::path& config_dir,
                                                             const std::optional<std::filesystem::path>& storage_dir) {
  const std::filesystem::path fallback = config_dir / "storage" / "transport_identity";
  std::vector<std::filesystem::path> candidates;
  candidates.push_back(storage_dir ? *storage_dir / "transport_identity" : fallback);
  if (!authkey_same_path(candidates.front(), fallback)) candidates.push_back(fallback);

  std::string notes;
  for (const auto& path : candidates) {
    auto bytes = authkey_read_file(path);
    std::string note;
    if (!bytes) {
      note = fmt::format("{}: {}", path.string(), bytes.error());
    } else if (bytes->size() != quonet_core::IDENTITY_KEY_SIZE) {
      note = fmt::format("{}: unexpected size {} (expected 64)", path.string(), bytes->size());
    } else {
      RpcKey key(quonet_core::full_hash(*bytes));
      OPENSSL_cleanse(bytes->data(), bytes->size());
      return DerivedRpcKey{key, path};
    }
    if (bytes) OPENSSL_cleanse(bytes->data(), bytes->size());
    if (!notes.empty()) notes += "; ";
    notes += note;
  }
  return std::unexpected(notes);
}

}  // namespace quonet_std::rpc
