#pragma once
// Three nodes in a row, A - B - C, for the tests of traffic that crosses a
// routing node: B routes for others, C owns a destination and announces it,
// and every node hands the frames it receives to its transport's inbound
// front, as the node layer does.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quonet_core/announce.h"
#include "quonet_core/destination.h"
#include "quonet_core/identity.h"
#include "quonet_core/packet.h"
#include "quonet_core/random.h"
#include "quonet_core/transport/inbound.h"
#include "sim/simulator.h"

namespace quonet_test {

inline constexpr std::uint64_t RELAY_NET_EMISSION = 1'800'000'000;

struct RelayNet {
  quonet_sim::Simulation sim;
  quonet_sim::SimNode& a;
  quonet_sim::SimNode& b;
  quonet_sim::SimNode& c;
  quonet_core::InterfaceId a_b = 0, b_a = 0, b_c = 0, c_b = 0;
  quonet_core::SeededRandom random{77};
  quonet_core::Identity c_identity;
  quonet_core::Destination c_destination;
  // Every error an inbound call returned, as text.
  std::vector<std::string> errors;

  static quonet_core::transport::TransportConfig routing() {
    quonet_core::transport::TransportConfig config;
    config.enable_transport = true;
    return config;
  }

  explicit RelayNet(quonet_core::transport::TransportConfig b_config = routing(), std::uint64_t seed = 5,
                    quonet_core::transport::StorageCaps b_caps = quonet_core::transport::StorageCaps::compact_caps())
      : sim(seed, 100'000),
        a(sim.add_node("A")),
        b(sim.add_node("B", b_config, b_caps)),
        c(sim.add_node("C")),
        c_identity(quonet_core::generate_identity(random)),
        c_destination(quonet_core::create_destination(c_identity, quonet_core::Direction::In,
                                                      quonet_core::DestinationType::Single, "quonet", {"relay", "test"})
                          .value()) {
    std::tie(a_b, b_a) = sim.link(a, b);
    std::tie(b_c, c_b) = sim.link(b, c);
    for (quonet_sim::SimNode* node : {&a, &b, &c}) {
      node->on_frame = [this](quonet_sim::SimNode& n, quonet_core::InterfaceId interface,
                              const quonet_core::Bytes& frame) {
        auto result = quonet_core::transport::inbound(n.transport, interface, frame);
        if (!result) errors.push_back(n.name + ": " + display_text(result.error()));
      };
    }
    c.transport.local_destinations.insert(d());
  }

  const quonet_core::Hash16& d() const { return c_destination.destination_hash; }

  // Hands a frame to `from`'s transport for `out` and lets it arrive.
  void send(quonet_sim::SimNode& from, quonet_core::InterfaceId out, const quonet_core::Bytes& frame) {
    ASSERT_TRUE(from.transport.send_on_interface(out, frame, std::nullopt, std::nullopt));
    from.flush();
    sim.run_for(10);
  }
  void send(quonet_sim::SimNode& from, quonet_core::InterfaceId out, const quonet_core::Packet& packet) {
    send(from, out, quonet_core::pack_packet(packet).value());
  }

  // C announces its destination to B; B learns a 1-hop path and caches the
  // announce (with C's signing key).
  void announce_c() {
    auto announce =
        quonet_core::build_announce(c_destination, std::nullopt, c.random, sim.clock.now_ms(), RELAY_NET_EMISSION);
    ASSERT_TRUE(announce.has_value());
    send(c, c_b, *announce);
    ASSERT_NE(b.transport.storage.get_path(d()), nullptr) << "B did not learn C's destination";
  }

  // A's path to C's destination, through B.
  void give_a_path() {
    quonet_core::transport::PathEntry path;
    path.expires = sim.clock.now_ms() + 10'000'000;
    path.interface = a_b;
    path.next_hop = b.transport.transport_id;
    path.hops = 2;
    a.transport.storage.insert_path(d(), path);
  }

  // A sends `bytes` the way the node sends a packet to a destination.
  void send_to_d(const quonet_core::Bytes& bytes) {
    ASSERT_TRUE(a.transport.send_to_destination(d(), bytes));
    a.flush();
    sim.run_for(10);
  }

  template <typename E>
  static std::vector<E> events_of(const quonet_sim::SimNode& node) {
    std::vector<E> out;
    for (const auto& e : node.event_log) {
      if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    }
    return out;
  }

  // The frames delivered from one interface name to another ("A/1").
  std::vector<quonet_core::Bytes> frames_to(const quonet_sim::SimNode& node, quonet_core::InterfaceId interface) const {
    const std::string name = node.name + "/" + std::to_string(interface);
    std::vector<quonet_core::Bytes> out;
    for (const auto& record : sim.frames()) {
      if (record.to == name && !record.lost) out.push_back(record.frame);
    }
    return out;
  }
};

}  // namespace quonet_test
