#pragma once
// The generic hashes of the system: SHA-256 and its 16-byte truncation.

#include <memory>

#include "quonet_core/bytes.h"

namespace quonet_core {

// SHA-256 of a byte string.
Hash32 full_hash(ByteView data);

// The first 16 bytes of the SHA-256: destination hashes, identity hashes,
// link ids and transport ids.
Hash16 truncated_hash(ByteView data);

// SHA-256 over several pieces, as if they were one string.
Hash32 full_hash(std::initializer_list<ByteView> pieces);

// SHA-256 of one long prefix followed by any of several short suffixes,
// with the prefix read once: a resource's hash and its proof both cover the
// whole payload and differ only in the 32 bytes after it.
class Sha256OfPrefix {
 public:
  explicit Sha256OfPrefix(ByteView prefix = {});
  ~Sha256OfPrefix();
  Sha256OfPrefix(Sha256OfPrefix&&) noexcept;
  Sha256OfPrefix& operator=(Sha256OfPrefix&&) noexcept;
  Sha256OfPrefix(const Sha256OfPrefix&) = delete;
  Sha256OfPrefix& operator=(const Sha256OfPrefix&) = delete;

  // Extends the prefix: one that arrives in pieces is hashed as it comes.
  void update(ByteView more);

  // SHA-256 of the prefix followed by `suffix`.
  Hash32 with_suffix(ByteView suffix) const;

 private:
  struct Context;
  std::unique_ptr<Context> state_;
};

// SHA-512 of a byte string.
std::array<std::uint8_t, 64> sha512(ByteView data);

}  // namespace quonet_core
