// A whole network of routing nodes run for an hour of simulated time: a
// random connected topology of links and shared segments, every node
// announcing its one destination at the start and again twenty minutes later
// with a newer emission time. The run is held to properties of the whole
// network: paths are never shorter than the shortest route and their next
// hops lead there; relays send each announce a bounded number of times; no
// table outgrows its cap (some nodes get tiny caps); and the transport's
// deadline never asks twice in a row for a tick that does nothing.
//
// Two timings. In lockstep, announces start on tick boundaries, every node
// ticks every 500 ms and ingress control is off, so every relay sends within
// the tick after it heard an announce: copies travel hop by hop in step and
// the shortest route always arrives first. There every node must know every
// destination at exactly its breadth-first hop count, and every relay send
// each announce at most twice.
// In free timing, with the defaults, announces start at any millisecond,
// relay jitter crosses tick boundaries, ingress bursts hold copies back for
// tens of seconds and two nodes have announce queues (one of them in a
// duty-cycle hold while it has a backlog). Then a copy over a shorter route
// may come late: the path is corrected, but a relay whose rebroadcast was
// still pending sends the hop count it first heard, and a relay that had
// finished accepts the better copy as new and sends it twice more. A relay
// that hears two neighbours pass an announce on before its own turn still
// sends it once, so nodes behind it learn it too. So there every node must
// know every destination, a neighbour's 1 hop away; other paths may be long
// but never short; and a relay sends an announce at most twice, except that
// a better copy accepted as new may be sent twice more: each hop count of an
// announce at most twice.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <numeric>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "quonet_core/announce.h"
#include "quonet_core/destination.h"
#include "quonet_core/packet.h"
#include "quonet_core/random.h"
#include "quonet_core/transport/query.h"
#include "quonet_core/transport/inbound.h"
#include "quonet_core/transport/internal/announce_queue.h"
#include "quonet_core/transport/internal/wall_clock.h"
#include "quonet_core/transport/jobs.h"
#include "sim/simulator.h"
#include "support/transcript.h"

namespace quonet_core::transport {
namespace network_scenario {

using quonet_sim::SimNode;
using quonet_sim::Simulation;

constexpr std::size_t NODE_COUNT = 10;
constexpr std::uint64_t WALL_START_SECS = 1'800'000'000;
constexpr std::uint64_t RUN_MS = 3'600'000;
constexpr std::uint64_t REANNOUNCE_AT_MS = 1'200'000;
// Announces of one wave start within this window, in a seeded order.
constexpr std::uint64_t WAVE_SPREAD_MS = 3'000;
// Ticks are short while a wave is busy and long in the quiet that follows.
constexpr std::uint64_t WAVE_BUSY_MS = 120'000;
constexpr std::uint64_t FREE_TICK_MS = 250;
constexpr std::uint64_t LOCKSTEP_TICK_MS = 500;
constexpr std::uint64_t QUIET_TICK_MS = 1'000;
// Announce queues in free timing: 2% of 50 kbit/s takes 1464 ms for a
// 183-byte relayed announce, so a wave leaves a backlog.
constexpr std::uint32_t QUEUE_BITRATE = 50'000;
constexpr std::size_t QUEUED_NODES[] = {2, 6};
// The first queued interface of node 2 goes into a duty-cycle hold for this
// long once it has a backlog in the first wave.
constexpr std::uint64_t DUTY_HOLD_MS = 10'000;
constexpr std::uint32_t UNREACHABLE = UINT32_MAX;
// More immediate ticks than this in one go is a deadline that spins.
constexpr int IMMEDIATE_TICK_LIMIT = 16;
// Violations kept per kind, so a systematic fault does not flood the output.
constexpr std::size_t FAILURES_KEPT = 8;

// Tiny caps for the nodes that must show the tables stay bounded under
// pressure. The path table keeps its default: a node that cannot hold every
// path cannot be asked to know every destination.
constexpr StorageCaps TINY_CAPS{.packet_cache = 8,
                                .known_identities = 3,
                                .paths = 8192,
                                .reverse_table = 4,
                                .link_table = 4,
                                .announce_table = 16384,
                                .destinations = 4,
                                .local_clients = 2,
                                .receipts = 2};
constexpr bool has_tiny_caps(std::size_t node) { return node % 4 == 1; }  // nodes 1, 5 and 9
// The tables those caps fill in this scenario.
const std::vector<std::string> TABLES_FILLED_BY_TINY_CAPS = {"packet_cache", "known_identities", "announce_cache",
                                                             "announce_rate_table"};
// The duplicate cache ages its current generation only once it holds more
// than half the cap, so each generation holds one hash more than the half
// that the size report gives as its cap for a moment.
const std::set<std::string> ONE_OVER_HALF_CAP_TABLES = {"packet_cache", "packet_cache_prev"};

// ---------------------------------------------------------------------------
// The topology.

struct Topology {
  // Node indexes on each segment; a segment of two is a point-to-point link.
  std::vector<std::vector<std::size_t>> segments;
  // Hops between two nodes (a neighbour is 1 away), by breadth-first search.
  std::vector<std::vector<std::uint32_t>> hops;

