#include "quonet_core/transport/link_request.h"

namespace quonet_core::transport {

std::expected<void, TransportError> handle_link_request(Transport&, const Packet&, InterfaceId, ByteView,
                                                        const Hash32&) {
  return {};
}

}  // namespace quonet_core::transport
