/*
 * Fills all 32 bytes of a new hash key from the system random generator and returns it.
 */
#include "quonet_core/transport/keyed_hash.h"

#include <span>

#include "quonet_core/random.h"

namespace quonet_core::transport {

HashKey draw_hash_key() {
  HashKey key;
  system_random().fill(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(key.words.data()), sizeof key.words));
  return key;
}

}  // namespace quonet_core::transport
