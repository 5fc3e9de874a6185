// Link-addressed frames through a whole node holding one link in each status:
// an outgoing request still unanswered (Pending), an incoming one proven but
// not yet confirmed (Handshake), an Active link of each role, one gone Stale
// and one marked Closed. Each was made by a real handshake with a second node.
//
// Input: the first byte is the set-up (bit 0: the destination proves every
// packet; bit 1: the request handler admits only a listed identity; bits 2-7
// modulo 3: how links to it take offered resources), the rest
// a run of frames, each a selector byte, a 2-byte big-endian length and its
// bytes. Selector bits 0-2 pick the link (modulo six); bit 3 seals the bytes
// under the link's key, the first byte as context and the rest as plaintext,
// so the fuzzer reaches what lies behind the decryption; otherwise the bytes
// are the frame itself with its destination rewritten to the link id and its
// destination type set to Link, any packet type and context kept (proofs,
// handshake answers, garbage). Bit 4 hands the frame to the peer node
// instead, which answers the node.
//
// Beyond memory errors this checks that every frame the node wants sent
// parses, that a drain leaves the transport's queues empty, and that the
// node's table of link ids and its link map stay in step.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "quonet_core/clock.h"
#include "quonet_core/destination.h"
#include "quonet_core/link/link.h"
#include "quonet_core/node/node.h"
#include "quonet_core/packet.h"
#include "quonet_core/random.h"

