// Six whole nodes in a lossy, reordering mesh running links, channel
// messages, requests and resources for a stretch of simulated time: after
// every step nothing of a closed link is left in any per-link table; once
// every link is closed the per-link tables are empty and the transport's
// tables within their caps; no tick leaves a node timer due, no wake-up
// asks twice in a row for a tick that changes nothing, and the transport's
// kept wake-up time is after every output the one worked out afresh.
//
// QUONET_MESH_SEED picks another seed (a failure names the one it ran);
// QUONET_MESH_MINUTES another length (10 by default, 60 for the full hour).

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "quonet_core/destination.h"
#include "quonet_core/link/link.h"
#include "quonet_core/node/node.h"
#include "sim/simulator.h"

namespace quonet_test {
namespace {

using namespace quonet_core;
using namespace quonet_core::node;
using quonet_sim::SegmentOptions;
using quonet_sim::SimNode;
using quonet_sim::Simulation;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 10);
}

// Every per-link entry names a link the node still holds.
void expect_link_tables_consistent(const SimNode& sim_node) {
  const NodeCore& node = *sim_node.core;
  SCOPED_TRACE(sim_node.name);
  auto held = [&](const LinkId& id) { return node.links.contains(id); };
  for (const auto& [id, retry] : node.link_request_retries) EXPECT_TRUE(held(id)) << "retry entry";
  for (const LinkId& id : node.pending_outgoing_links) EXPECT_TRUE(held(id)) << "pending-outgoing entry";
  for (const Hash16& id : node.transport.local_links) EXPECT_TRUE(held(LinkId{id})) << "local_links entry";
  for (const auto& receipt : node.link_receipts.entries) EXPECT_TRUE(held(receipt.link_id)) << "receipt";
  for (const auto& [request_id, request] : node.pending_requests) EXPECT_TRUE(held(request.link_id)) << "request";
  for (const auto& [hash, request_id] : node.outgoing_request_resources) {
    EXPECT_TRUE(node.pending_requests.contains(request_id)) << "request resource";
  }
  for (const auto& [hash, request_id] : node.incoming_response_resources) {
    EXPECT_TRUE(node.pending_requests.contains(request_id)) << "response resource";
  }
  for (const auto& [current, first] : node.link_id_origins) {
    EXPECT_TRUE(held(current)) << "origin";
    auto alias = node.link_id_aliases.find(first);
    EXPECT_TRUE(alias != node.link_id_aliases.end() && alias->second == current) << "alias of an origin";
  }
  for (const auto& [first, current] : node.link_id_aliases) EXPECT_TRUE(held(current)) << "alias";
  node.next_deadline();
  for (const auto& [id, schedule] : node.link_schedule) EXPECT_TRUE(held(id)) << "timer index";
}

struct Mesh {
  std::uint64_t seed;
  Simulation sim;
  SeededRandom choices;
  std::vector<SimNode*> nodes;
  std::vector<Hash16> destinations;
  std::vector<std::size_t> seen;  // node events already looked at
  std::size_t links_opened = 0;
  std::size_t links_established = 0;
  std::size_t requests_answered = 0;
  std::size_t resources_completed = 0;
  std::size_t messages_received = 0;

  explicit Mesh(std::uint64_t seed_) : seed(seed_), sim(seed_, 1'000'000), choices(seed_ ^ 0x5eed) {
    transport::TransportConfig routing;
    routing.enable_transport = true;
    for (int i = 0; i < 6; ++i) nodes.push_back(&sim.add_core_node("N" + std::to_string(i), routing));
    const SegmentOptions lossy{0.05, 10, 15, 0};
    for (auto [x, y] : {std::pair{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 0}, {0, 3}, {1, 4}}) {
      sim.link(*nodes[x], *nodes[y], lossy);
    }
    for (SimNode* node : nodes) {
      auto d = create_destination(node->transport.identity, Direction::In, DestinationType::Single, "quonet",
                                  {"mesh"})
                   .value();
      d.resource_strategy = RESOURCE_ACCEPT_ALL;
      destinations.push_back(d.destination_hash);
      node->core->register_destination(std::move(d));
      node->core->register_request_handler(destinations.back(), "/echo", RequestPolicy::AllowAll);
    }
    seen.assign(nodes.size(), 0);
    announce_all();
    sim.run_for(20'000);
  }

  void announce_all() {
    for (std::size_t i = 0; i < nodes.size(); ++i) nodes[i]->take(nodes[i]->core->send_announce(destinations[i]).value());
  }

  bool chance(std::uint64_t one_in) { return choices.uniform(one_in) == 0; }

  // Answers requests; counts what arrived.
  void serve() {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      SimNode& node = *nodes[i];
      for (; seen[i] < node.node_events.size(); ++seen[i]) {
        const NodeEvent event = node.node_events[seen[i]];
        if (const auto* request = std::get_if<event::RequestReceived>(&event)) {
          auto answer = node.core->send_response(request->link_id, request->request_id, request->data);
          if (answer) {
            node.take(std::move(*answer));
            ++requests_answered;
          }
        } else if (std::holds_alternative<event::LinkEstablished>(event)) {
          ++links_established;
        } else if (const auto* done = std::get_if<event::ResourceCompleted>(&event)) {
          if (!done->outgoing) ++resources_completed;
        } else if (std::holds_alternative<event::MessageReceived>(event)) {
          ++messages_received;
        }
      }
    }
  }

