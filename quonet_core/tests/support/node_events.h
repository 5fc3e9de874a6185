#pragma once
// Reading what simulated whole nodes reported and sent: the events of one
// kind, in order, and a frame as the packet it carries.

#include <optional>
#include <variant>
#include <vector>

#include "quonet_core/node/node_event.h"
#include "quonet_core/packet.h"

namespace quonet_test {

template <typename E>
std::vector<E> events_of(const std::vector<quonet_core::node::NodeEvent>& events) {
  std::vector<E> out;
  for (const auto& e : events) {
    if (const auto* x = std::get_if<E>(&e)) out.push_back(*x);
  }
  return out;
}

inline std::optional<quonet_core::Packet> parsed_packet(quonet_core::ByteView frame) {
  auto packet = quonet_core::unpack_packet(frame);
  if (!packet) return std::nullopt;
  return std::move(*packet);
}

}  // namespace quonet_test
