// Received frames through a whole node: the transport's inbound front and
// then the node's drain (local delivery, fresh path responses, proofs,
// receipts). The input has the framing of the `inbound` target, so its seeds
// serve here too: the first byte picks the set-up, the rest is a run of
// frames, each a 2-byte big-endian length and its bytes.
//
// Set-up byte: bits 0-1 the receiving interface (plain, with an access code,
// a local client, the shared instance), bit 2 whether the frame hash is
// given, bit 3 a precomputed delivery for the single destination, bit 4
// ratchet enforcement there, bits 5-6 its proof strategy.
//
// Beyond memory errors this checks that the per-call inputs are cleared after
// every call, that every frame the node wants sent parses, and that a drain
// leaves both of the transport's queues empty.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quonet_core/clock.h"
#include "quonet_core/ifac.h"
#include "quonet_core/node/node.h"
#include "quonet_core/packet.h"
#include "quonet_core/random.h"

namespace {

using namespace quonet_core;
using namespace quonet_core::node;

constexpr InterfaceId NODE_FUZZ_INTERFACE = 1;
constexpr InterfaceId NODE_FUZZ_OTHER = 2;
constexpr std::size_t NODE_FUZZ_MAX_FRAMES = 64;
// The destinations and the link the seeds address.
constexpr std::uint8_t NODE_FUZZ_SINGLE = 0x42;
constexpr std::uint8_t NODE_FUZZ_LINK = 0x43;
constexpr std::uint8_t NODE_FUZZ_PLAIN = 0x44;
constexpr std::uint8_t NODE_FUZZ_GROUP = 0x45;

void node_fuzz_check(bool ok) {
  if (!ok) __builtin_trap();
}

Hash16 node_fuzz_filled(std::uint8_t v) {
  Hash16 h;
  h.fill(v);
  return h;
}

const Identity& node_fuzz_identity(std::uint64_t seed) {
  static const Identity transport_identity = [] {
    SeededRandom random(1);
    return generate_identity(random);
  }();
  static const Identity destination_identity = [] {
    SeededRandom random(2);
    return generate_identity(random);
  }();
  return seed == 1 ? transport_identity : destination_identity;
}

const IfacIdentity& node_fuzz_ifac() {
  static const IfacIdentity ifac =
      derive_ifac_identity(as_bytes(std::string_view("fuzz-net")), as_bytes(std::string_view("fuzz-pass")), 8).value();
  return ifac;
}

Destination node_fuzz_destination(std::uint8_t byte, DestinationType type) {
  Destination d;
  d.destination_hash = node_fuzz_filled(byte);
  d.destination_type = type;
  d.explicit_hash = true;
  if (type == DestinationType::Single) d.identity = node_fuzz_identity(2);
  if (type == DestinationType::Group) d.group_key = GroupKey{};
  return d;
}

void node_fuzz_check_output(const NodeCore& node, const NodeOutput& out) {
  node_fuzz_check(!node.precomputed_delivery.has_value());
  node_fuzz_check(node.transport.pending_actions.empty());
  for (const auto& action : out.actions) {
    const Bytes& frame = std::visit([](const auto& a) -> const Bytes& { return a.data; }, action);
    node_fuzz_check(unpack_packet(frame).has_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t setup = data[0];
  ManualClock clock(1000, 1'800'000'000);
  SeededRandom random(setup);
  NodeCore node(transport::Transport(transport::TransportConfig{}, clock,
                                     transport::new_embedded_storage(transport::StorageCaps::compact_caps()),
                                     node_fuzz_identity(1)),
                NodeSettings{}, random);
  node.transport.register_interface(NODE_FUZZ_INTERFACE, "fuzz");
  node.transport.register_interface(NODE_FUZZ_OTHER, "other");
  switch (setup & 3) {
    case 1:
      node.configure_interface(NODE_FUZZ_INTERFACE, node_fuzz_ifac());
      break;
    case 2:
      node.transport.set_local_client(NODE_FUZZ_INTERFACE, true);
      node.transport.set_local_client(NODE_FUZZ_OTHER, true);
      break;
    case 3:
      node.transport.shared_instance_interface = NODE_FUZZ_INTERFACE;
      break;
    default:
      break;
  }
  Destination single = node_fuzz_destination(NODE_FUZZ_SINGLE, DestinationType::Single);
  single.ratchets_enforced = (setup & 0x10) != 0;
  single.proof_strategy = static_cast<std::uint8_t>(PROVE_NONE + ((setup >> 5) & 3) % 3);
  node.register_destination(std::move(single));
  node.register_destination(node_fuzz_destination(NODE_FUZZ_PLAIN, DestinationType::Plain));
  node.register_destination(node_fuzz_destination(NODE_FUZZ_GROUP, DestinationType::Group));
  node.links.emplace(LinkId{node_fuzz_filled(NODE_FUZZ_LINK)}, link::Link{});
  node.transport.local_links.insert(node_fuzz_filled(NODE_FUZZ_LINK));
  node.create_probe_destination();

  std::size_t pos = 1;
  std::size_t frames = 0;
  while (pos < size && frames < NODE_FUZZ_MAX_FRAMES) {
    std::size_t length = data[pos];
    if (pos + 1 < size) length = (length << 8) | data[pos + 1];
    pos += 2;
    if (pos > size) pos = size;
    if (length > size - pos) length = size - pos;
    const ByteView frame(data + pos, length);
    pos += length;

    ReceiveInfo info;
    if (setup & 0x04) info.frame_hash = packet_hash(frame);
    if (setup & 0x08) {
      info.precomputed_delivery =
          PrecomputedDelivery{Bytes(frame.begin(), frame.end()), node_fuzz_filled(NODE_FUZZ_SINGLE), false};
    }
    node_fuzz_check_output(node, node.handle_packet(NODE_FUZZ_INTERFACE, frame, std::move(info)));
    ++frames;
    clock.advance_ms(50);
  }
  clock.advance_ms(1000);
  node_fuzz_check_output(node, node.handle_timeout());
  return 0;
}