  bool adjacent(std::size_t a, std::size_t b) const { return a != b && hops[a][b] == 1; }

  std::string describe() const {
    std::string out;
    for (const auto& members : segments) {
      out += "{";
      for (std::size_t i = 0; i < members.size(); ++i) out += fmt::format("{}N{}", i ? " " : "", members[i]);
      out += "} ";
    }
    return out;
  }
};

std::vector<std::vector<std::uint32_t>> breadth_first_hops(std::size_t n,
                                                           const std::vector<std::vector<std::size_t>>& segments) {
  std::vector<std::vector<std::size_t>> neighbours(n);
  for (const auto& members : segments) {
    for (std::size_t a : members) {
      for (std::size_t b : members) {
        if (a != b) neighbours[a].push_back(b);
      }
    }
  }
  std::vector<std::vector<std::uint32_t>> hops(n, std::vector<std::uint32_t>(n, UNREACHABLE));
  for (std::size_t origin = 0; origin < n; ++origin) {
    std::deque<std::size_t> queue{origin};
    hops[origin][origin] = 0;
    while (!queue.empty()) {
      const std::size_t at = queue.front();
      queue.pop_front();
      for (std::size_t next : neighbours[at]) {
        if (hops[origin][next] != UNREACHABLE) continue;
        hops[origin][next] = hops[origin][at] + 1;
        queue.push_back(next);
      }
    }
  }
  return hops;
}

// Two shared segments of three nodes, links joining the pieces until the
// graph is connected, then a few links more so that routes of different
// lengths compete.
Topology random_topology(std::uint64_t seed, std::size_t n) {
  SeededRandom random(seed);
  Topology topology;
  std::vector<std::size_t> component(n);
  std::iota(component.begin(), component.end(), 0);
  auto find = [&](std::size_t x) {
    while (component[x] != x) x = component[x] = component[component[x]];
    return x;
  };
  auto add_segment = [&](std::vector<std::size_t> members) {
    for (std::size_t m : members) component[find(m)] = find(members[0]);
    topology.segments.push_back(std::move(members));
  };

  for (int s = 0; s < 2; ++s) {
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    for (std::size_t i = 0; i < 3; ++i) std::swap(order[i], order[i + random.uniform(n - i)]);
    add_segment({order[0], order[1], order[2]});
  }
  for (;;) {
    std::size_t pieces = 0;
    for (std::size_t i = 0; i < n; ++i) pieces += find(i) == i ? 1 : 0;
    if (pieces == 1) break;
    const std::size_t a = random.uniform(n);
    const std::size_t b = random.uniform(n);
    if (find(a) != find(b)) add_segment({a, b});
  }
  for (int extra = 0; extra < 3;) {
    const std::size_t a = random.uniform(n);
    const std::size_t b = random.uniform(n);
    if (a == b || breadth_first_hops(n, topology.segments)[a][b] == 1) continue;
    add_segment({a, b});
    ++extra;
  }
  topology.hops = breadth_first_hops(n, topology.segments);
  return topology;
}

TEST(NetworkScenarioTopology, ConnectedWithSharedSegmentsAndCycles) {
  for (std::uint64_t seed : {1, 2, 3, 4, 5, 6, 7, 8}) {
    const Topology t = random_topology(seed, NODE_COUNT);
    SCOPED_TRACE(t.describe());
    std::size_t shared = 0;
    std::size_t edges = 0;
    for (const auto& members : t.segments) {
      shared += members.size() > 2 ? 1 : 0;
      edges += members.size() * (members.size() - 1) / 2;
    }
    EXPECT_EQ(shared, 2u);
    EXPECT_GE(edges, NODE_COUNT + 2) << "a tree has n-1 edges; the extra links make cycles";
    for (std::size_t a = 0; a < NODE_COUNT; ++a) {
      for (std::size_t b = 0; b < NODE_COUNT; ++b) {
        EXPECT_NE(t.hops[a][b], UNREACHABLE);
        EXPECT_EQ(t.hops[a][b], t.hops[b][a]);
      }
    }
  }
  // Breadth-first distances on a known shape: a ring of four with a tail.
  const auto hops = breadth_first_hops(5, {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {3, 4}});
  EXPECT_EQ(hops[0][2], 2u);
  EXPECT_EQ(hops[1][4], 3u);
  EXPECT_EQ(hops[0][4], 2u);
  EXPECT_EQ(breadth_first_hops(3, {{0, 1, 2}})[0][2], 1u) << "a shared segment makes every member a neighbour";
}

// ---------------------------------------------------------------------------
// The run.

enum class Timing { Lockstep, Free };

// What a tick may change that the next tick depends on: the table sizes, the
// announce table and queues, the paths and the held announces. Compared only
// around ticks the deadline asked for at once, so its cost does not matter.
std::string progress_fingerprint(const Transport& t) {
  std::string out;
  auto add = [&out](std::string s) {
    out += s;
    out += ';';
  };
  for (const auto& row : t.storage.storage_table_sizes()) add(fmt::format("{}={}", row.name, row.entries));
  for (const Hash16& key : t.storage.announce_table_keys()) {
    const AnnounceEntry* e = t.storage.get_announce_entry(key);
    if (e == nullptr) continue;
    add(fmt::format("ann {} {} {} {} {} {}", to_hex(key), e->retransmit_timeout.value_or(0),
                    e->retransmit_timeout.has_value(), e->retries, e->local_rebroadcasts, e->hops));
  }
  for (const auto& [key, path] : t.storage.path_destinations()) {
    add(fmt::format("path {} {} {} {}", to_hex(key), path.hops, path.expires, path.interface));
  }
  for (const auto& [id, record] : t.interfaces) {
    if (!record.announce_queue) continue;
    add(fmt::format("queue {} {} {}", id, record.announce_queue->items.size(), record.announce_queue->next_tx_at));
  }
  add(fmt::format("held {}", t.held_announces.size()));
  for (const auto& [id, record] : t.interfaces) {
    if (!record.held.empty()) add(fmt::format("ingress {} {}", id, record.held.size()));
  }
  add(fmt::format("discovery {}", t.discovery.last_retry_ms));
  return out;
}

class Scenario {
 public:
  Scenario(std::uint64_t seed, Timing timing)
      : timing(timing), sim(seed), topology(random_topology(seed, NODE_COUNT)), random(seed + 99) {
    TransportConfig config;
    config.enable_transport = true;
    for (std::size_t i = 0; i < NODE_COUNT; ++i) {
      SimNode& n =
          sim.add_node(fmt::format("N{}", i), config, has_tiny_caps(i) ? TINY_CAPS : StorageCaps::compact_caps());
      destinations.push_back(create_destination(n.transport.identity, Direction::In, DestinationType::Single, "quonet",
                                                {"scenario", fmt::format("n{}", i)})
                                 .value());
      n.transport.local_destinations.insert(destinations.back().destination_hash);
      n.on_frame = [this, i](SimNode& node, InterfaceId interface, const Bytes& frame) {
        receive(i, node, interface, frame);
      };
      n.on_tick = [this, i](SimNode& node) { tick(i, node); };
    }
    for (std::size_t s = 0; s < topology.segments.size(); ++s) {
      std::vector<SimNode*> nodes;
      for (std::size_t m : topology.segments[s]) nodes.push_back(sim.nodes()[m].get());
      for (InterfaceId id : sim.connect(nodes)) segment_of_interface[id] = s;
    }
    if (timing == Timing::Lockstep) {
      for (auto& n : sim.nodes()) {
        for (auto& iface : n->interfaces) set_ingress_control(n->transport, iface->id(), false);
      }
    } else {
      for (std::size_t i : QUEUED_NODES) {
        for (auto& iface : node(i).interfaces) node(i).transport.configure_announce_queue(iface->id(), QUEUE_BITRATE);
      }
    }
    latest_emission.resize(NODE_COUNT);
  }

