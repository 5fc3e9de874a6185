// What a client's link requests, channel messages and single packets are
// priced at and refused with, on a node with a manual clock: first-hop
// terms, establishment and receipt timeouts, link MDUs, the channel's size,
// window and pacing refusals and the per-interface pacing of link sends.
// Then the refusals that must leave nothing behind, and ratchet rotation.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quonet_core/destination.h"
#include "quonet_core/identity.h"
#include "quonet_core/link/channel.h"
#include "quonet_core/link/link.h"
#include "quonet_core/node/node.h"
#include "quonet_core/packet.h"
#include "sim/simulator.h"
#include "support/byte_helpers.h"
#include "support/log_capture.h"

namespace quonet_test {
namespace {

using namespace quonet_core;
using namespace quonet_core::node;

constexpr InterfaceId PRICING_IFACE = 1;

Hash16 first16(const Hash32& hash) { return to_array<16>(hash); }
Bytes as_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// One node on one interface, nothing received: paths, bitrates and learned
// first-hop timeouts are set by hand.
struct PricingNode {
  // Members are initialised in this order, so random exists before peer draws its identity from
  // it. The node is declared after the clock and the random source it is built on, so it is also
  // destroyed before them.
  ManualClock clock{50'000, 1'800'000'000};
  SeededRandom random{31};
  std::unique_ptr<NodeCore> node;
  Identity peer;

  PricingNode() : peer(generate_identity(random)) {
    node = std::make_unique<NodeCore>(
        transport::Transport({}, clock, transport::new_embedded_storage(transport::StorageCaps::compact_caps()),
                             generate_identity(random)),
        NodeSettings{}, random);
    node->transport.register_interface(PRICING_IFACE, "if1");
  }

