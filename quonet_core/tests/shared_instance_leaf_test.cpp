// Programs attached to a daemon's shared instance, as whole nodes in the
// simulator: a peer P, the daemon D, and two programs L1 and L2 on D's
// local-client interfaces. The programs are configured to route, as a
// program built without a configuration is; attached, they must still be
// leaves: nothing of the network comes back from them, while their own
// destinations answer path requests and prove packets.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quonet_core/destination.h"
#include "quonet_core/node/node.h"
#include "quonet_core/packet.h"
#include "quonet_core/transport/operations.h"
#include "sim/simulator.h"
#include "support/log_capture.h"
#include "support/relay_net.h"

namespace quonet_test {
namespace {

using namespace quonet_core;
using namespace quonet_core::node;
using quonet_sim::SimNode;
using quonet_sim::Simulation;

struct SharedInstance {
  Simulation sim{29, 100'000};
  SimNode& p;
  SimNode& d;
  SimNode& l1;
  SimNode& l2;
  InterfaceId p_d = 0, d_p = 0, l1_d = 0, d_l1 = 0, l2_d = 0, d_l2 = 0;

  // `attached` false leaves the programs standalone nodes that merely sit on
  // a local-client interface, as programs were before they became leaves.
  explicit SharedInstance(bool attached = true)
      : p(sim.add_core_node("P", RelayNet::routing())),
        d(sim.add_core_node("D", RelayNet::routing())),
        l1(sim.add_core_node("L1", RelayNet::routing())),
        l2(sim.add_core_node("L2", RelayNet::routing())) {
    std::tie(p_d, d_p) = sim.link(p, d);
    std::tie(l1_d, d_l1) = sim.link(l1, d);
    std::tie(l2_d, d_l2) = sim.link(l2, d);
    d.transport.set_local_client(d_l1, true);
    d.transport.set_local_client(d_l2, true);
    if (attached) {
      transport::attach_to_shared_instance(l1.transport, l1_d);
      transport::attach_to_shared_instance(l2.transport, l2_d);
    }
  }

  Hash16 register_on(SimNode& node, const std::string& aspect) {
    auto destination =
        create_destination(node.transport.identity, Direction::In, DestinationType::Single, "quonet", {"leaf", aspect})
            .value();
    destination.proof_strategy = PROVE_ALL;
    const Hash16 hash = destination.destination_hash;
    node.core->register_destination(std::move(destination));
    return hash;
  }

  void announce(SimNode& node, const Hash16& destination) { node.take(node.core->send_announce(destination).value()); }

  // The announces for `destination` a program sent its daemon.
  std::size_t announces_from(const SimNode& program, InterfaceId interface, const Hash16& destination) const {
    const std::string name = program.name + "/" + std::to_string(interface);
    std::size_t n = 0;
    for (const auto& record : sim.frames()) {
      if (record.from != name) continue;
      auto packet = unpack_packet(record.frame);
      if (packet && packet->packet_type == PacketType::Announce && packet->destination_hash == destination) ++n;
    }
    return n;
  }

  template <typename E>
  static std::vector<E> events_of(const SimNode& node) {
    std::vector<E> out;
    for (const auto& e : node.node_events) {
      if (const auto* x = std::get_if<E>(&e)) out.push_back(*x);
    }
    return out;
  }
};

TEST(SharedInstanceLeaf, AttachedProgramsPassNoAnnounceBack) {
  struct Case {
    const char* name;
    bool attached;
  };
  for (const Case c : {Case{"attached", true}, Case{"standalone on a local-client interface", false}}) {
    SCOPED_TRACE(c.name);
    SharedInstance net(c.attached);
    EXPECT_EQ(net.l1.transport.config.enable_transport, !c.attached);
    const Hash16 dest = net.register_on(net.p, "peer");
    net.announce(net.p, dest);
    // Past every rebroadcast and its retry.
    net.sim.run_for(20'000);

    ASSERT_FALSE(SharedInstance::events_of<event::AnnounceReceived>(net.l1).empty());
    ASSERT_FALSE(SharedInstance::events_of<event::AnnounceReceived>(net.l2).empty());
    const std::size_t echoes = net.announces_from(net.l1, net.l1_d, dest) + net.announces_from(net.l2, net.l2_d, dest);
    if (c.attached) {
      EXPECT_EQ(echoes, 0u);
    } else {
      EXPECT_GT(echoes, 0u) << "a routing program sends the daemon's announces back";
    }
    const transport::PathEntry* path = net.d.transport.storage.get_path(dest);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->interface, net.d_p);
    EXPECT_EQ(path->hops, 1);
  }
}

TEST(SharedInstanceLeaf, OwnDestinationsStillAnswerPathRequestsAndProvePackets) {
  SharedInstance net;
  const Hash16 own = net.register_on(net.l1, "own");
  net.announce(net.l1, own);
  net.sim.run_for(10'000);
  const transport::PathEntry* at_daemon = net.d.transport.storage.get_path(own);
  ASSERT_NE(at_daemon, nullptr);
  EXPECT_EQ(at_daemon->interface, net.d_l1);
  EXPECT_EQ(at_daemon->hops, 0);
  ASSERT_NE(net.p.transport.storage.get_path(own), nullptr);

  // Forgotten on both daemons: P's request is passed to the programs, and
  // only the owner answers, at 0 hops; L2 holds the announce as well but
  // answers nothing for others.
  net.d.transport.invalidate_path(own);
  net.p.transport.invalidate_path(own);
  const std::size_t l2_before = net.announces_from(net.l2, net.l2_d, own);
  net.p.take(net.p.core->request_path(own));
  net.sim.run_for(5'000);
  EXPECT_GT(net.announces_from(net.l1, net.l1_d, own), 1u) << "the owner answered";
  EXPECT_EQ(net.announces_from(net.l2, net.l2_d, own), l2_before);
  at_daemon = net.d.transport.storage.get_path(own);
  ASSERT_NE(at_daemon, nullptr);
  EXPECT_EQ(at_daemon->interface, net.d_l1);
  EXPECT_EQ(at_daemon->hops, 0);
  const transport::PathEntry* at_peer = net.p.transport.storage.get_path(own);
  ASSERT_NE(at_peer, nullptr);
  EXPECT_EQ(at_peer->hops, 1);

  auto sent = net.p.core->send_packet(own, as_bytes("ping"));
  ASSERT_TRUE(sent.has_value()) << display_text(sent.error());
  net.p.take(std::move(sent->second));
  net.sim.run_for(3'000);
  EXPECT_EQ(SharedInstance::events_of<event::PacketReceived>(net.l1).size(), 1u);
  const auto confirmed = SharedInstance::events_of<event::PacketDeliveryConfirmed>(net.p);
  ASSERT_EQ(confirmed.size(), 1u) << "the leaf proved its own packet";
  EXPECT_EQ(confirmed[0].packet_hash, to_array<16>(sent->first));
}

// A program attached to the daemon counts hops as the daemon does: a
// destination on another program of the same daemon is 0 hops away, one on
// the daemon's peer 1, whether the program heard the announce passed on or
// asked the daemon for the path later. A link to it then takes the hop
// count its path promised, so the initiator has nothing to rebalance.
TEST(SharedInstanceLeaf, ProgramsCountHopsAsTheirDaemon) {
  struct Case {
    const char* name;
    bool on_peer;
    bool asked;
    std::uint8_t hops;
  };
  for (const Case c : {Case{"another program, announce passed on", false, false, 0},
                       Case{"another program, path asked of the daemon", false, true, 0},
                       Case{"the daemon's peer, path asked of the daemon", true, true, 1}}) {
    SCOPED_TRACE(c.name);
    quonet_test::LogCapture logs(log::Level::Warn);
    SharedInstance net;
    SimNode& owner = c.on_peer ? net.p : net.l1;
    const Hash16 dest = net.register_on(owner, "far");
    net.announce(owner, dest);
    net.sim.run_for(10'000);
    if (c.asked) {
      ASSERT_TRUE(net.l2.transport.invalidate_path(dest));
      net.l2.take(net.l2.core->request_path(dest));
      net.sim.run_for(3'000);
    }
    const transport::PathEntry* path = net.l2.transport.storage.get_path(dest);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->hops, c.hops);

    auto opened = net.l2.core->initiate_link(dest, owner.transport.identity.ed25519_public_key());
    ASSERT_TRUE(opened.has_value());
    const auto link_id = opened->link_id;
    net.l2.take(std::move(opened->output));
    net.sim.run_for(3'000);
    ASSERT_EQ(SharedInstance::events_of<event::LinkEstablished>(net.l2).size(), 1u);
    EXPECT_EQ(net.l2.core->links.at(link_id).hops, c.hops);
    for (const auto& line : logs.lines()) {
      EXPECT_EQ(line.text.find("hop asymmetry"), std::string::npos) << line.label << ": " << line.text;
    }
  }
}

}  // namespace
}  // namespace quonet_test