  const Timing timing;
  Simulation sim;
  const Topology topology;
  SeededRandom random;
  std::vector<Destination> destinations;
  // The topology segment each interface is on.
  std::map<InterfaceId, std::size_t> segment_of_interface;
  std::vector<std::uint64_t> latest_emission;

  // Invariant violations seen, by kind; the first few of each are kept.
  std::map<std::string, std::vector<std::string>> failures;
  std::map<std::string, std::size_t> failure_counts;
  std::vector<std::string> inbound_errors;
  // The most entries each node's tables held at any check, in the order of
  // the size report.
  std::vector<std::vector<StorageTableSize>> peaks{NODE_COUNT};
  // Ticks at which a queue in duty hold had a backlog its drain could not
  // move: where a deadline taken from the queue alone would spin.
  std::size_t held_backlog_ticks = 0;
  std::size_t immediate_ticks = 0;

  SimNode& node(std::size_t i) { return *sim.nodes()[i]; }
  const Hash16& dest(std::size_t i) const { return destinations[i].destination_hash; }

  void fail(const std::string& kind, std::string text) {
    if (failure_counts[kind]++ < FAILURES_KEPT) failures[kind].push_back(std::move(text));
  }

  // As the node sends a management announce: built with the emission time of
  // the wall clock, cached, broadcast, its one retry scheduled.
  void announce(std::size_t i) {
    SimNode& n = node(i);
    Transport& t = n.transport;
    const std::uint64_t now = sim.clock.now_ms();
    sim.clock.set_unix_secs(WALL_START_SECS + now / 1000);
    const std::uint64_t emission = check_wall_clock(t, now);
    ASSERT_GT(emission, latest_emission[i]) << "each wave must carry a newer emission";
    latest_emission[i] = emission;
    const Packet packet = build_announce(destinations[i], std::nullopt, n.random, now, emission).value();
    const Bytes packed = pack_packet(packet).value();
    t.storage.insert_cached_announce(dest(i), packed);
    t.broadcast(packed);
    schedule_own_announce_retries(t, dest(i), packed);
    n.flush();
  }