  // Writes a path entry straight into storage, as if an announce had been heard. Only a
  // destination two or more hops away gets a next_hop, since a one-hop destination is reached
  // directly. The entry expires 1'000'000 ms from now, well past the 60'000 ms that the longest
  // case advances the clock.
  void path(const Hash16& destination, std::uint8_t hops) {
    transport::PathEntry entry;
    entry.interface = PRICING_IFACE;
    entry.hops = hops;
    if (hops >= 2) entry.next_hop = to_array<16>(repeated(0x77, 16));
    entry.expires = clock.now_ms() + 1'000'000;
    node->transport.storage.insert_path(destination, entry);
  }
  void bitrate(std::uint32_t bps) {
    node->transport.set_interface_bitrate(PRICING_IFACE, transport::InterfaceBitrate{bps, std::nullopt, std::nullopt});
  }
  // The reference points into the node's own link table, so it is good only while this PricingNode
  // lives. Callers either read a field at once or take a copy.
  const link::Link& open(const Hash16& destination, std::optional<std::uint64_t> daemon_ms = std::nullopt) {
    auto opened = node->initiate_link(destination, peer.ed25519_public_key(), daemon_ms);
    EXPECT_TRUE(opened.has_value());
    return node->links.at(opened->link_id);
  }
  // Tracks a receipt for a packet with a fixed 40-byte payload without sending it, then reads the
  // stored timeout back. Receipts are looked up by the first 16 bytes of the packet hash, not the
  // full 32. Calling it again for the same destination prices the receipt anew at the current
  // clock.
  std::uint64_t receipt_timeout(const Hash16& destination) {
    Packet p;
    p.destination_hash = destination;
    p.payload.assign(repeated(3, 40));
    const Hash32 hash = node->track_packet_receipt(pack_packet(p).value(), destination);
    return node->transport.storage.get_receipt(first16(hash))->timeout;
  }
};

Hash16 dest(std::uint8_t v) { return to_array<16>(repeated(v, 16)); }

// A and B on one segment with an Active link from A to a destination on B;
// A's side of the link goes out on its interface directly.
struct LinkedPair {
  quonet_sim::Simulation sim{41, 100'000};
  quonet_sim::SimNode& a;
  quonet_sim::SimNode& b;
  LinkId link_id;

  // Runs the whole handshake in order: B registers and announces, the first 3000 ms let A learn
  // the path, and the second 3000 ms let the link become Active. A cannot open the link before the
  // announce has arrived.
  LinkedPair() : a(sim.add_core_node("A")), b(sim.add_core_node("B")) {
    sim.link(a, b);
    auto d = create_destination(b.transport.identity, Direction::In, DestinationType::Single, "quonet", {"price"})
                 .value();
    // Copied out first, because the next line moves the destination into B's core.
    const Hash16 destination = d.destination_hash;
    b.core->register_destination(std::move(d));
    b.take(b.core->send_announce(destination).value());
    sim.run_for(3000);
    auto opened = a.core->initiate_link(destination, b.transport.identity.ed25519_public_key());
    EXPECT_TRUE(opened.has_value());
    link_id = opened->link_id;
    a.take(std::move(opened->output));
    sim.run_for(3000);
    EXPECT_EQ(link().status, LinkStatus::Active);
    // The interface pacing case dereferences this field to find the entry to set, so it has to be
    // filled in here.
    EXPECT_TRUE(link().attached_interface.has_value());
  }
  link::Link& link() { return a.core->links.at(link_id); }
  // Turns the outcome into text that the case table can compare. A refusal returns before anything
  // is handed to the simulator, and simulated time does not advance here, so several sends can be
  // made at one moment.
  std::string send(std::size_t size) {
    auto out = a.core->send_on_link(link_id, Bytes(size, 0x61));
    if (!out) return display_text(out.error());
    a.take(std::move(*out));
    return "sent";
  }
};

// An accepted message loses its bytes here, since the cases compare only the outcome. PacingDelay
// keeps its ready time so that the exact millisecond is checked too.
std::string channel_result(const std::expected<Bytes, ChannelError>& r) {
  if (r) return "accepted";
  switch (r.error().kind) {
    case ChannelError::Kind::Busy: return "Busy";
    case ChannelError::Kind::TooLarge: return "TooLarge";
    case ChannelError::Kind::PacingDelay: return "PacingDelay " + std::to_string(r.error().ready_at_ms);
    default: return "other";
  }
}

// Each case builds its own node, pair or channel when it runs, so no counter or clock carries over
// from one to the next. Results are strings, which lets one row check several values, and the loop
// uses EXPECT so one bad row does not hide the others.
TEST(ClientPricing, PricedCases) {
  struct Case {
    std::string name;
    std::function<std::string()> run;
    std::string expected;
  };
  // Zero hops means no path is stored and zero bit/s means no bitrate is set. The inner lambda
  // captures by value because it runs long after these parameters are gone.
  const auto first_hop_term = [](std::optional<std::uint64_t> daemon_ms, std::uint32_t bps, std::uint8_t hops) {
    return [=] {
      PricingNode n;
      if (hops > 0) n.path(dest(1), hops);
      if (bps > 0) n.bitrate(bps);
      return std::to_string(n.open(dest(1), daemon_ms).first_hop_timeout_ms);
    };
  };
  // Works on a copy of the link so the jitter can be set by hand; otherwise the expected number
  // would depend on the value the link was opened with.
  const auto establishment = [](std::uint16_t jitter) {
    return [=] {
      PricingNode n;
      n.path(dest(1), 3);
      n.bitrate(1200);
      link::Link link = n.open(dest(1));
      link.timeout_jitter_permille = jitter;
      return std::to_string(link::establishment_timeout_ms(link));
    };
  };
  // The first message goes out at 1000 and the interval is 50, so the next may go at 1050. An
  // offer at 1049 is refused, counts as paced and leaves the sequence at 1; an offer at exactly
  // 1050 is accepted and moves it to 2.
  const auto channel_pacing = [](std::uint64_t offered_at) {
    return [=] {
      link::Channel channel = link::new_channel(100);
      channel.pacing_interval_ms = 50;
      EXPECT_TRUE(link::send_message(channel, 0, {}, 431, 1000, 100));
      const std::string r = channel_result(link::send_message(channel, 0, {}, 431, offered_at, 100));
      return r + " paced=" + std::to_string(channel.paced_count) + " seq=" + std::to_string(channel.next_tx_seq);
    };
  };

  // The daemon rows take 6000 ms off the given value and stop at zero: 8000 gives 2000, 5000 gives
  // 0. At 1200 bit/s, 3333 ms is the time for 4000 bits, or 500 bytes, with the fraction dropped.
  // The establishment row is that 3333 plus 24000, and a jitter of 250 permille makes it 27333 *
  // 1250 / 1000 = 34166.25, cut to 34166.
  const std::vector<Case> cases = {
      {"first hop: daemon 5000 ms", first_hop_term(5000, 0, 1), "0"},
      {"first hop: daemon 8000 ms", first_hop_term(8000, 0, 1), "2000"},
      {"first hop: daemon value beats a known bitrate", first_hop_term(8000, 1200, 2), "2000"},
      {"first hop: 1200 bit/s", first_hop_term(std::nullopt, 1200, 1), "3333"},
      {"first hop: 2 hops, no bitrate", first_hop_term(std::nullopt, 0, 2), "13333"},
      {"first hop: 1 hop, no bitrate", first_hop_term(std::nullopt, 0, 1), "0"},
      {"first hop: no path", first_hop_term(std::nullopt, 0, 0), "0"},
      {"establishment: 3 hops, 1200 bit/s, jitter 0", establishment(0), "27333"},
      {"establishment: 3 hops, 1200 bit/s, jitter 250", establishment(250), "34166"},
      {"receipt: no path", [] { PricingNode n; return std::to_string(n.receipt_timeout(dest(2))); }, "30000"},
      {"receipt: 1 hop, unknown bitrate",
       [] {
         PricingNode n;
         // One hop with no known bitrate adds no first-hop time, as in the matching row above, so
         // the whole 12000 comes from the hop count.
         n.path(dest(2), 1);
         return std::to_string(n.receipt_timeout(dest(2)));
       },
       "12000"},
      {"receipt: 3 hops, daemon 9000 ms, then 60000 ms later",
       [] {
         PricingNode n;
         n.path(dest(2), 3);
         // The recorded 9000 ms contributes 3000, which with 24000 for three hops gives 27000. The
         // record still counts 59'999 ms later and has lapsed at 60'000. The price then falls back
         // to the 13333 of an unknown bitrate, giving 37333.
         n.node->record_first_hop_timeout(dest(2), 9000);
         const std::uint64_t fresh = n.receipt_timeout(dest(2));
         n.clock.advance_ms(59'999);
         const std::uint64_t last = n.receipt_timeout(dest(2));
         n.clock.advance_ms(1);
         const std::uint64_t lapsed = n.receipt_timeout(dest(2));
         return std::to_string(fresh) + " " + std::to_string(last) + " " + std::to_string(lapsed);
       },
       "27000 27000 37333"},
      {"MDU of MTU 500, 84, 83",
       [] {
         // Each nonzero result is one less than a multiple of 16: 432 - 1 and 16 - 1. One byte
         // below 84 the last whole block no longer fits, and the result is 0 instead of wrapping
         // around below zero.
         return std::to_string(link::link_mdu(500)) + " " + std::to_string(link::link_mdu(84)) + " " +
                std::to_string(link::link_mdu(83));
       },
       "431 15 0"},
      {"MDU 0 takes only an empty message",
       [] {
         // An MDU of 0 is not an error in itself. One byte is over the limit, while an empty
         // message is exactly at it and passes.
         link::Channel channel = link::new_channel(100);
         return channel_result(link::send_message(channel, 0, Bytes(1, 1), 0, 0, 100)) + " " +
                channel_result(link::send_message(channel, 0, {}, 0, 0, 100));
       },
       "TooLarge accepted"},
      {"link send of 425 then 426 bytes",
       [] {
         LinkedPair p;
         // 425 is six bytes under 431, the MDU of a 500-byte MTU, and is the largest payload that
         // still goes out as a single packet.
         const std::string accepted = p.send(425);
         // Read after the accepted send and compared after the refused one. The simulation does
         // not run in between, so only the refused send itself could change the sequence number or
         // the ring.
         const std::uint16_t seq = p.link().channel->next_tx_seq;
         const std::size_t ring = p.link().channel->tx_ring.size();
         const std::string refused = p.send(426);
         const bool untouched = p.link().channel->next_tx_seq == seq && p.link().channel->tx_ring.size() == ring;
         return accepted + " / " + refused + (untouched ? "" : " (channel changed)") + " / " +
                (p.link().status == LinkStatus::Active ? "active" : "not active");
       },
       "sent / data too large for single packet / active"},
      {"busy is checked before pacing",
       [] {
         link::Channel channel = link::new_channel(1000);
         channel.pacing_interval_ms = 50;
         // Fills the window without ever being paced: the offers come at 0, 50, 100 and so on,
         // each at the first moment the 50 ms interval allows.
         while (channel.tx_ring.size() < channel.window) {
           EXPECT_TRUE(link::send_message(channel, 0, {}, 431, 50 * channel.tx_ring.size(), 1000));
         }
         const std::uint64_t paced_until = channel.next_send_at_ms;
         // One millisecond early on a full window, so both refusals apply. Busy wins, and only the
         // window counter moves.
         const std::string r = channel_result(link::send_message(channel, 0, {}, 431, paced_until - 1, 1000));
         return r + " busy=" + std::to_string(channel.window_full_count) + " paced=" +
                std::to_string(channel.paced_count);
       },
       "Busy busy=1 paced=0"},
      {"pacing: offer at 1049", channel_pacing(1049), "PacingDelay 1050 paced=1 seq=1"},
      {"pacing: offer at 1050", channel_pacing(1050), "accepted paced=0 seq=2"},
      {"interface pacing entry",
       [] {
         LinkedPair p;
         // Blocks the link's interface, not its channel, for 500 ms. The refusal is counted on the
         // link.
         const std::uint64_t due = p.sim.clock.now_ms() + 500;
         p.a.core->interface_pacing[*p.link().attached_interface] = due;
         const std::string refused = p.send(10);
         const std::uint64_t paced = p.link().paced_refusals;
         // The link may have no channel at all before its first successful send, so a missing
         // channel and an empty ring both count as unused.
         const bool no_channel_use = !p.link().channel || p.link().channel->tx_ring.empty();
         // A due time equal to the present no longer holds anything back, so the clock need not
         // move.
         p.a.core->interface_pacing[*p.link().attached_interface] = p.sim.clock.now_ms();
         const std::string after = p.send(10);
         // The due time depends on how long the handshake ran, so the matching message is replaced
         // by a fixed text for the table.
         return (refused == "pacing delay until " + std::to_string(due) + "ms" ? "refused until due" : refused) +
                " paced=" + std::to_string(paced) + (no_channel_use ? "" : " (channel used)") + " then " + after;
       },
       "refused until due paced=1 then sent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), c.expected) << c.name;
  }
}

TEST(ClientLinks, AKeyOffTheCurveIsRefusedBeforeAnythingIsStoredOrSent) {
  PricingNode n;
  n.path(dest(5), 1);
  // With a single place, anything left behind by the refused request would make the good request
  // at the end fail.
  n.node->transport.config.max_links = 1;
  // y = 2 has no x on the curve: the encoding is not a point.
  Ed25519Key off_curve{};
  // Ed25519 keys hold y in little-endian order, so the first byte is the lowest one and the key
  // reads as y = 2.
  off_curve[0] = 2;
  ASSERT_FALSE(ed25519_key_valid(off_curve));
  LogCapture log;
  auto refused = n.node->initiate_link(dest(5), off_curve);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, LinkError::Kind::InvalidRequest);
  EXPECT_EQ(display_text(refused.error()), "invalid link request data");
  EXPECT_TRUE(n.node->links.empty());
  EXPECT_TRUE(n.node->link_request_retries.empty());
  EXPECT_TRUE(n.node->pending_outgoing_links.empty());
  // The transport keeps its own table of local links beside the node's, so both have to be empty.
  EXPECT_TRUE(n.node->transport.local_links.empty());
  const NodeOutput out = n.node->process_transport_output();
  EXPECT_TRUE(out.actions.empty()) << "nothing was sent";
  EXPECT_TRUE(out.events.empty()) << "not even a LinkRefused";

  // The place under the cap is still free for a good key.
  EXPECT_TRUE(n.node->initiate_link(dest(5), n.peer.ed25519_public_key()).has_value());
}

TEST(ClientLinks, TheCapRefusesWithTableFullAndReportsIt) {
  PricingNode n;
  n.node->transport.config.max_links = 2;
  // These two opens fill the cap of 2. Their own output is drained before the third request, so
  // the events read at the end belong to the refusal alone.
  n.open(dest(6));
  n.open(dest(7));
  (void)n.node->process_transport_output();
  LogCapture log;
  auto refused = n.node->initiate_link(dest(8), n.peer.ed25519_public_key());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(display_text(refused.error()), "link table at its configured cap of 2");
  EXPECT_EQ(n.node->links.size(), 2u);
  // Searches all captured lines for an exact match instead of relying on the position, so other
  // log lines do not matter.
  bool logged = false;
  for (const auto& line : log.lines()) {
    logged |= line.text == "LINK_REFUSED reason=budget links=2 max=2 dest=" + to_hex(dest(8));
  }
  EXPECT_TRUE(logged);
  const NodeOutput out = n.node->process_transport_output();
  ASSERT_EQ(out.events.size(), 1u);
  const auto* event = std::get_if<event::LinkRefused>(&out.events[0]);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->destination_hash, dest(8));
}

TEST(ClientRatchets, RotationPutsAFreshKeyInFrontAndTheNextAnnounceCarriesIt) {
  quonet_sim::Simulation sim{43, 100'000};
  auto& a = sim.add_core_node("A");
  auto& b = sim.add_core_node("B");
  sim.link(a, b);
  auto d = create_destination(b.transport.identity, Direction::In, DestinationType::Single, "quonet", {"ratchet"})
               .value();
  const Hash16 hash = d.destination_hash;
  b.core->register_destination(std::move(d));
  // Refers to the entry inside B's core, so the rotations below act on the destination that is
  // later announced and not on a copy.
  Destination& local = b.core->destinations.at(hash);
  ASSERT_FALSE(local.ratchets_enabled);

  const std::uint64_t now = sim.clock.now_ms();
  ASSERT_TRUE(rotate_ratchet(local, b.random, now).has_value());
  ASSERT_EQ(local.ratchets.size(), 1u);
  const RatchetEntry first = local.ratchets.front();
  EXPECT_EQ(first.time, now);
  EXPECT_EQ(first.public_key, x25519_public_from_private(first.private_key));
  EXPECT_EQ(local.last_ratchet_time_ms, now);
  EXPECT_TRUE(local.ratchets_enabled);
  EXPECT_TRUE(local.ratchet_list_changed);
  // A second rotation one millisecond later still succeeds: rotate_ratchet does not wait for the
  // destination's ratchet interval. The new key goes to the front of the list.
  ASSERT_TRUE(rotate_ratchet(local, b.random, now + 1).has_value());
  ASSERT_EQ(local.ratchets.size(), 2u);
  EXPECT_NE(local.ratchets.front().public_key, first.public_key);
  EXPECT_EQ(local.ratchets[1], first) << "the older ratchet stays behind the new one";
  // Copied before the announce, so that a further rotation during the announce would show up as a
  // mismatch on A's side.
  const X25519Key newest = local.ratchets.front().public_key;

  b.take(b.core->send_announce(hash).value());
  sim.run_for(3000);
  const transport::KnownRatchet* known = a.core->transport.storage.get_known_ratchet(hash);
  ASSERT_NE(known, nullptr);
  EXPECT_EQ(known->ratchet, newest) << "the announce carried the rotated key, not another fresh one";

  // A's next packet is sealed to that ratchet: B opens it, and only through it.
  auto sent = a.core->send_packet(hash, as_bytes("after rotation"));
  ASSERT_TRUE(sent.has_value());
  a.take(std::move(sent->second));
  sim.run_for(1000);
  bool delivered = false;
  // B's events also cover the rest of the run, so the test looks for the payload among them
  // instead of expecting a single event.
  for (const auto& e : b.node_events) {
    if (const auto* p = std::get_if<event::PacketReceived>(&e)) delivered |= p->data == as_bytes("after rotation");
  }
  EXPECT_TRUE(delivered);

  // An outbound Single destination needs an identity to be created at all, so one is supplied
  // here. The refusal that follows is then about the direction alone, and it leaves the list and
  // the flag as they were.
  auto out = create_destination(generate_identity(b.random), Direction::Out, DestinationType::Single, "quonet",
                                {"out"})
                 .value();
  auto refused = rotate_ratchet(out, b.random, now);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), DestinationError::CannotEnableRatchetsOnOut);
  EXPECT_TRUE(out.ratchets.empty());
  EXPECT_FALSE(out.ratchets_enabled);
}

}  // namespace
}  // namespace quonet_test
