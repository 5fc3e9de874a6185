#pragma once
// Small helpers every link-packet handler of the node shares.

#include <optional>
#include <string>

#include "quonet_core/bytes.h"
#include "quonet_core/link/link.h"
#include "quonet_core/link_id.h"
#include "quonet_core/packet.h"

namespace quonet_core::node {

// The link id as log records show it.
inline std::string link_hex_id(const LinkId& id) { return link::fmt_hash_hex(id.bytes); }

// The link data contexts of the resource steps. Their handlers read the
// parsed packet only, never its bytes or its hash.
inline bool is_resource_step(PacketContext context) {
  switch (context) {
    case PacketContext::Resource:
    case PacketContext::ResourceAdv:
    case PacketContext::ResourceReq:
    case PacketContext::ResourceHmu:
    case PacketContext::ResourceIcl:
    case PacketContext::ResourceRcl:
    case PacketContext::CacheRequest:
      return true;
    default:
      return false;
  }
}

// Decrypts a link packet's payload under the link's key; none when it does
// not open.
inline std::optional<Bytes> open_link_payload(const link::Link& link, ByteView payload) {
  Bytes plain(payload.size());
  auto length = link::link_decrypt(link, payload, plain);
  if (!length) return std::nullopt;
  plain.resize(*length);
  return plain;
}

}  // namespace quonet_core::node
