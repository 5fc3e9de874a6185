#pragma once
// The 32-byte key that both ends of the RPC prove they hold: the SHA-256 of
// the transport identity's 64-byte private key. The key is a secret: it has no
// text form, is never logged, and every copy is wiped when it goes away.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "quonet_core/identity.h"

namespace quonet_std::rpc {

inline constexpr std::size_t RPC_KEY_SIZE = 32;

class RpcKey {
 public:
  explicit RpcKey(const std::array<std::uint8_t, RPC_KEY_SIZE>& bytes) : bytes_(bytes) {}
  RpcKey(const RpcKey&) = default;
  RpcKey& operator=(const RpcKey&) = default;
  ~RpcKey();

  std::span<const std::uint8_t, RPC_KEY_SIZE> bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, RPC_KEY_SIZE> bytes_;
};

// The key of an identity, or the identity's NoPrivateKey for a public-only one.
std::expected<RpcKey, quonet_core::IdentityError> rpc_authkey_from_identity(const quonet_core::Identity& identity);

struct DerivedRpcKey {
  RpcKey key;
  std::filesystem::path path;  // the transport_identity file it was read from
};

// Reads the daemon's transport_identity for tools that have no node of their
// own. `storage_dir` is the storage directory resolved from a loaded
// configuration; without one, only the configuration directory's "storage" is
// tried. On failure: every candidate's note, joined by "; ".
std::expected<DerivedRpcKey, std::string> derive_rpc_authkey(const std::filesystem::path& config_dir,
                                                             const std::optional<std::filesystem::path>& storage_dir);

}  // namespace quonet_std::rpc