  void receive(std::size_t i, SimNode& n, InterfaceId interface, const Bytes& frame) {
    Transport& t = n.transport;
    const std::size_t first_event = t.events.size();
    if (auto result = inbound(t, interface, frame); !result) {
      inbound_errors.push_back(fmt::format("{}: {}", n.name, display_text(result.error())));
    }
    // The node keeps the identity of every accepted announce.
    for (std::size_t k = first_event; k < t.events.size(); ++k) {
      if (const auto* received = std::get_if<AnnounceReceived>(&t.events[k])) {
        KnownIdentity record;
        record.public_key = received->announce.public_key;
        record.app_data = received->announce.app_data;
        record.time = sim.clock.now_ms();
        record.packet_hash = packet_hash(frame);
        t.storage.insert_known_identity(received->announce.destination_hash, record);
      }
    }
    check_caps(i, t);
  }

  // The node's tick as a driver that honours the deadline runs it: a deadline
  // at or before now gets another tick at once.
  void tick(std::size_t i, SimNode& n) {
    Transport& t = n.transport;
    const std::uint64_t now = sim.clock.now_ms();
    for (const auto& [id, record] : t.interfaces) {
      const auto& queue = record.announce_queue;
      if (record.duty_hold && queue && !queue->items.empty() && queue->next_tx_at <= now) ++held_backlog_ticks;
    }
    const std::size_t first_action = t.pending_actions.size();
    const std::size_t first_event = t.events.size();
    run_jobs(t);
    // A tick that adds to a table also sends or reports something (an
    // emission fills the duplicate cache, a released announce reports its
    // path), so the quiet ticks that only expire need no look at the sizes.
    if (t.pending_actions.size() != first_action || t.events.size() != first_event) check_caps(i, t);
    for (int round = 1;; ++round) {
      const std::optional<std::uint64_t> deadline = next_deadline_ms(t);
      if (!deadline || *deadline > now) return;
      if (round > IMMEDIATE_TICK_LIMIT) {
        fail("deadline", fmt::format("{} at {} ms: still due after {} immediate ticks", n.name, now, round - 1));
        return;
      }
      ++immediate_ticks;
      const std::size_t actions = t.pending_actions.size();
      const std::size_t events = t.events.size();
      const std::string before = progress_fingerprint(t);
      run_jobs(t);
      check_caps(i, t);
      const bool progressed =
          t.pending_actions.size() != actions || t.events.size() != events || progress_fingerprint(t) != before;
      const std::optional<std::uint64_t> after = next_deadline_ms(t);
      if (!progressed && after && *after <= now) {
        fail("deadline", fmt::format("{} at {} ms: deadline {} asked twice in a row for a tick that changed nothing",
                                     n.name, now, *after));
        return;
      }
    }
  }

