#include "quonet_core/transport/tunnels.h"

namespace quonet_core::transport {

std::expected<std::optional<Hash32>, TransportError> synthesize_tunnel(Transport&, InterfaceId, const Hash16&) {
  return std::optional<Hash32>{};
}

void receive_tunnel_synthesis(Transport&, const Packet&, InterfaceId) {}

void associate_tunnel_path(Transport&, InterfaceId, const Hash16&, const PathEntry&, std::uint64_t) {}

void expire_tunnels(Transport&) {}

}  // namespace quonet_core::transport
