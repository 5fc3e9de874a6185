// Relays whose link table is under pressure, in the simulator: a hostile
// peer flooding a relay with link requests that claim far-away hops, and
// honest churn of links opened and closed as fast as they come up through
// two relays with a small link table. Neither may cost an honest link its
// handshake or its entry.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "quonet_core/announce.h"
#include "quonet_core/destination.h"
#include "quonet_core/identity.h"
#include "quonet_core/log.h"
#include "quonet_core/node/node.h"
#include "quonet_core/packet.h"
#include "sim/simulator.h"

namespace quonet_test {
namespace {

using namespace quonet_core;
using namespace quonet_core::node;
using quonet_sim::SegmentOptions;
using quonet_sim::SimNode;
using quonet_sim::Simulation;

transport::TransportConfig routing() {
  transport::TransportConfig config;
  config.enable_transport = true;
  return config;
}

// Counts the proofs a relay received for a link it no longer had an entry
// for; nothing else is logged.
class MissingEntrySink final : public log::Sink {
 public:
  MissingEntrySink() : previous_(log::sink()) { log::set_sink(this); }
  ~MissingEntrySink() override { log::set_sink(previous_); }
  MissingEntrySink(const MissingEntrySink&) = delete;
  MissingEntrySink& operator=(const MissingEntrySink&) = delete;

  bool enabled(std::string_view target, log::Level level) const override {
    return target == log::TRANSPORT && level <= log::Level::Debug;
  }
  bool event_enabled(std::string_view, log::Level) const override { return false; }
  void write(const log::Record& record) override {
    if (record.message.find("no link_table entry found") != std::string_view::npos) ++missing;
  }

  std::size_t missing = 0;