  void check_caps(std::size_t i, const Transport& t) {
    std::vector<StorageTableSize> rows = t.storage.storage_table_sizes();
    if (peaks[i].empty()) peaks[i] = rows;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const StorageTableSize& row = rows[r];
      peaks[i][r].entries = std::max(peaks[i][r].entries, row.entries);
      if (row.cap == 0 || row.entries <= row.cap) continue;
      if (row.entries > row.cap + 1 || !ONE_OVER_HALF_CAP_TABLES.contains(row.name)) {
        fail("cap", fmt::format("N{} at {} ms: {} holds {} entries, cap {}", i, sim.clock.now_ms(), row.name,
                                row.entries, row.cap));
      }
    }
  }

  // Every node announces once, in a seeded order, then the wave runs its
  // course with short ticks.
  void wave(std::uint64_t at) {
    sim.tick_ms = timing == Timing::Lockstep ? LOCKSTEP_TICK_MS : FREE_TICK_MS;
    std::vector<std::pair<std::uint64_t, std::size_t>> starts;
    for (std::size_t i = 0; i < NODE_COUNT; ++i) {
      const std::uint64_t offset = timing == Timing::Lockstep
                                       ? LOCKSTEP_TICK_MS * random.uniform(WAVE_SPREAD_MS / LOCKSTEP_TICK_MS)
                                       : random.uniform(WAVE_SPREAD_MS);
      starts.emplace_back(at + offset, i);
    }
    std::sort(starts.begin(), starts.end());
    for (const auto& [when, i] : starts) {
      sim.run_until(when);
      announce(i);
    }
    if (timing == Timing::Free && at == 0) {
      // The radio's duty cycle stops the first queue that builds a backlog.
      Transport& held = node(QUEUED_NODES[0]).transport;
      const auto& [id, record] = *std::find_if(held.interfaces.begin(), held.interfaces.end(),
                                               [](const auto& entry) { return entry.second.announce_queue.has_value(); });
      const AnnounceQueue& queue = *record.announce_queue;
      while (queue.items.empty() && sim.clock.now_ms() < at + WAVE_BUSY_MS) sim.run_for(FREE_TICK_MS);
      held.set_interface_duty_hold(id, true);
      sim.run_for(DUTY_HOLD_MS);
      held.set_interface_duty_hold(id, false);
    }
    sim.run_until(at + WAVE_BUSY_MS);
    sim.tick_ms = QUIET_TICK_MS;
  }

  struct PathFigures {
    std::size_t missing = 0;
    std::size_t above_shortest = 0;
  };

