// Whole sessions between two nodes over the in-memory radio.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quonet_std/interfaces/ble/testing/radio.h"

namespace quonet_std::interfaces::ble {
namespace {

using namespace quonet_std::interfaces::ble::testing;

const Hash16 ID_A{0x0A, 0xAA, 0x01};
const Hash16 ID_B{0x0B, 0xBB, 0x02};

TEST(BleRadio, OnlyTheLowerAddressDialsAndBothAnnounceThePeer) {
  Radio r(185, ID_B, ID_A);  // A has the lower address but the higher identity
  link_up(r);
  ASSERT_EQ(r.nodes[0].core->links.links.size(), 1u);
  ASSERT_EQ(r.nodes[1].core->links.links.size(), 1u);
  EXPECT_EQ(r.timeline.with({"spawn_central"}).size(), 1u);
  EXPECT_EQ(r.timeline.with({"ble_a spawn_central 00:00:00:00:00:02"}).size(), 1u);

  auto up_a = r.events_of(0, "BLE_LINK_UP");
  auto up_b = r.events_of(1, "BLE_LINK_UP");
  ASSERT_EQ(up_a.size(), 1u);
  ASSERT_EQ(up_b.size(), 1u);
  EXPECT_NE(up_a[0].find("BLE_LINK_UP iface=ble_a peer=0aaa0100 addr=000000000002 role=central mtu=185"),
            std::string::npos)
      << up_a[0];
  EXPECT_NE(up_b[0].find("BLE_LINK_UP iface=ble_b peer=0bbb0200 addr=000000000001 role=peripheral mtu=185"),
            std::string::npos)
      << up_b[0];

  for (std::size_t i = 0; i < 2; ++i) {
    auto notice = r.nodes[i].notice_rx->try_receive();
    ASSERT_TRUE(notice.has_value());
    EXPECT_TRUE(notice->up);
    EXPECT_EQ(notice->peer, r.nodes[1 - i].identity);
    EXPECT_FALSE(r.nodes[i].notice_rx->try_receive().has_value());
  }
}

TEST(BleRadio, FloodedPacketsArriveWholeAndInOrder) {
  for (std::uint64_t mtu : {23u, 517u}) {
    SCOPED_TRACE("mtu " + std::to_string(mtu));
    Radio r(mtu, ID_A, ID_B);
    link_up(r);
    ASSERT_EQ(r.nodes[0].core->links.links.size(), 1u);
    std::mt19937_64 rng(mtu);
    std::vector<Bytes> sent[2];
    for (int k = 0; k < 200; ++k) {
      for (std::size_t from = 0; from < 2; ++from) {
        Bytes p(std::uniform_int_distribution<std::size_t>(1, 564)(rng));
        for (auto& b : p) b = static_cast<std::uint8_t>(rng());
        sent[from].push_back(p);
        const std::uint64_t before = r.nodes[from].stats->tx_bytes.load();
        r.run(r.nodes[from].core->on_outbound(std::move(p), std::nullopt));
        EXPECT_EQ(r.nodes[from].stats->tx_bytes.load(), before + sent[from].back().size());
      }
      r.pump();
    }
    EXPECT_EQ(r.nodes[1].delivered, sent[0]);
    EXPECT_EQ(r.nodes[0].delivered, sent[1]);
    EXPECT_EQ(r.nodes[0].stats->txq_drops.load(), 0u);
    EXPECT_EQ(r.nodes[1].stats->txq_drops.load(), 0u);
  }
}

// The interface task's calls: the paths without a coroutine first.
void shell_outbound(Radio& r, std::size_t from, Bytes packet) {
  BleSessionCore& core = *r.nodes[from].core;
  if (!core.try_outbound(packet, std::nullopt)) r.run(core.on_outbound(std::move(packet), std::nullopt));
}

Bytes random_packet(std::mt19937_64& rng) {
  Bytes p(std::uniform_int_distribution<std::size_t>(1, 564)(rng));
  for (auto& b : p) b = static_cast<std::uint8_t>(rng());
  return p;
}

// Small inbound queues that the nodes read only when a delivery has to
// wait: completed packets go straight in while there is room and wait for
// it otherwise, mid-flood, in both directions.
// Both with the per-packet records taken and, as at a daemon's usual
// level, without them, which the one-link transmit path needs.
TEST(BleRadio, FloodThroughFullInboundQueuesLosesNothing) {
  for (const auto& [mtu, recording] : {std::pair{23u, true}, {517u, true}, {23u, false}, {517u, false}}) {
    SCOPED_TRACE("mtu " + std::to_string(mtu) + (recording ? ", recorded" : ", not recorded"));
    Radio r(mtu, ID_A, ID_B);
    link_up(r);
    ASSERT_EQ(r.nodes[0].core->links.links.size(), 1u);
    r.timeline.recording = recording;
    r.limit_inbound(0, 4);
    r.limit_inbound(1, 4);
    std::mt19937_64 rng(mtu);
    std::vector<Bytes> sent[2];
    for (int k = 0; k < 200; ++k) {
      for (std::size_t from = 0; from < 2; ++from) {
        sent[from].push_back(random_packet(rng));
        const std::uint64_t before = r.nodes[from].stats->tx_bytes.load();
        shell_outbound(r, from, sent[from].back());
        EXPECT_EQ(r.nodes[from].stats->tx_bytes.load(), before + sent[from].back().size());
      }
      r.pump();
    }
    for (std::size_t n = 0; n < 2; ++n) {
      // Both ways of delivering were taken.
      EXPECT_GT(r.nodes[n].waited_deliveries, 10u) << "node " << n;
      EXPECT_LT(r.nodes[n].waited_deliveries, 150u) << "node " << n;
      r.read_inbound(n);
      EXPECT_EQ(r.nodes[n].delivered, sent[1 - n]) << "node " << n;
      EXPECT_EQ(r.nodes[n].stats->txq_drops.load(), 0u);
    }
  }
}

// A command channel the central's connection does not empty: the packets
// past its room are dropped and logged, the ones before it arrive in order,
// and the link carries on.
TEST(BleRadio, FullCommandChannelDropsOnlyWhatFindsNoRoom) {
  Radio r(23, ID_A, ID_B);
  link_up(r);
  ASSERT_EQ(r.nodes[0].core->central_senders.size(), 1u);
  r.timeline.lines.clear();
  std::mt19937_64 rng(7);
  std::vector<Bytes> sent;
  std::uint64_t dropped_bytes = 0;
  std::vector<std::string> expected_drops;
  for (std::size_t k = 0; k < BLE_COMMAND_CAPACITY + 3; ++k) {
    Bytes p = random_packet(rng);
    if (k < BLE_COMMAND_CAPACITY) {
      sent.push_back(p);
    } else {
      dropped_bytes += p.size();
      // 20 usable bytes a write, 5 of them the fragment header.
      expected_drops.push_back("0 BLE_TX_FANOUT_DROP iface=ble_a peer=0bbb0200 len=" + std::to_string(p.size()) +
                               " depth=" + std::to_string((p.size() + 14) / 15));
    }
    shell_outbound(r, 0, std::move(p));
  }
  auto drops = r.events_of(0, "BLE_TX_FANOUT_DROP");
  for (auto& d : drops) d = "0" + d.substr(d.find(' '));  // whatever the time
  EXPECT_EQ(drops, expected_drops);
  EXPECT_EQ(r.nodes[0].stats->txq_drops.load(), 3u);
  EXPECT_EQ(r.nodes[0].stats->txq_drop_bytes.load(), dropped_bytes);
  r.pump();
  sent.push_back(random_packet(rng));
  shell_outbound(r, 0, sent.back());
  r.pump();
  EXPECT_EQ(r.nodes[1].delivered, sent);
  EXPECT_EQ(r.timeline.with({"BLE_RX_ABANDON"}), std::vector<std::string>{});
}

TEST(BleRadio, SilentLinkStaysAndACutPeerExpires) {
  Radio r(185, ID_A, ID_B);
  link_up(r);
  ASSERT_EQ(r.nodes[1].core->links.links.size(), 1u);
  const std::uint64_t start = r.now;
  r.timeline.lines.clear();
  r.advance(start + 600000);
  EXPECT_EQ(r.timeline.with({"BLE_LINK_DOWN"}), std::vector<std::string>{});
  ASSERT_EQ(r.nodes[0].core->links.links.size(), 1u);
  ASSERT_EQ(r.nodes[1].core->links.links.size(), 1u);

  // A's last keep-alive went out on a tick before the cut; B hears nothing after.
  const std::uint64_t cut = r.now;
  const std::uint64_t heard = r.nodes[1].core->links.links[0].last_activity_ms;
  EXPECT_GT(heard + 15000, cut);  // keep-alives came at least every 15 s
  r.nodes[0].cut = true;
  r.advance(heard + 45000);
  EXPECT_EQ(r.nodes[1].core->hold_off.at(1), heard + 45000 + BLE_LIMIT_HOLD_OFF_MS);
  r.advance(cut + 60000);
  auto down = r.events_of(1, "BLE_LINK_DOWN");
  ASSERT_EQ(down.size(), 1u);
  const std::uint64_t at = std::stoull(down[0]);
  EXPECT_EQ(at, heard + 45000);
  const std::string t = std::to_string(at) + " ";
  std::vector<std::string> order;
  for (const auto& l : r.timeline.lines) {
    if (l.starts_with(t) && (l.find("ble_b") != std::string::npos)) order.push_back(l.substr(t.size()));
  }
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order[0], "BLE_LINK_DOWN iface=ble_b peer=0aaa0100 role=peripheral reason=timeout");
  EXPECT_EQ(order[1], "ble_b disconnect 00:00:00:00:00:01");
  EXPECT_EQ(order[2], "BLE_PEER_LOST iface=ble_b peer=0aaa0100");
}

TEST(BleRadio, CrossedDialsKeepTheLinkWhoseCentralHasTheSmallerIdentity) {
  struct Case {
    Hash16 a, b;
    std::size_t central;  // the node whose dial survives
  };
  for (const Case& c : {Case{ID_A, ID_B, 0}, Case{ID_B, ID_A, 1}}) {
    SCOPED_TRACE("surviving central " + std::to_string(c.central));
    Radio r(185, c.a, c.b);
    r.hold_dials = true;
    // Past the quiet time both sides fall back to dialling whoever they hear.
    r.now = BLE_FALLBACK_QUIET_MS + 1000;
    link_up(r);
    r.advance(r.now + 5000);
    ASSERT_EQ(r.timeline.with({"spawn_central"}).size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      const auto& links = r.nodes[i].core->links.links;
      ASSERT_EQ(links.size(), 1u) << "node " << i;
      EXPECT_EQ(links[0].incoming, i != c.central) << "node " << i;
    }
    std::size_t open = 0;
    for (const Connection& k : r.connections) {
      if (!k.closed) {
        ++open;
        EXPECT_EQ(k.central, c.central);
      }
    }
    EXPECT_EQ(open, 1u);
    EXPECT_EQ(r.timeline.with({"BLE_PEER_UP"}).size(), 2u);
  }
}

}  // namespace
}  // namespace quonet_std::interfaces::ble
