// Channel messages between whole nodes across a relay: ordered delivery once
// each under loss and reordering, the give-up after eight tries on a cut
// path, back-pressure from a full application sink, and the size bound of
// received envelopes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "quonet_core/destination.h"
#include "quonet_core/link/link.h"
#include "quonet_core/node/node.h"
#include "quonet_core/packet.h"
#include "sim/simulator.h"
#include "support/log_capture.h"

namespace quonet_test {
namespace {

using namespace quonet_core;
using namespace quonet_core::node;
using quonet_sim::SegmentOptions;
using quonet_sim::SimNode;
using quonet_sim::Simulation;

template <typename E>
std::vector<E> channel_events_of(const std::vector<NodeEvent>& events) {
  std::vector<E> out;
  for (const auto& e : events) {
    if (const auto* x = std::get_if<E>(&e)) out.push_back(*x);
  }
  return out;
}

Bytes message_payload(std::size_t i) {
  const std::string text = "message " + std::to_string(i);
  return Bytes(text.begin(), text.end());
}

// A - R - B with an Active link from A to a destination on B.
struct ChannelNet {
  Simulation sim{77, 100'000};
  SimNode& a;
  SimNode& r;
  SimNode& b;
  Hash16 destination{};
  LinkId link_id;

  static transport::TransportConfig routing() {
    transport::TransportConfig config;
    config.enable_transport = true;
    return config;
  }

  // Liveness is not what these tests watch: with keep-alives an hour apart the
  // stale timer stays out of the way of long runs over lossy segments.
  static transport::TransportConfig end_node() {
    transport::TransportConfig config;
    config.keepalive_interval = 3600;
    return config;
  }

  ChannelNet()
      : a(sim.add_core_node("A", end_node())), r(sim.add_core_node("R", routing())), b(sim.add_core_node("B", end_node())) {
    sim.link(a, r);
    sim.link(r, b);
    auto d = create_destination(b.transport.identity, Direction::In, DestinationType::Single, "quonet", {"chan"})
                 .value();
    destination = d.destination_hash;
    b.core->register_destination(std::move(d));
    b.take(b.core->send_announce(destination).value());
    sim.run_for(5000);
    auto opened = a.core->initiate_link(destination, b.transport.identity.ed25519_public_key());
    EXPECT_TRUE(opened.has_value());
    link_id = opened->link_id;
    a.take(std::move(opened->output));
    sim.run_for(3000);
    EXPECT_EQ(a.core->links.at(link_id).status, LinkStatus::Active);
    EXPECT_EQ(b.core->links.at(link_id).status, LinkStatus::Active);
  }

  // Every segment from now on.
  void set_segments(SegmentOptions options) {
    sim.set_segment_options(*a.interfaces.front(), options);
    sim.set_segment_options(*b.interfaces.front(), options);
  }

  std::string tries_histogram() const {
    std::map<int, int> counts;
    for (const auto& e : channel_events_of<event::ChannelRetransmit>(a.node_events)) ++counts[e.attempt];
    std::string out;
    for (auto [k, v] : counts) out += " " + std::to_string(k) + ":" + std::to_string(v);
    return out;
  }

  // Offers the messages in order, waiting out Busy and pacing refusals.
  void send_all(std::size_t count, std::uint64_t time_limit_ms) {
    const std::uint64_t give_up = sim.clock.now_ms() + time_limit_ms;
    std::size_t sent = 0;
    while (sent < count && sim.clock.now_ms() < give_up) {
      auto out = a.core->send_on_link(link_id, message_payload(sent));
      if (out) {
        a.take(std::move(*out));
        ++sent;
        continue;
      }
      ASSERT_TRUE(out.error().kind == SendError::Kind::Busy || out.error().kind == SendError::Kind::PacingDelay)
          << display_text(out.error()) << " after " << sent << " messages; link closed: "
          << channel_events_of<event::LinkClosed>(a.node_events).size() << tries_histogram();
      sim.run_for(5);
    }
    ASSERT_EQ(sent, count);
  }
};

TEST(NodeChannel, LossyRelayDeliversEveryMessageOnceInOrder) {
  ChannelNet net;
  // A try is lost about one time in three here (a data frame and its proof
  // cross two lossy segments each), so eight lost tries in a row happen to
  // some envelope among 2000; envelopes held behind a lost one spend tries as
  // well. The link stays up because proofs of other envelopes keep arriving.
  net.set_segments(SegmentOptions{0.10, 5, 20, 0});
  net.send_all(2000, 600'000);
  net.sim.run_for(60'000);

  auto received = channel_events_of<event::MessageReceived>(net.b.node_events);
  ASSERT_EQ(received.size(), 2000u);
  for (std::size_t i = 0; i < received.size(); ++i) {
    ASSERT_EQ(received[i].sequence, i);
    ASSERT_EQ(received[i].payload, message_payload(i)) << i;
    ASSERT_EQ(received[i].link_id, net.link_id);
  }
  // Loss was recovered by the sender's timer, and every envelope was acknowledged.
  EXPECT_FALSE(channel_events_of<event::ChannelRetransmit>(net.a.node_events).empty());
  EXPECT_TRUE(net.a.core->links.at(net.link_id).channel->tx_ring.empty());
  EXPECT_TRUE(channel_events_of<event::LinkClosed>(net.a.node_events).empty());
  EXPECT_THAT(net.tries_histogram(), ::testing::HasSubstr(" 9:")) << "no envelope needed more than eight tries";
}

TEST(NodeChannel, CutPathClosesTheLinkAfterTheEighthTry) {
  ChannelNet net;
  net.set_segments(SegmentOptions{1.0, 5, 0, 0});
  auto out = net.a.core->send_on_link(net.link_id, message_payload(0));
  ASSERT_TRUE(out.has_value());
  net.a.take(std::move(*out));
  net.sim.run_for(120'000);

  auto retries = channel_events_of<event::ChannelRetransmit>(net.a.node_events);
  ASSERT_EQ(retries.size(), 7u);
  for (std::size_t i = 0; i < retries.size(); ++i) {
    EXPECT_EQ(retries[i].attempt, i + 2);
    EXPECT_EQ(retries[i].sequence, 0);
  }
  auto closed = channel_events_of<event::LinkClosed>(net.a.node_events);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].reason, LinkCloseReason::ChannelExhausted);
  EXPECT_FALSE(net.a.core->links.contains(net.link_id));
  EXPECT_TRUE(net.a.core->link_receipts.entries.empty());
}

TEST(NodeChannel, FullSinkRefusesBeforeDecryptionAndDeliversOnceCapacityReturns) {
  ChannelNet net;
  LogCapture logs(log::Level::Warn);
  net.b.core->data_channel_free_slots = 0;
  net.send_all(3, 10'000);
  net.sim.run_for(3000);
  EXPECT_TRUE(channel_events_of<event::MessageReceived>(net.b.node_events).empty());
  // Nothing was decrypted: the receiver holds no channel yet.
  EXPECT_FALSE(net.b.core->links.at(net.link_id).channel.has_value());
  std::size_t warnings = 0;
  for (const auto& line : logs.lines()) {
    if (line.text.starts_with("link_mgr: channel packet refused — host sink full")) ++warnings;
  }
  // Summarised: one warning per 5000 ms at most.
  EXPECT_EQ(warnings, 1u);

  net.b.core->data_channel_free_slots = 100;
  net.sim.run_for(30'000);
  auto received = channel_events_of<event::MessageReceived>(net.b.node_events);
  ASSERT_EQ(received.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(received[i].payload, message_payload(i));
  EXPECT_EQ(net.b.core->data_channel_free_slots, 97u);
  EXPECT_TRUE(net.a.core->links.at(net.link_id).channel->tx_ring.empty());
}

TEST(NodeChannel, EnvelopeLargerThanTheLinkMduIsRefused) {
  ChannelNet net;
  const link::Link& sender = net.a.core->links.at(net.link_id);
  const std::size_t mdu = link::link_mdu(sender.mtu);
  // The oversized one first: accepted, it would take sequence 0 and make the
  // second a duplicate.
  for (const std::size_t size : {mdu + 16, mdu}) {
    // A peer framing its own envelope, payload length field included.
    Bytes envelope{0, 0, 0, 0, static_cast<std::uint8_t>((size - 6) >> 8), static_cast<std::uint8_t>(size - 6)};
    envelope.resize(size, 0x41);
    auto packet = link::build_link_data_packet(sender, envelope, PacketContext::Channel, net.a.random);
    ASSERT_TRUE(packet.has_value());
    Bytes frame = *packet;
    frame[1] = 1;  // one relay
    net.b.take(net.b.core->handle_packet(net.b.interfaces.front()->id(), frame, {}));
  }
  auto received = channel_events_of<event::MessageReceived>(net.b.node_events);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].payload.size(), mdu - 6);
}

}  // namespace
}  // namespace quonet_test