  // One second of application work.
  void act(bool open_links) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      SimNode& node = *nodes[i];
      NodeCore& core = *node.core;
      if (open_links && core.links.size() < 6 && chance(6)) {
        const std::size_t to = (i + 1 + choices.uniform(nodes.size() - 1)) % nodes.size();
        if (core.transport.storage.get_path(destinations[to]) != nullptr) {
          auto opened = core.initiate_link(destinations[to], nodes[to]->transport.identity.ed25519_public_key());
          if (opened) {
            node.take(std::move(opened->output));
            ++links_opened;
          }
        }
      }
      std::vector<LinkId> ids;
      for (const auto& [id, link] : core.links) {
        if (link.status == LinkStatus::Active) ids.push_back(core.origin_link_id(id));
      }
      for (const LinkId& id : ids) {
        const LinkId current = core.resolve_link_id(id);
        if (!core.links.contains(current)) continue;
        const bool initiator = core.links.at(current).initiator;
        if (chance(4)) {
          Bytes message(1 + choices.uniform(200), static_cast<std::uint8_t>(i));
          if (auto out = core.send_on_link(id, message)) node.take(std::move(*out));
        }
        if (initiator && chance(10)) {
          Bytes body{0xC4, 3, 'a', 'b', 'c'};
          if (auto out = core.send_link_request(id, "/echo", ByteView(body))) node.take(std::move(out->second));
        }
        if (chance(40)) {
          if (auto snapshot = core.prepare_resource_offer(id)) {
            Bytes data(2000 + choices.uniform(20'000), static_cast<std::uint8_t>(choices.uniform(256)));
            if (auto built = NodeCore::build_resource_offer(*snapshot, std::move(data), std::nullopt, true, node.random)) {
              if (auto committed = core.commit_resource_offer(std::move(*built))) {
                node.take(std::move(committed->second));
              }
            }
          }
        }
        if (initiator && chance(90)) node.take(core.close_link(id));
      }
    }
  }

  void check_tables() {
    for (SimNode* node : nodes) expect_link_tables_consistent(*node);
  }
};

TEST(NodeMeshScenario, SixNodesOpenAndCloseLinksForAStretchOfTime) {
  const std::uint64_t seed = env_number("QUONET_MESH_SEED", 20261217);
  const std::uint64_t minutes = env_number("QUONET_MESH_MINUTES", 10);
  SCOPED_TRACE("QUONET_MESH_SEED=" + std::to_string(seed));
  Mesh mesh(seed);

  const std::uint64_t seconds = minutes * 60;
  for (std::uint64_t s = 0; s < seconds && !testing::Test::HasFailure(); ++s) {
    mesh.act(true);
    mesh.sim.run_for(1000);
    mesh.serve();
    mesh.check_tables();
    // Paths come and go with the links' own path requests; announces keep
    // them known.
    if (s % 300 == 299) mesh.announce_all();
  }
  EXPECT_GT(mesh.links_established, 10u);
  EXPECT_GT(mesh.messages_received, 10u);
  EXPECT_GT(mesh.requests_answered, 5u);
  EXPECT_GT(mesh.resources_completed, 0u);

  // Every initiator closes what it holds; the responders' ends follow by the
  // peer's close or by going stale.
  for (SimNode* node : mesh.nodes) {
    std::vector<LinkId> ids;
    for (const auto& [id, link] : node->core->links) {
      if (link.initiator) ids.push_back(id);
    }
    for (const LinkId& id : ids) node->take(node->core->close_link(id));
  }
  for (int s = 0; s < 900 && !testing::Test::HasFailure(); ++s) {
    mesh.sim.run_for(1000);
    mesh.serve();
    mesh.check_tables();
  }

  for (SimNode* node : mesh.nodes) {
    SCOPED_TRACE(node->name);
    const NodeCore& core = *node->core;
    EXPECT_TRUE(core.links.empty());
    EXPECT_TRUE(core.link_request_retries.empty());
    EXPECT_TRUE(core.link_id_aliases.empty());
    EXPECT_TRUE(core.link_id_origins.empty());
    EXPECT_TRUE(core.link_receipts.entries.empty());
    EXPECT_TRUE(core.pending_requests.empty());
    EXPECT_TRUE(core.outgoing_request_resources.empty());
    EXPECT_TRUE(core.incoming_response_resources.empty());
    EXPECT_TRUE(core.pending_outgoing_links.empty());
    EXPECT_TRUE(core.transport.local_links.empty());
    EXPECT_TRUE(core.link_schedule.empty());
    EXPECT_EQ(core.polled_links, 0u);
    for (const auto& row : core.transport.storage.storage_table_sizes()) {
      // A duplicate-cache generation turns over once it holds more than its
      // half of the cap, so the previous one keeps that one entry more.
      const bool generation = row.name == "packet_cache" || row.name == "packet_cache_prev";
      if (row.cap != 0) {
        EXPECT_LE(row.entries, row.cap + (generation ? 1 : 0)) << row.name;
      }
    }
    EXPECT_EQ(node->overdue_after_tick, 0u) << "a tick left a node timer due";
    EXPECT_EQ(node->kept_deadline_mismatches, 0u) << "the kept wake-up time differed from the recomputed one";
    if (node->transport_overdue_after_tick > 0) {
      std::cout << node->name << ": " << node->transport_overdue_after_tick
                << " tick(s) left a transport timer due\n";
    }
    EXPECT_LT(node->longest_idle_run, 2u) << "the wake-up asked twice in a row for a tick that changed nothing";
  }
}

}  // namespace
}  // namespace quonet_test