  // In lockstep every node knows every other node's destination from its
  // newest announce, at exactly its breadth-first distance, behind a next hop
  // that is a neighbour one hop closer. In free timing every destination is
  // known too, and a neighbour's is direct and 1 hop away; any other path
  // may be longer than the shortest route, but never shorter,
  // and a path from the newest announce leads through a neighbour whose own
  // path is strictly shorter, so following next hops reaches the destination.
  // The path's interface always reaches its next hop.
  PathFigures check_paths(const std::string& when) {
    const bool strict = timing == Timing::Lockstep;
    PathFigures figures;
    for (std::size_t u = 0; u < NODE_COUNT; ++u) {
      const Transport& t = node(u).transport;
      for (std::size_t v = 0; v < NODE_COUNT; ++v) {
        if (u == v) continue;
        const std::string where = fmt::format("{}: N{} -> N{}", when, u, v);
        const std::uint32_t distance = topology.hops[u][v];
        const bool exact = strict || distance == 1;
        const PathEntry* path = t.storage.get_path(dest(v));
        if (path == nullptr) {
          fail("path", where + ": no path");
          ++figures.missing;
          continue;
        }
        const std::vector<RandomHash> blobs(path->random_blobs.begin(), path->random_blobs.end());
        const bool newest = latest_emission_time(blobs) == latest_emission[v];
        if (exact && !newest) {
          fail("path", fmt::format("{}: newest emission on the path {}, announced {}", where,
                                   latest_emission_time(blobs), latest_emission[v]));
        }
        if (path->hops < distance || (exact && path->hops != distance)) {
          fail("path", fmt::format("{}: {} hops, the shortest route is {}", where, path->hops, distance));
          continue;
        }
        figures.above_shortest += path->hops > distance ? 1 : 0;
        std::optional<std::size_t> next;
        for (std::size_t w = 0; w < NODE_COUNT; ++w) {
          if (path->next_hop == node(w).transport.transport_id) next = w;
        }
        if (path->hops == 1) {
          if (path->next_hop) fail("path", where + ": a neighbour's path names a next hop");
        } else if (!next || !topology.adjacent(u, *next)) {
          fail("path", where + ": the next hop is not a neighbour");
          continue;
        } else if (newest) {
          const PathEntry* onward = node(*next).transport.storage.get_path(dest(v));
          if (onward == nullptr || onward->hops >= path->hops) {
            fail("path",
                 fmt::format("{}: next hop N{} is no closer ({} hops)", where, *next, onward ? onward->hops : 0));
          }
        }
        const auto& members = topology.segments[segment_of_interface.at(path->interface)];
        if (std::find(members.begin(), members.end(), next.value_or(v)) == members.end()) {
          fail("path", where + ": the path's interface does not reach its next hop");
        }
      }
    }
    return figures;
  }

  // Relayed copies of each announce (destination and random hash) per
  // sending interface and receiver: one transmission on a segment gives one
  // record per other member. Own announces and their retries are not relays,
  // nor are path responses. In lockstep a relay sends each announce at most
  // twice, its first emission and one retry. In free timing a relay that
  // hears a copy over a shorter route after its rebroadcast is done accepts
  // and relays it again, so the bound holds per hop count. Returns how many
  // (announce, sender, receiver) triples got more than two copies.
  std::size_t check_relays() {
    using Key = std::tuple<Hash16, RandomHash, std::string, std::string>;
    std::map<Key, std::vector<std::size_t>> copies;
    const auto& frames = sim.frames();
    for (std::size_t k = 0; k < frames.size(); ++k) {
      auto packet = unpack_packet(frames[k].frame);
      if (!packet || packet->packet_type != PacketType::Announce) continue;
      if (packet->context == PacketContext::PathResponse) continue;
      auto data = parse_announce(*packet);
      if (!data) continue;
      const std::string sender = frames[k].from.substr(0, frames[k].from.find('/'));
      if (sim.node(sender).transport.local_destinations.contains(data->destination_hash)) continue;
      copies[Key{data->destination_hash, data->random_hash, frames[k].from, frames[k].to}].push_back(k);
    }
    if (copies.empty()) fail("relay", "nothing was relayed");

    std::vector<std::string> dump_lines;
    std::size_t above_two = 0;
    for (const auto& [key, indexes] : copies) {
      above_two += indexes.size() > 2 ? 1 : 0;
      std::map<std::uint8_t, std::size_t> per_hops;
      for (std::size_t k : indexes) ++per_hops[frames[k].frame[1]];
      const bool repeated = std::any_of(per_hops.begin(), per_hops.end(), [](const auto& p) { return p.second > 2; });
      if (!repeated && (timing == Timing::Free || indexes.size() <= 2)) continue;
      if (dump_lines.empty()) {
        std::istringstream dump(sim.dump_frames());
        for (std::string line; std::getline(dump, line);) dump_lines.push_back(line);
      }
      std::string excerpt;
      for (std::size_t k : indexes) excerpt += "\n    " + dump_lines.at(k);
      fail("relay", fmt::format("{} sent the announce of {} (random hash {}) {} times to {}:{}", std::get<2>(key),
                                to_hex(std::get<0>(key)).substr(0, 12), to_hex(std::get<1>(key)), indexes.size(),
                                std::get<3>(key), excerpt));
    }
    return above_two;
  }