namespace {

using namespace quonet_core;
using namespace quonet_core::node;

constexpr InterfaceId LINKS_FUZZ_INTERFACE = 1;
constexpr std::size_t LINKS_FUZZ_MAX_FRAMES = 48;
constexpr std::size_t LINKS_FUZZ_LINKS = 6;

void links_fuzz_check(bool ok) {
  if (!ok) __builtin_trap();
}

const Identity& links_fuzz_identity(std::uint64_t seed) {
  static const Identity node_identity = [] {
    SeededRandom random(11);
    return generate_identity(random);
  }();
  static const Identity peer_identity = [] {
    SeededRandom random(12);
    return generate_identity(random);
  }();
  return seed == 1 ? node_identity : peer_identity;
}

std::vector<Bytes> links_fuzz_frames(const NodeCore& node, const NodeOutput& out) {
  links_fuzz_check(node.transport.pending_actions.empty());
  links_fuzz_check(!node.precomputed_delivery.has_value());
  std::vector<Bytes> frames;
  for (const auto& action : out.actions) {
    const Bytes& frame = std::visit([](const auto& a) -> const Bytes& { return a.data; }, action);
    links_fuzz_check(unpack_packet(frame).has_value());
    frames.push_back(frame);
  }
  return frames;
}

void links_fuzz_check_tables(const NodeCore& node) {
  for (const Hash16& id : node.transport.local_links) links_fuzz_check(node.links.contains(LinkId{id}));
}

struct LinksFuzzPair {
  ManualClock clock{1000, 1'800'000'000};
  SeededRandom node_random;
  SeededRandom peer_random;
  NodeCore node;
  NodeCore peer;
  Hash16 node_destination{};
  Hash16 peer_destination{};

  static transport::Transport make(const Clock& clock, std::uint64_t seed) {
    return transport::Transport(transport::TransportConfig{}, clock,
                                transport::new_embedded_storage(transport::StorageCaps::compact_caps()),
                                links_fuzz_identity(seed));
  }

  explicit LinksFuzzPair(std::uint8_t setup)
      : node_random(setup),
        peer_random(setup + 1000u),
        node(make(clock, 1), NodeSettings{}, node_random),
        peer(make(clock, 2), NodeSettings{}, peer_random) {
    node.transport.register_interface(LINKS_FUZZ_INTERFACE, "fuzz");
    peer.transport.register_interface(LINKS_FUZZ_INTERFACE, "fuzz");
    auto mine = create_destination(node.transport.identity, Direction::In, DestinationType::Single, "fuzz", {"links"});
    mine->proof_strategy = (setup & 1) ? PROVE_ALL : PROVE_NONE;
    mine->resource_strategy = static_cast<std::uint8_t>((setup >> 2) % 3);
    node_destination = mine->destination_hash;
    node.register_destination(std::move(*mine));
    node.register_request_handler(node_destination, "/x",
                                  (setup & 2) ? RequestPolicy::AllowList : RequestPolicy::AllowAll);
    auto theirs = create_destination(peer.transport.identity, Direction::In, DestinationType::Single, "fuzz", {"peer"});
    peer_destination = theirs->destination_hash;
    peer.register_destination(std::move(*theirs));
    peer.register_request_handler(peer_destination, "/y", RequestPolicy::AllowAll);
  }

  // Passes frames back and forth until both sides fall quiet.
  void exchange(std::vector<Bytes> to_node, std::vector<Bytes> to_peer) {
    for (int round = 0; round < 8 && (!to_node.empty() || !to_peer.empty()); ++round) {
      std::vector<Bytes> next_node, next_peer;
      for (const Bytes& f : to_node) {
        auto out = links_fuzz_frames(node, node.handle_packet(LINKS_FUZZ_INTERFACE, f, {}));
        next_peer.insert(next_peer.end(), out.begin(), out.end());
      }
      for (const Bytes& f : to_peer) {
        auto out = peer.handle_packet(LINKS_FUZZ_INTERFACE, f, {});
        for (const auto& action : out.actions) {
          next_node.push_back(std::visit([](const auto& a) { return a.data; }, action));
        }
      }
      to_node = std::move(next_node);
      to_peer = std::move(next_peer);
      clock.advance_ms(20);
    }
  }

  std::vector<Bytes> peer_frames(NodeOutput out) {
    std::vector<Bytes> frames;
    for (const auto& action : out.actions) frames.push_back(std::visit([](const auto& a) { return a.data; }, action));
    return frames;
  }

  LinkId from_peer(bool complete) {
    auto opened = peer.initiate_link(node_destination, node.transport.identity.ed25519_public_key()).value();
    auto request = peer_frames(std::move(opened.output));
    if (complete) {
      exchange(request, {});
    } else {
      for (const Bytes& f : request) links_fuzz_frames(node, node.handle_packet(LINKS_FUZZ_INTERFACE, f, {}));
    }
    return opened.link_id;
  }

  LinkId from_node(bool complete) {
    auto opened = node.initiate_link(peer_destination, peer.transport.identity.ed25519_public_key()).value();
    auto request = links_fuzz_frames(node, opened.output);
    if (complete) exchange({}, request);
    return opened.link_id;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  LinksFuzzPair pair(data[0]);
  const LinkId ids[LINKS_FUZZ_LINKS] = {
      pair.from_node(false),  // Pending
      pair.from_peer(false),  // Handshake
      pair.from_peer(true),   // Active, responder
      pair.from_node(true),   // Active, initiator
      pair.from_peer(true),   // made Stale below
      pair.from_node(true),   // marked Closed below
  };
  if (auto it = pair.node.links.find(ids[4]); it != pair.node.links.end()) it->second.status = LinkStatus::Stale;
  if (auto it = pair.node.links.find(ids[5]); it != pair.node.links.end()) it->second.status = LinkStatus::Closed;
  // The set-up itself must have reached every status.
  const LinkStatus expected[LINKS_FUZZ_LINKS] = {LinkStatus::Pending, LinkStatus::Handshake, LinkStatus::Active,
                                                 LinkStatus::Active,  LinkStatus::Stale,     LinkStatus::Closed};
  for (std::size_t i = 0; i < LINKS_FUZZ_LINKS; ++i) {
    auto it = pair.node.links.find(ids[i]);
    links_fuzz_check(it != pair.node.links.end() && it->second.status == expected[i]);
  }
  links_fuzz_check_tables(pair.node);

  std::size_t pos = 1;
  std::size_t frames = 0;
  while (pos + 3 <= size && frames < LINKS_FUZZ_MAX_FRAMES) {
    const std::uint8_t selector = data[pos];
    std::size_t length = (static_cast<std::size_t>(data[pos + 1]) << 8) | data[pos + 2];
    pos += 3;
    if (length > size - pos) length = size - pos;
    const ByteView bytes(data + pos, length);
    pos += length;
    ++frames;

    const LinkId& id = ids[(selector & 7) % LINKS_FUZZ_LINKS];
    Bytes frame;
    if ((selector & 0x08) != 0 && !bytes.empty()) {
      const link::Link* sealer = nullptr;
      if (auto it = pair.node.links.find(id); it != pair.node.links.end() && it->second.token_key) {
        sealer = &it->second;
      } else if (auto theirs = pair.peer.links.find(id); theirs != pair.peer.links.end() && theirs->second.token_key) {
        sealer = &theirs->second;
      }
      if (sealer == nullptr) continue;
      auto sealed = link::build_link_data_packet(*sealer, bytes.subspan(1), static_cast<PacketContext>(bytes[0]),
                                                 pair.peer_random);
      if (!sealed) continue;
      frame = std::move(*sealed);
    } else {
      frame.assign(bytes.begin(), bytes.end());
      if (frame.size() >= 19) {
        const bool header2 = (frame[0] & 0x40) != 0;
        const std::size_t at = header2 ? 18 : 2;
        if (frame.size() >= at + 17) {
          frame[0] = static_cast<std::uint8_t>((frame[0] & ~0x0C) | 0x0C);
          std::copy(id.bytes.begin(), id.bytes.end(), frame.begin() + static_cast<std::ptrdiff_t>(at));
        }
      }
    }

    if ((selector & 0x10) != 0) {
      pair.exchange({}, {frame});
    } else {
      ReceiveInfo info;
      info.frame_hash = packet_hash(frame);
      auto out = links_fuzz_frames(pair.node, pair.node.handle_packet(LINKS_FUZZ_INTERFACE, frame, std::move(info)));
      pair.exchange({}, out);
    }
    links_fuzz_check_tables(pair.node);
    pair.clock.advance_ms(50);
  }
  pair.clock.advance_ms(5000);
  links_fuzz_frames(pair.node, pair.node.handle_timeout());
  links_fuzz_check_tables(pair.node);
  return 0;
}