 private:
  log::Sink* previous_;
};

Hash16 register_destination(SimNode& node, std::string aspect) {
  auto d = create_destination(node.transport.identity, Direction::In, DestinationType::Single, "quonet",
                              {"table", std::move(aspect)})
               .value();
  const Hash16 hash = d.destination_hash;
  node.core->register_destination(std::move(d));
  return hash;
}

// A hostile peer X floods relay R with link requests that claim 120 hops,
// for a destination of its own that never proves them, while H1 opens 50
// links to H2 through R and uses them.
struct FloodCase {
  const char* name;
  transport::StorageCaps caps;
};

class LinkTableFlood : public testing::TestWithParam<FloodCase> {};

TEST_P(LinkTableFlood, HonestLinksComeUpAndStayWhileAPeerClaimsFarHops) {
  Simulation sim(66, 1'000'000);
  SimNode& h1 = sim.add_core_node("H1");
  SimNode& relay = sim.add_core_node("R", routing(), {}, GetParam().caps);
  SimNode& h2 = sim.add_core_node("H2");
  SimNode& attacker = sim.add_node("X");
  attacker.on_frame = [](SimNode&, InterfaceId, const Bytes&) {};
  // Slow segments keep each honest handshake open across several bogus requests.
  const SegmentOptions slow{0.0, 60, 0, 0};
  sim.link(h1, relay, slow);
  sim.link(relay, h2, slow);
  const InterfaceId x_r = sim.link(attacker, relay).first;

  const Hash16 service = register_destination(h2, "service");
  h2.take(h2.core->send_announce(service).value());
  // The attacker's own destination, announced so that R routes to it.
  SeededRandom attacker_random(9);
  Destination bait = create_destination(attacker.transport.identity, Direction::In, DestinationType::Single, "quonet",
                                        {"table", "bait"})
                         .value();
  const Bytes bait_announce =
      pack_packet(build_announce(bait, std::nullopt, attacker_random, sim.clock.now_ms(), 1'800'000'000).value())
          .value();
  ASSERT_TRUE(attacker.transport.send_on_interface(x_r, bait_announce, std::nullopt, std::nullopt));
  attacker.flush();
  sim.run_for(5000);
  ASSERT_NE(relay.transport.storage.get_path(bait.destination_hash), nullptr);
  ASSERT_NE(h1.transport.storage.get_path(service), nullptr);

  auto bogus_request = [&] {
    Packet p;
    p.header_type = HeaderType::Header2;
    p.transport_type = TransportType::Routed;
    p.packet_type = PacketType::LinkRequest;
    p.hops = 120;
    p.transport_id = relay.transport.transport_id;
    p.destination_hash = bait.destination_hash;
    Bytes keys(64);
    for (auto& b : keys) b = static_cast<std::uint8_t>(attacker_random.uniform(256));
    p.payload.assign(keys);
    return pack_packet(p).value();
  };

  std::vector<LinkId> honest;
  std::size_t seen = 0;
  std::set<LinkId> established;
  std::size_t peak = 0;
  // Ten minutes in steps of 50 ms: one bogus request a step, a new honest
  // link every 10 s for the first 500 s, and a message on each honest link
  // every 20 s.
  for (std::uint64_t step = 0; step < 12'000 && !HasFailure(); ++step) {
    ASSERT_TRUE(attacker.transport.send_on_interface(x_r, bogus_request(), std::nullopt, std::nullopt));
    attacker.flush();
    if (step % 200 == 0 && honest.size() < 50) {
      auto opened = h1.core->initiate_link(service, h2.transport.identity.ed25519_public_key());
      ASSERT_TRUE(opened.has_value());
      honest.push_back(opened->link_id);
      h1.take(std::move(opened->output));
    }
    if (step % 400 == 399) {
      for (const LinkId& id : established) {
        const Bytes message{'u', 's', 'e'};
        if (auto out = h1.core->send_on_link(id, message)) h1.take(std::move(*out));
      }
    }
    sim.run_for(50);
    for (; seen < h1.node_events.size(); ++seen) {
      if (const auto* up = std::get_if<event::LinkEstablished>(&h1.node_events[seen])) established.insert(up->link_id);
    }
    peak = std::max(peak, relay.transport.storage.link_table_keys().size());
  }

  EXPECT_GT(peak, 1000u) << "the flood filled the link table";
  ASSERT_EQ(honest.size(), 50u);
  for (const LinkId& id : honest) {
    SCOPED_TRACE(to_hex(id.bytes));
    EXPECT_TRUE(established.contains(id)) << "the link came up";
    ASSERT_TRUE(h1.core->links.contains(id));
    EXPECT_EQ(h1.core->links.at(id).status, LinkStatus::Active);
    EXPECT_TRUE(h2.core->links.contains(id));
    const transport::LinkEntry* entry = relay.transport.storage.get_link_entry(id.bytes);
    ASSERT_NE(entry, nullptr) << "the relay kept the link's entry";
    EXPECT_TRUE(entry->validated);
  }
  for (const SimNode* end : {&h1, &h2}) {
    for (const auto& e : end->node_events) EXPECT_FALSE(std::holds_alternative<event::LinkClosed>(e)) << end->name;
  }
}

INSTANTIATE_TEST_SUITE_P(Caps, LinkTableFlood,
                         testing::Values(FloodCase{"default", transport::StorageCaps::default_caps()},
                                         FloodCase{"compact", transport::StorageCaps::compact_caps()}),
                         [](const testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });

// Ten pairs open a link, close it as soon as it is up and open the next,
// through two relays whose link tables hold 512 entries: the tables fill
// with the entries of closed links within seconds, and every set-up after
// that still takes no longer than twice the longest one on an idle network.
TEST(LinkTableChurn, TenPairsOpeningAndClosingLinksThroughSmallTables) {
  MissingEntrySink sink;
  transport::StorageCaps caps = transport::StorageCaps::compact_caps();
  caps.link_table = 512;
  Simulation sim(67, 1'000'000);
  SimNode& a = sim.add_core_node("A");
  SimNode& r1 = sim.add_core_node("R1", routing(), {}, caps);
  SimNode& r2 = sim.add_core_node("R2", routing(), {}, caps);
  SimNode& b = sim.add_core_node("B");
  const SegmentOptions segment{0.0, 100, 0, 0};
  sim.link(a, r1, segment);
  sim.link(r1, r2, segment);
  sim.link(r2, b, segment);
  std::vector<Hash16> pairs;
  for (int i = 0; i < 10; ++i) {
    pairs.push_back(register_destination(b, "pair" + std::to_string(i)));
    b.take(b.core->send_announce(pairs.back()).value());
  }
  // The relays pace their rebroadcasts; wait until A knows every path.
  auto all_known = [&] {
    return std::all_of(pairs.begin(), pairs.end(),
                       [&](const Hash16& d) { return a.transport.storage.get_path(d) != nullptr; });
  };
  for (int s = 0; s < 300 && !all_known(); ++s) sim.run_for(1000);
  ASSERT_TRUE(all_known());

  std::map<LinkId, std::pair<std::size_t, std::uint64_t>> asked;  // pair and time
  std::vector<std::uint64_t> took;
  std::size_t seen = 0;
  auto open = [&](std::size_t pair) {
    auto opened = a.core->initiate_link(pairs[pair], b.transport.identity.ed25519_public_key());
    ASSERT_TRUE(opened.has_value());
    asked[opened->link_id] = {pair, sim.clock.now_ms()};
    a.take(std::move(opened->output));
  };
  // Runs for `ms` in steps of 5 ms; each link that comes up is closed and
  // its pair opens the next at once.
  auto churn = [&](std::uint64_t ms) {
    for (std::uint64_t t = 0; t < ms && !HasFailure(); t += 5) {
      sim.run_for(5);
      for (; seen < a.node_events.size(); ++seen) {
        const auto* up = std::get_if<event::LinkEstablished>(&a.node_events[seen]);
        if (up == nullptr || !up->initiator) continue;
        auto it = asked.find(up->link_id);
        ASSERT_NE(it, asked.end());
        took.push_back(a.node_event_times[seen] - it->second.second);
        const std::size_t pair = it->second.first;
        asked.erase(it);
        a.take(a.core->close_link(up->link_id));
        open(pair);
      }
    }
  };

  // One pair alone.
  open(0);
  churn(10'000);
  ASSERT_GT(took.size(), 10u);
  const std::uint64_t unloaded = *std::max_element(took.begin(), took.end());
  took.clear();

  // Pair 0 keeps going; the other nine join it.
  for (std::size_t pair = 1; pair < pairs.size(); ++pair) open(pair);
  churn(180'000);

  EXPECT_EQ(r1.transport.storage.link_table_keys().size(), 512u) << "the table was full";
  EXPECT_GT(took.size(), 1500u);
  EXPECT_LE(*std::max_element(took.begin(), took.end()), 2 * unloaded) << "unloaded maximum " << unloaded << " ms";
  for (const auto& [id, pending] : asked) {
    EXPECT_LE(sim.clock.now_ms() - pending.second, 2 * unloaded) << "a set-up still waiting";
  }
  EXPECT_EQ(sink.missing, 0u) << "a proof met a missing link-table entry";
}

}  // namespace
}  // namespace quonet_test