  std::string report() const {
    std::string out = "topology " + topology.describe() + "\n";
    for (const auto& [kind, texts] : failures) {
      out += fmt::format("{} violation(s) of kind {}:\n", failure_counts.at(kind), kind);
      for (const auto& text : texts) out += "  " + text + "\n";
    }
    return out;
  }
};

struct ScenarioCase {
  const char* name;
  std::uint64_t seed;
  Timing timing;
};

void PrintTo(const ScenarioCase& c, std::ostream* out) { *out << c.name << " (seed " << c.seed << ")"; }

class NetworkScenario : public ::testing::TestWithParam<ScenarioCase> {};

TEST_P(NetworkScenario, AnHourOfAnnounces) {
  Scenario s(GetParam().seed, GetParam().timing);
  s.wave(0);
  s.sim.run_until(REANNOUNCE_AT_MS - 1);
  const auto first = s.check_paths("after the first announces");
  s.wave(REANNOUNCE_AT_MS);
  s.sim.run_until(RUN_MS);
  const auto last = s.check_paths("after an hour");
  const std::size_t relayed_above_two = s.check_relays();

  EXPECT_TRUE(s.failures.empty()) << s.report();
  EXPECT_TRUE(s.inbound_errors.empty()) << s.inbound_errors.front();
  for (std::size_t i = 0; i < NODE_COUNT; ++i) {
    if (!has_tiny_caps(i)) continue;
    for (const std::string& table : TABLES_FILLED_BY_TINY_CAPS) {
      auto peak =
          std::find_if(s.peaks[i].begin(), s.peaks[i].end(), [&](const auto& row) { return row.name == table; });
      ASSERT_NE(peak, s.peaks[i].end()) << table;
      EXPECT_GE(peak->entries, peak->cap) << "N" << i << "'s " << table << " never reached its cap";
    }
  }
  if (GetParam().timing == Timing::Free) {
    EXPECT_GT(s.held_backlog_ticks, 0u) << "the duty-cycle hold never met a backlog";
  }
  RecordProperty("paths_missing_after_first_wave", static_cast<int>(first.missing));
  RecordProperty("paths_above_shortest_after_first_wave", static_cast<int>(first.above_shortest));
  RecordProperty("paths_missing_after_an_hour", static_cast<int>(last.missing));
  RecordProperty("paths_above_shortest_after_an_hour", static_cast<int>(last.above_shortest));
  RecordProperty("relayed_more_than_twice", static_cast<int>(relayed_above_two));
  RecordProperty("immediate_ticks", static_cast<int>(s.immediate_ticks));
  quonet_test::expect_transcript(std::string("hour_") + GetParam().name, quonet_test::transcript(s.sim, s.sim.nodes()));
}

INSTANTIATE_TEST_SUITE_P(Timings, NetworkScenario,
                         ::testing::Values(ScenarioCase{"Lockstep", 11, Timing::Lockstep},
                                           ScenarioCase{"Free", 12, Timing::Free},
                                           ScenarioCase{"FreeOtherTopology", 30, Timing::Free}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace network_scenario
}  // namespace quonet_core::transport
