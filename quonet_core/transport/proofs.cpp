#include "quonet_core/transport/proofs.h"

namespace quonet_core::transport {

std::expected<void, TransportError> handle_proof_packet(Transport&, const Packet&, InterfaceId, const Hash32&) {
  return {};
}

}  // namespace quonet_core::transport
