#pragma once
// Small helpers every link-packet handler of the node shares.

#include <optional>
#include <string>

#include "quonet_core/bytes.h"
#include "quonet_core/link/link.h"
#include "quonet_core/link_id.h"

namespace quonet_core::node {

// The link id as log records show it.
inline std::string link_hex_id(const LinkId& id) { return link::fmt_hash_hex(id.bytes); }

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
