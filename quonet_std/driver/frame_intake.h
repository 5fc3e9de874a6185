#pragma once
// What the event loop works out about a received frame before it takes the
// core lock: the frame's hash, an announce's signature check, and the
// decryption of a data packet for a local destination, with the keys of
// those destinations cached between frames.

#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>

#include "quonet_core/bytes.h"
#include "quonet_core/destination.h"
#include "quonet_core/node/node.h"
#include "quonet_std/driver/node_types.h"

namespace quonet_std::driver {

using quonet_core::Bytes;
using quonet_core::Hash16;

class FrameIntake {
 public:
  explicit FrameIntake(SharedCore& core) : core_(core) {}

  // The receive info the core would otherwise work out under its lock;
  // `ifac`: the interface takes access codes, so the frame is still masked.
  quonet_core::node::ReceiveInfo precompute(const Bytes& frame, bool ifac);

 private:
  // A copy of a local destination's keys. The identity's key objects are
  // shared with the destination; the ratchet private keys are raw bytes and
  // are wiped when the context leaves the cache.
  struct DecryptionContext {
    quonet_core::DestinationSnapshot snapshot;
    explicit DecryptionContext(quonet_core::DestinationSnapshot s) : snapshot(std::move(s)) {}
    ~DecryptionContext();
    DecryptionContext(const DecryptionContext&) = delete;
    DecryptionContext& operator=(const DecryptionContext&) = delete;
  };

  struct HashKeyHasher {
    std::size_t operator()(const Hash16& h) const noexcept {
      std::size_t v = 0;
      std::memcpy(&v, h.data(), sizeof v);
      return v;
    }
  };

  std::optional<quonet_core::node::PrecomputedDelivery> predecrypt(const quonet_core::Packet& packet,
                                                                   std::optional<Hash16>& evict);

  SharedCore& core_;
  std::unordered_map<Hash16, std::shared_ptr<DecryptionContext>, HashKeyHasher> decryption_cache_;
};

}  // namespace quonet_std::driver
