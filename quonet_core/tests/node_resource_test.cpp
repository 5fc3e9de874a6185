// Resources between whole nodes across a relay: a segmented offer with
// metadata under loss, the acceptance strategies, the proof cache, response
// resources, and packets from someone who does not hold the link key.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "quonet_core/destination.h"
#include "quonet_core/hash.h"
#include "quonet_core/link/link.h"
#include "quonet_core/msgpack.h"
#include "quonet_core/node/node.h"
#include "quonet_core/node/request_body.h"
#include "quonet_core/packet.h"
#include "quonet_core/random.h"
#include "quonet_core/resource/advertisement.h"
#include "quonet_core/resource/incoming.h"
#include "quonet_core/resource/outgoing.h"
#include "quonet_core/resource/payload.h"
#include "sim/simulator.h"
#include "support/python.h"

namespace quonet_test {
namespace {

using namespace quonet_core;
using namespace quonet_core::node;
using quonet_sim::SegmentOptions;
using quonet_sim::SimNode;
using quonet_sim::Simulation;

template <typename E>
std::vector<E> resource_events_of(const std::vector<NodeEvent>& events) {
  std::vector<E> out;
  for (const auto& e : events) {
    if (const auto* x = std::get_if<E>(&e)) out.push_back(*x);
  }
  return out;
}

// Half text, half noise: compression helps a little, not much.
Bytes resource_payload(std::size_t size, std::uint64_t seed) {
  SeededRandom random(seed);
  Bytes data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = (i / 64) % 2 ? static_cast<std::uint8_t>(i % 7 + 'a') : 0;
  for (std::size_t i = 0; i < size; i += 2) data[i] = random.bytes<1>()[0];
  return data;
}

bool is_resource_proof(ByteView frame) {
  auto packet = unpack_packet(frame);
  return packet && packet->packet_type == PacketType::Proof && packet->context == PacketContext::ResourcePrf;
}

// A - R - B with an Active link from A to a destination on B whose links
// take `strategy`.
struct ResourceNet {
  Simulation sim{91, 100'000};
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
  // stale timer stays out of the way of long transfers over lossy segments.
  static transport::TransportConfig end_node() {
    transport::TransportConfig config;
    config.keepalive_interval = 3600;
    return config;
  }

  static NodeSettings with_policy(resource::ResourceWindowPolicy policy) {
    NodeSettings settings;
    settings.window_policy = policy;
    return settings;
  }

  explicit ResourceNet(std::uint8_t strategy,
                       resource::ResourceWindowPolicy policy = resource::ResourceWindowPolicy::Current)
      : a(sim.add_core_node("A", end_node(), with_policy(policy))),
        r(sim.add_core_node("R", routing())),
        b(sim.add_core_node("B", end_node(), with_policy(policy))) {
    sim.link(a, r);
    sim.link(r, b);
    auto d =
        create_destination(b.transport.identity, Direction::In, DestinationType::Single, "quonet", {"res"}).value();
    d.resource_strategy = strategy;
    destination = d.destination_hash;
    b.core->register_destination(std::move(d));
    b.take(b.core->send_announce(destination).value());
    sim.run_for(5000);
    auto opened = a.core->initiate_link(destination, b.transport.identity.ed25519_public_key());
    EXPECT_TRUE(opened.has_value());
    link_id = opened->link_id;
    a.take(std::move(opened->output));
    sim.run_for(3000);
    EXPECT_EQ(b.core->links.at(link_id).status, LinkStatus::Active);
  }

  void set_segments(SegmentOptions options) {
    sim.set_segment_options(*a.interfaces.front(), options);
    sim.set_segment_options(*b.interfaces.front(), options);
  }

  // The three steps of an offer from A.
  Hash32 offer(Bytes data, std::optional<Bytes> metadata = std::nullopt, bool compress = true) {
    auto snapshot = a.core->prepare_resource_offer(link_id);
    EXPECT_TRUE(snapshot.has_value());
    auto built = NodeCore::build_resource_offer(*snapshot, std::move(data), std::move(metadata), compress, a.random);
    EXPECT_TRUE(built.has_value());
    auto committed = a.core->commit_resource_offer(std::move(*built));
    EXPECT_TRUE(committed.has_value());
    a.take(std::move(committed->second));
    return committed->first;
  }

  std::vector<event::ResourceCompleted> completed(SimNode& node, bool outgoing) const {
    std::vector<event::ResourceCompleted> out;
    for (auto& e : resource_events_of<event::ResourceCompleted>(node.node_events)) {
      if (e.outgoing == outgoing) out.push_back(e);
    }
    return out;
  }
};

TEST(NodeResource, SegmentedOfferWithMetadataCrossesALossyRelay) {
  ResourceNet net(RESOURCE_ACCEPT_ALL);
  net.set_segments(SegmentOptions{0.05, 5, 3, 0});
  const Bytes data = resource_payload(2'621'440, 5);
  const Bytes metadata{0x81, 0xA4, 'n', 'a', 'm', 'e', 0xA3, 'a', '.', 'b'};
  std::vector<Bytes> proofs;
  net.sim.drop_frame = [&](ByteView frame) {
    if (is_resource_proof(frame)) proofs.emplace_back(frame.begin(), frame.end());
    return false;
  };
  const Hash32 first_hash = net.offer(data, metadata);
  // What an outside check needs of segment 1: its parts and the link key.
  std::string dump;
  {
    const link::Link& sender = net.a.core->links.at(net.link_id);
    const resource::OutgoingResource& segment = *sender.outgoing_resource;
    ASSERT_TRUE(segment.flags.compressed);
    dump += "key " + to_hex(*sender.token_key) + "\nrandom " + to_hex(segment.random_hash) + "\nhash " +
            to_hex(segment.resource_hash) + "\n";
    for (std::size_t i = 0; i < segment.parts.size(); ++i) dump += "part " + to_hex(segment.parts[i]) + "\n";
  }
  net.sim.run_for(900'000);

  // B's first proof, as it left B.
  ASSERT_FALSE(proofs.empty());
  auto proof_packet = unpack_packet(proofs.front());
  ASSERT_TRUE(proof_packet.has_value());
  ASSERT_TRUE(std::equal(first_hash.begin(), first_hash.end(), proof_packet->payload.view().begin()));
  dump += "proof " + to_hex(proof_packet->payload.view()) + "\n";
  auto checked = run_python("resource_segment_check.py", {}, dump);
  ASSERT_EQ(checked.status, 0) << checked.out;

  auto received = net.completed(net.b, false);
  ASSERT_EQ(received.size(), 3u);
  Bytes joined;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(received[i].segment_index, i + 1);
    EXPECT_EQ(received[i].total_segments, 3u);
    EXPECT_EQ(received[i].metadata.has_value(), i == 0);
    joined.insert(joined.end(), received[i].data.begin(), received[i].data.end());
  }
  EXPECT_EQ(received[0].metadata, metadata);
  EXPECT_EQ(full_hash(joined), full_hash(data));
  EXPECT_EQ(trimmed(checked.out), "ok " + to_hex(full_hash(received[0].data)) + " " + to_hex(metadata));
  auto sent = net.completed(net.a, true);
  ASSERT_EQ(sent.size(), 1u);
  // Progress on either side tells the segment under way, so that a whole
  // file's progress can be shown: every segment in turn, in order.
  for (const bool outgoing : {true, false}) {
    std::vector<std::uint32_t> positions;
    for (const auto& p : resource_events_of<event::ResourceProgress>((outgoing ? net.a : net.b).node_events)) {
      if (p.outgoing != outgoing) continue;
      EXPECT_EQ(p.total_segments, 3u);
      if (positions.empty() || positions.back() != p.segment_index) positions.push_back(p.segment_index);
    }
    EXPECT_EQ(positions, (std::vector<std::uint32_t>{1, 2, 3})) << (outgoing ? "sender" : "receiver");
  }
  EXPECT_TRUE(resource_events_of<event::ResourceFailed>(net.a.node_events).empty());
  EXPECT_FALSE(net.a.core->links.at(net.link_id).outgoing_resource.has_value());
  EXPECT_FALSE(net.a.core->links.at(net.link_id).resource_source.has_value());
}

// The runtime builds the next segment outside the core while the one before
// it is in flight. The core keeps such a segment only for the segment, source,
// key and MTU it was built for, sends it after the proof when it still fits,
// and builds the segment itself when it does not.
TEST(NodeResource, SegmentsBuiltAheadServeOnlyWhatTheyWereBuiltFor) {
  ResourceNet net(RESOURCE_ACCEPT_ALL);
  const Bytes data = resource_payload(2'400'000, 12);
  const Bytes metadata{0xA1, 'x'};
  // Offered over data the caller keeps too: the transfer shares it.
  const auto shared = std::make_shared<const Bytes>(data);
  {
    auto snapshot = net.a.core->prepare_resource_offer(net.link_id);
    ASSERT_TRUE(snapshot.has_value());
    auto built = NodeCore::build_resource_offer(*snapshot, shared, metadata, false, net.a.random);
    ASSERT_TRUE(built.has_value());
    auto committed = net.a.core->commit_resource_offer(std::move(*built));
    ASSERT_TRUE(committed.has_value());
    net.a.take(std::move(committed->second));
  }
  auto sender = [&]() -> link::Link& { return net.a.core->links.at(net.link_id); };
  ASSERT_TRUE(sender().resource_source.has_value());
  EXPECT_EQ(sender().resource_source->data.get(), shared.get());
  // Runs until the sender is at `segment`, or past the bound.
  auto run_to_segment = [&](std::uint32_t segment) {
    for (int step = 0; step < 3000; ++step) {
      const auto& out = sender().outgoing_resource;
      if (!out || out->segment_index >= segment) return;
      net.sim.run_for(100);
    }
  };

  auto query = net.a.core->segment_ahead_job(net.link_id);
  ASSERT_EQ(query.state, NodeCore::SegmentAheadState::Build);
  ASSERT_TRUE(query.job.has_value());
  EXPECT_EQ(query.job->source.next_segment_index, 2u);
  EXPECT_FALSE(query.job->source.metadata.has_value());
  // Shared, not copied.
  EXPECT_EQ(query.job->source.data.get(), shared.get());
  const std::uint64_t built_at = query.job->now_ms;
  SeededRandom ahead_random(77);
  auto ahead = NodeCore::build_segment_ahead(*query.job, ahead_random);
  ASSERT_TRUE(ahead.has_value());
  EXPECT_EQ(ahead->index, 2u);
  EXPECT_TRUE(ahead->resource.flags.has_metadata);

  struct Refused {
    const char* name;
    void (*spoil)(link::SegmentAhead&);
  };
  const Refused refused[] = {
      {"another segment", [](link::SegmentAhead& s) { s.index = 3; }},
      {"another key", [](link::SegmentAhead& s) { s.token_key[0] ^= 1; }},
      {"another MTU", [](link::SegmentAhead& s) { s.mtu -= 1; }},
      {"another source", [](link::SegmentAhead& s) { s.resource.first_segment_hash[0] ^= 1; }},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    link::SegmentAhead spoiled = *ahead;
    c.spoil(spoiled);
    EXPECT_EQ(net.a.core->store_segment_ahead(net.link_id, std::move(spoiled)), NodeCore::SegmentAheadStore::Refused);
    EXPECT_TRUE(sender().segments_ahead.empty());
  }
  // Refused, the segment stays the caller's whole: the store below and the
  // segment sent from it are this same one.
  EXPECT_EQ(net.a.core->store_segment_ahead(LinkId{}, std::move(*ahead)), NodeCore::SegmentAheadStore::Refused);
  const Hash32 ahead_hash = ahead->resource.resource_hash;
  const Bytes ahead_advertisement = ahead->resource.advertisement;
  ASSERT_EQ(net.a.core->store_segment_ahead(net.link_id, std::move(*ahead)), NodeCore::SegmentAheadStore::Kept);
  EXPECT_EQ(net.a.core->segment_ahead_job(net.link_id).state, NodeCore::SegmentAheadState::Wait);

  // The proof of segment 1 sends the segment built ahead.
  EXPECT_EQ(net.a.core->resource_segments_advanced, 0u);
  run_to_segment(2);
  ASSERT_TRUE(sender().outgoing_resource.has_value());
  ASSERT_EQ(sender().outgoing_resource->segment_index, 2u);
  EXPECT_EQ(sender().outgoing_resource->resource_hash, ahead_hash);
  EXPECT_EQ(sender().outgoing_resource->advertisement, ahead_advertisement);
  // Its timers run from the proof, not from the build.
  EXPECT_GT(sender().outgoing_resource->last_activity_ms, built_at);
  EXPECT_TRUE(sender().segments_ahead.empty());
  EXPECT_EQ(net.a.core->resource_segments_advanced, 1u);

  // Segment 3 built ahead, then the link's key is no longer the one it was
  // built under: the proof handler builds segment 3 itself.
  query = net.a.core->segment_ahead_job(net.link_id);
  ASSERT_EQ(query.state, NodeCore::SegmentAheadState::Build);
  ASSERT_EQ(query.job->source.next_segment_index, 3u);
  auto third = NodeCore::build_segment_ahead(*query.job, ahead_random);
  ASSERT_TRUE(third.has_value());
  const Hash32 third_hash = third->resource.resource_hash;
  ASSERT_EQ(net.a.core->store_segment_ahead(net.link_id, std::move(*third)), NodeCore::SegmentAheadStore::Kept);
  sender().segments_ahead.front().token_key[0] ^= 1;
  run_to_segment(3);
  ASSERT_TRUE(sender().outgoing_resource.has_value());
  ASSERT_EQ(sender().outgoing_resource->segment_index, 3u);
  EXPECT_NE(sender().outgoing_resource->resource_hash, third_hash);
  EXPECT_EQ(net.a.core->resource_segments_advanced, 2u);
  // The last segment has nothing after it to build.
  EXPECT_EQ(net.a.core->segment_ahead_job(net.link_id).state, NodeCore::SegmentAheadState::Finished);

  net.sim.run_for(300'000);
  auto received = net.completed(net.b, false);
  ASSERT_EQ(received.size(), 3u);
  Bytes joined;
  for (const auto& segment : received) joined.insert(joined.end(), segment.data.begin(), segment.data.end());
  EXPECT_EQ(joined, data);
  EXPECT_EQ(received[0].metadata, metadata);
  EXPECT_EQ(net.completed(net.a, true).size(), 1u);
  EXPECT_TRUE(resource_events_of<event::ResourceFailed>(net.a.node_events).empty());
  EXPECT_TRUE(sender().segments_ahead.empty());
  EXPECT_EQ(net.a.core->segment_ahead_job(net.link_id).state, NodeCore::SegmentAheadState::Finished);
}

// How the runtime's builders may meet a transfer: not at all, ahead in
// order, ahead out of order, still building when the proof comes (the core
// then waits for that build), or failing while the proof waits for them
// (the core then builds the segment itself).
enum class Builders { None, InOrder, Reversed, Awaited, FailedAwaited };

// Whichever way its later segments were built, a transfer sends the same
// data under the same compression choice as segments built by the proof
// handler: each segment is opened from its parts by an outside check, which
// also decides independently whether bzip2 makes it shorter. A segment is
// sent compressed exactly when that is shorter; every segment built ahead
// is the one the link's own source would give under the same random draws.
TEST(NodeResource, SegmentsBuiltAnyWaySendTheSameDataUnderTheCompressionRule) {
  const Bytes metadata{0x81, 0xA1, 'n', 0xA3, 'f', '.', 'x'};
  const std::uint64_t first_length = resource::RESOURCE_SEGMENT_SIZE - 3 - metadata.size();
  // Text that compresses well, noise that does not, then noise with every
  // 8th byte fixed, which bzip2 makes about 1 % shorter, and a short last
  // segment with every 16th byte fixed, which it makes slightly longer: the
  // choice is tried near its edge both ways.
  SeededRandom fill(31);
  Bytes data;
  const char* words[] = {"mesh ", "link ", "segment ", "proof ", "part ", "hop "};
  auto text = [&](std::uint64_t length) {
    for (std::uint64_t i = 0; i < length;) {
      const std::string_view w = words[fill.bytes<1>()[0] % 6];
      for (char c : w) {
        if (i++ < length) data.push_back(static_cast<std::uint8_t>(c));
      }
    }
  };
  auto noise = [&](std::uint64_t length, std::size_t fixed_every) {
    Bytes bytes = fill.bytes(static_cast<std::size_t>(length));
    if (fixed_every != 0) {
      for (std::size_t i = 0; i < bytes.size(); i += fixed_every) bytes[i] = 'a';
    }
    data.insert(data.end(), bytes.begin(), bytes.end());
  };
  text(first_length);
  noise(resource::RESOURCE_SEGMENT_SIZE, 0);
  noise(resource::RESOURCE_SEGMENT_SIZE, 8);
  noise(150'000, 16);
  // The data each segment carries, for the outside check.
  std::vector<Bytes> expected;
  expected.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(first_length));
  for (std::uint64_t at = first_length; at < data.size(); at += resource::RESOURCE_SEGMENT_SIZE) {
    const std::uint64_t end = std::min<std::uint64_t>(at + resource::RESOURCE_SEGMENT_SIZE, data.size());
    expected.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                          data.begin() + static_cast<std::ptrdiff_t>(end));
  }
  ASSERT_EQ(expected.size(), 4u);

  struct Sent {
    bool compressed = false;
    std::uint64_t transfer_size = 0;
    std::uint32_t part_count = 0;
    bool operator==(const Sent&) const = default;
  };
  std::vector<Sent> inline_sent;
  struct Case {
    const char* name;
    Builders builders;
  };
  const Case cases[] = {
      {"built by the proof handler", Builders::None},
      {"built ahead in order", Builders::InOrder},
      {"built ahead out of order", Builders::Reversed},
      {"still building at the proof", Builders::Awaited},
      {"failing while the proof waits", Builders::FailedAwaited},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResourceNet net(RESOURCE_ACCEPT_ALL);
    net.offer(data, metadata, true);
    auto sender = [&]() -> link::Link& { return net.a.core->links.at(net.link_id); };
    SeededRandom builder_random(55);
    std::vector<Sent> sent;
    std::string dump;
    std::optional<NodeCore::SegmentAheadJob> held;
    std::size_t waited = 0;
    std::size_t most_ahead = 0;
    // A build from a job, and beside it the same segment built straight
    // from the link's source under the same draws: byte for byte the same.
    auto build = [&](const NodeCore::SegmentAheadJob& job) {
      const std::uint64_t seed = builder_random.bytes<1>()[0] + 1000;
      SeededRandom draws(seed);
      auto ahead = NodeCore::build_segment_ahead(job, draws);
      EXPECT_TRUE(ahead.has_value());
      const link::Link& l = sender();
      resource::ResourceLinkParams params;
      params.mtu = l.mtu;
      params.token_key = l.token_key;
      params.active = l.status == LinkStatus::Active;
      SeededRandom same(seed);
      auto direct =
          resource::new_outgoing_resource(*l.resource_source, job.source.next_segment_index, params, same, job.now_ms);
      EXPECT_TRUE(direct.has_value());
      if (ahead && direct) {
        EXPECT_EQ(ahead->index, job.source.next_segment_index);
        EXPECT_EQ(ahead->resource.parts.bytes, direct->parts.bytes);
        EXPECT_EQ(ahead->resource.parts.part_size, direct->parts.part_size);
        EXPECT_EQ(ahead->resource.advertisement, direct->advertisement);
        EXPECT_EQ(ahead->resource.resource_hash, direct->resource_hash);
      }
      return ahead;
    };
    auto store = [&](link::SegmentAhead&& segment) {
      const auto stored = net.a.core->store_segment_ahead(net.link_id, std::move(segment));
      if (stored == NodeCore::SegmentAheadStore::Sent) net.a.take(net.a.core->take_transport_output());
      return stored;
    };
    auto record = [&] {
      const link::Link& l = sender();
      if (!l.outgoing_resource || l.outgoing_resource->segment_index != sent.size() + 1) return;
      const resource::OutgoingResource& segment = *l.outgoing_resource;
      sent.push_back(Sent{segment.flags.compressed, segment.transfer_size, segment.part_count});
      dump += "segment\nkey " + to_hex(*l.token_key) + "\nrandom " + to_hex(segment.random_hash) + "\nhash " +
              to_hex(segment.resource_hash) + "\ncompressed " + (segment.flags.compressed ? "01" : "00") +
              "\nmetadata " + (segment.segment_index == 1 ? "01" : "00") + "\n";
      for (std::size_t i = 0; i < segment.parts.size(); ++i) dump += "part " + to_hex(segment.parts[i]) + "\n";
    };
    // The slot empties when the transfer ends, either way.
    for (int step = 0; step < 60'000 && sender().outgoing_resource; ++step) {
      record();
      switch (c.builders) {
        case Builders::None:
          break;
        case Builders::InOrder:
        case Builders::Reversed: {
          std::vector<link::SegmentAhead> built;
          for (auto query = net.a.core->segment_ahead_job(net.link_id, 8);
               query.state == NodeCore::SegmentAheadState::Build;
               query = net.a.core->segment_ahead_job(net.link_id, 8)) {
            if (auto b = build(*query.job)) built.push_back(std::move(*b));
          }
          if (c.builders == Builders::Reversed) std::ranges::reverse(built);
          for (auto& b : built) EXPECT_EQ(store(std::move(b)), NodeCore::SegmentAheadStore::Kept);
          break;
        }
        case Builders::Awaited:
        case Builders::FailedAwaited:
          if (!held) {
            auto query = net.a.core->segment_ahead_job(net.link_id);
            if (query.state == NodeCore::SegmentAheadState::Build) held = std::move(query.job);
          } else if (sender().awaiting_segment) {
            // The proof came and found the segment under way: nothing was
            // built or sent for it meanwhile.
            ++waited;
            if (c.builders == Builders::Awaited) {
              auto b = build(*held);
              ASSERT_TRUE(b.has_value());
              EXPECT_EQ(store(std::move(*b)), NodeCore::SegmentAheadStore::Sent);
            } else {
              EXPECT_TRUE(net.a.core->segment_ahead_failed(*held));
              net.a.take(net.a.core->take_transport_output());
            }
            held.reset();
            EXPECT_FALSE(sender().awaiting_segment);
          }
          break;
      }
      most_ahead = std::max(most_ahead, sender().segments_ahead.size() + sender().segments_under_way.size());
      net.sim.run_for(10);
    }
    record();
    ASSERT_EQ(net.completed(net.a, true).size(), 1u);
    EXPECT_TRUE(resource_events_of<event::ResourceFailed>(net.a.node_events).empty());
    ASSERT_EQ(sent.size(), expected.size()) << "every segment was seen in the sender's slot";
    EXPECT_EQ(net.a.core->resource_segments_advanced, 3u);
    if (c.builders == Builders::Awaited || c.builders == Builders::FailedAwaited) {
      EXPECT_EQ(waited, 3u) << "each later segment's proof waited for its build";
    }
    EXPECT_LE(most_ahead, link::MAX_SEGMENTS_AHEAD);

    auto checked = run_python("resource_segment_check.py", {}, dump);
    ASSERT_EQ(checked.status, 0) << checked.out;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < checked.out.size();) {
      const std::size_t end = checked.out.find('\n', at);
      lines.push_back(checked.out.substr(at, end - at));
      at = end == std::string::npos ? checked.out.size() : end + 1;
    }
    ASSERT_EQ(lines.size(), expected.size()) << checked.out;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(i + 1);
      const std::string meta = i == 0 ? to_hex(metadata) : "";
      const bool shorter = lines[i].ends_with(" shorter");
      EXPECT_EQ(lines[i], "ok " + to_hex(full_hash(expected[i])) + " " + meta + (shorter ? " shorter" : " longer"));
      EXPECT_EQ(sent[i].compressed, shorter) << "compressed exactly when bzip2 makes the segment shorter";
    }
    // Both choices were made, each near its edge once.
    EXPECT_TRUE(sent[0].compressed && !sent[1].compressed && sent[2].compressed && !sent[3].compressed);
    if (c.builders == Builders::None) {
      inline_sent = sent;
    } else {
      EXPECT_EQ(sent, inline_sent) << "the same sizes and choices as segments built by the proof handler";
    }

    net.sim.run_for(10'000);
    auto received = net.completed(net.b, false);
    ASSERT_EQ(received.size(), expected.size());
    Bytes joined;
    for (const auto& segment : received) joined.insert(joined.end(), segment.data.begin(), segment.data.end());
    EXPECT_EQ(joined, data);
    EXPECT_EQ(received[0].metadata, metadata);
    EXPECT_TRUE(sender().segments_ahead.empty());
    EXPECT_TRUE(sender().segments_under_way.empty());
  }
}

TEST(NodeResource, LossyTransferCompletesUnderEachWindowPolicy) {
  for (const auto policy : {resource::ResourceWindowPolicy::Current, resource::ResourceWindowPolicy::Zorvathlike,
                            resource::ResourceWindowPolicy::Adaptive}) {
    SCOPED_TRACE(static_cast<int>(policy));
    ResourceNet net(RESOURCE_ACCEPT_ALL, policy);
    net.set_segments(SegmentOptions{0.10, 5, 10, 0});
    const Bytes data = resource_payload(150'000, 8);
    net.offer(data);
    const std::uint64_t transfer_size = net.a.core->links.at(net.link_id).outgoing_resource->transfer_size;
    net.sim.run_for(300'000);
    auto received = net.completed(net.b, false);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].data, data);
    EXPECT_EQ(net.completed(net.a, true).size(), 1u);
    // Counted once, on the proof, however many parts were sent again.
    EXPECT_EQ(net.a.core->links.at(net.link_id).resource_bytes_sent, transfer_size);
    EXPECT_EQ(net.b.core->links.at(net.link_id).resource_bytes_sent, 0u);
  }
}

// The runtime opens an incoming token ahead between frames. With loss and
// jitter (parts out of order, requests again), compressed or not, the
// receiver gets what it gets without, and the opening did take parts.
TEST(NodeResource, OpeningAheadBetweenFramesEndsAsWithout) {
  for (const bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "uncompressed");
    ResourceNet net(RESOURCE_ACCEPT_ALL);
    net.set_segments(SegmentOptions{0.05, 5, 4, 0});
    const Bytes data = resource_payload(150'000, 9);
    net.offer(data, std::nullopt, compress);
    std::size_t most_taken = 0;
    for (int step = 0; step < 30'000 && net.completed(net.b, false).empty(); ++step) {
      net.sim.run_for(10);
      while (net.b.core->advance_incoming_assembly(1)) {
      }
      EXPECT_TRUE(net.b.core->incoming_assembly_behind.empty());
      const auto& incoming = net.b.core->links.at(net.link_id).incoming_resource;
      if (incoming && incoming->ahead) most_taken = std::max(most_taken, incoming->ahead->next_part);
    }
    net.sim.run_for(5000);  // the proof on its way back
    auto received = net.completed(net.b, false);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].data, data);
    EXPECT_EQ(net.completed(net.a, true).size(), 1u);
    EXPECT_GT(most_taken, 10u);
  }
}

TEST(NodeResource, AcceptNoneSendsNothingAndTheSenderTimesOut) {
  ResourceNet net(RESOURCE_ACCEPT_NONE);
  const auto frames_before = net.sim.frames().size();
  const Hash32 hash = net.offer(resource_payload(5000, 1));
  net.sim.run_for(300'000);
  EXPECT_TRUE(net.b.node_events.empty() || resource_events_of<event::ResourceAdvertised>(net.b.node_events).empty());
  EXPECT_TRUE(resource_events_of<event::ResourceTransferStarted>(net.b.node_events).empty());
  // Only advertisements went from A; B answered none of them.
  for (std::size_t i = frames_before; i < net.sim.frames().size(); ++i) {
    const auto& record = net.sim.frames()[i];
    if (record.from.starts_with("B")) {
      auto packet = unpack_packet(record.frame);
      ASSERT_TRUE(packet.has_value());
      EXPECT_NE(packet->context, PacketContext::ResourceReq);
    }
  }
  auto failed = resource_events_of<event::ResourceFailed>(net.a.node_events);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].error, ResourceError(ResourceError::Kind::Timeout));
  EXPECT_EQ(failed[0].resource_hash, hash);
}

TEST(NodeResource, AcceptAppLeavesTheDecisionToTheApplication) {
  ResourceNet net(RESOURCE_ACCEPT_APP);
  const Bytes data = resource_payload(20'000, 2);
  const Hash32 first = net.offer(data);
  net.sim.run_for(2000);
  auto advertised = resource_events_of<event::ResourceAdvertised>(net.b.node_events);
  ASSERT_EQ(advertised.size(), 1u);
  EXPECT_EQ(advertised[0].resource_hash, first);
  EXPECT_EQ(advertised[0].data_size, data.size());

  auto accepted = net.b.core->accept_resource(net.link_id);
  ASSERT_TRUE(accepted.has_value());
  net.b.take(std::move(*accepted));
  EXPECT_EQ(net.b.core->accept_resource(net.link_id).error(), ResourceError(ResourceError::Kind::NoPendingResource));
  net.sim.run_for(30'000);
  auto received = net.completed(net.b, false);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].data, data);
  EXPECT_EQ(net.completed(net.a, true).size(), 1u);

  const Hash32 second = net.offer(resource_payload(20'000, 3));
  net.sim.run_for(2000);
  auto rejected = net.b.core->reject_resource(net.link_id);
  ASSERT_TRUE(rejected.has_value());
  net.b.take(std::move(*rejected));
  EXPECT_EQ(net.b.core->reject_resource(net.link_id).error(), ResourceError(ResourceError::Kind::NoPendingResource));
  net.sim.run_for(2000);
  auto failed = resource_events_of<event::ResourceFailed>(net.a.node_events);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].error, ResourceError(ResourceError::Kind::RejectedByRemote));
  EXPECT_EQ(failed[0].resource_hash, second);
}

// The receiver's proofs of one run, in the order B sent them.
std::vector<Bytes> proofs_from_b(const Simulation& sim) {
  std::vector<Bytes> out;
  for (const auto& record : sim.frames()) {
    if (record.from.starts_with("B") && is_resource_proof(record.frame)) out.push_back(record.frame);
  }
  return out;
}

// A proof the application holds leaves only when it is released, and then
// as it would have left on assembly; a refused one fails the sender's
// transfer; one whose link closes goes with the link.
TEST(NodeResource, AHeldProofLeavesWhenTheApplicationSaysSo) {
  enum class Then { ProveAtOnce, Release, Refuse, CloseLink };
  struct Case {
    const char* name;
    Then then;
  };
  const Case cases[] = {
      {"not held", Then::ProveAtOnce},
      {"released", Then::Release},
      {"refused", Then::Refuse},
      {"link closed while held", Then::CloseLink},
  };
  std::optional<Bytes> proved_at_once;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResourceNet net(RESOURCE_ACCEPT_APP);
    const Bytes data = resource_payload(20'000, 5);
    const Hash32 hash = net.offer(data);
    net.sim.run_for(2000);
    const ProofRelease release = c.then == Then::ProveAtOnce ? ProofRelease::OnAssembly : ProofRelease::ByApplication;
    auto accepted = net.b.core->accept_resource(net.link_id, release);
    ASSERT_TRUE(accepted.has_value());
    net.b.take(std::move(*accepted));
    // Well past the transfer, within the sender's patience for a proof.
    net.sim.run_for(8000);
    auto received = net.completed(net.b, false);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].data, data);
    EXPECT_EQ(received[0].resource_hash, hash);
    if (c.then == Then::ProveAtOnce) {
      ASSERT_EQ(proofs_from_b(net.sim).size(), 1u);
      proved_at_once = proofs_from_b(net.sim).front();
      EXPECT_EQ(net.completed(net.a, true).size(), 1u);
      EXPECT_FALSE(net.b.core->links.at(net.link_id).held_proof.has_value());
      EXPECT_EQ(net.b.core->release_resource_proof(net.link_id, hash).error(), ResourceError::Kind::InvalidRequest);
      continue;
    }
    EXPECT_TRUE(proofs_from_b(net.sim).empty());
    EXPECT_TRUE(net.completed(net.a, true).empty());
    EXPECT_TRUE(resource_events_of<event::ResourceFailed>(net.a.node_events).empty());
    Hash32 other = hash;
    other[0] ^= 1;
    EXPECT_EQ(net.b.core->release_resource_proof(net.link_id, other).error(), ResourceError::Kind::InvalidRequest);
    switch (c.then) {
      case Then::Release: {
        auto released = net.b.core->release_resource_proof(net.link_id, hash);
        ASSERT_TRUE(released.has_value());
        net.b.take(std::move(*released));
        net.sim.run_for(2000);
        ASSERT_EQ(proofs_from_b(net.sim).size(), 1u);
        ASSERT_TRUE(proved_at_once.has_value());
        EXPECT_EQ(proofs_from_b(net.sim).front(), *proved_at_once);
        // A lost proof is answered from the cache as any other.
        EXPECT_NE(link::packet_cache_lookup(net.b.core->links.at(net.link_id), full_hash(*proved_at_once)), nullptr);
        EXPECT_EQ(net.completed(net.a, true).size(), 1u);
        EXPECT_TRUE(resource_events_of<event::ResourceFailed>(net.a.node_events).empty());
        break;
      }
      case Then::Refuse: {
        auto refused = net.b.core->refuse_resource_proof(net.link_id, hash);
        ASSERT_TRUE(refused.has_value());
        net.b.take(std::move(*refused));
        net.sim.run_for(2000);
        EXPECT_TRUE(proofs_from_b(net.sim).empty());
        EXPECT_TRUE(net.completed(net.a, true).empty());
        auto failed = resource_events_of<event::ResourceFailed>(net.a.node_events);
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].error, ResourceError(ResourceError::Kind::RejectedByRemote));
        EXPECT_EQ(failed[0].resource_hash, hash);
        EXPECT_FALSE(net.a.core->links.at(net.link_id).outgoing_resource.has_value());
        break;
      }
      case Then::CloseLink: {
        net.a.take(net.a.core->close_link(net.link_id));
        net.sim.run_for(2000);
        EXPECT_FALSE(net.b.core->links.contains(net.link_id));
        EXPECT_EQ(net.b.core->release_resource_proof(net.link_id, hash).error(), ResourceError::Kind::InvalidRequest);
        EXPECT_EQ(net.b.core->refuse_resource_proof(net.link_id, hash).error(), ResourceError::Kind::InvalidRequest);
        EXPECT_TRUE(proofs_from_b(net.sim).empty());
        break;
      }
      case Then::ProveAtOnce:
        break;
    }
    if (net.b.core->links.contains(net.link_id)) {
      EXPECT_FALSE(net.b.core->links.at(net.link_id).held_proof.has_value());
      // Settled once: a second word about it is refused.
      EXPECT_EQ(net.b.core->release_resource_proof(net.link_id, hash).error(), ResourceError::Kind::InvalidRequest);
    }
  }
}

TEST(NodeResource, LostProofIsFetchedFromTheReceiversCache) {
  ResourceNet net(RESOURCE_ACCEPT_ALL);
  std::vector<Bytes> proofs;
  net.sim.drop_frame = [&](ByteView frame) {
    if (!is_resource_proof(frame)) return false;
    proofs.emplace_back(frame.begin(), frame.end());
    return proofs.size() == 1;  // B's first proof, on its way to R
  };
  net.offer(resource_payload(30'000, 4));
  net.sim.run_for(120'000);
  ASSERT_GE(proofs.size(), 2u);
  // The cached proof went out again byte for byte.
  EXPECT_EQ(proofs[1], proofs[0]);
  EXPECT_EQ(net.completed(net.a, true).size(), 1u);
  EXPECT_TRUE(resource_events_of<event::ResourceFailed>(net.a.node_events).empty());
}

TEST(NodeResource, ForgedCancellationsAndProofsLeaveTheTransferRunning) {
  ResourceNet net(RESOURCE_ACCEPT_ALL);
  net.set_segments(SegmentOptions{0.0, 20, 0, 0});
  const Bytes data = resource_payload(60'000, 6);
  const Hash32 hash = net.offer(data);
  net.sim.run_for(300);
  ASSERT_TRUE(net.a.core->links.at(net.link_id).outgoing_resource.has_value());
  ASSERT_TRUE(net.b.core->links.at(net.link_id).incoming_resource.has_value());

  // Someone on the path knows the link id and the resource hash, not the key.
  link::Link forger = net.a.core->links.at(net.link_id);
  link::LinkTokenKey wrong{};
  wrong.fill(7);
  forger.token_key = wrong;
  auto inject = [&](SimNode& to, ByteView frame) {
    to.take(to.core->handle_packet(to.interfaces.front()->id(), frame, {}));
  };
  for (const PacketContext context : {PacketContext::ResourceIcl, PacketContext::ResourceRcl}) {
    auto forged = link::build_link_data_packet(forger, hash, context, net.a.random);
    ASSERT_TRUE(forged.has_value());
    inject(context == PacketContext::ResourceIcl ? net.b : net.a, *forged);
    // The link's own key around another payload is not obeyed either.
    auto other =
        link::build_link_data_packet(net.a.core->links.at(net.link_id), Bytes(32, 0x55), context, net.a.random);
    ASSERT_TRUE(other.has_value());
    inject(context == PacketContext::ResourceIcl ? net.b : net.a, *other);
  }
  Bytes fake_proof(hash.begin(), hash.end());
  fake_proof.resize(64, 0xEE);
  auto proof = link::frame_link_proof_packet(forger, fake_proof, PacketContext::ResourcePrf);
  ASSERT_TRUE(proof.has_value());
  inject(net.a, *proof);

  net.sim.run_for(60'000);
  EXPECT_TRUE(resource_events_of<event::ResourceFailed>(net.a.node_events).empty());
  EXPECT_TRUE(resource_events_of<event::ResourceFailed>(net.b.node_events).empty());
  auto received = net.completed(net.b, false);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].data, data);
  EXPECT_EQ(net.completed(net.a, true).size(), 1u);
}

Bytes bin_value(ByteView bytes) {
  Bytes out;
  msgpack::write_bin(out, bytes);
  return out;
}

TEST(NodeResource, LargeResponseTravelsAsAResource) {
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut during the transfer" : "delivered");
    ResourceNet net(RESOURCE_ACCEPT_NONE);
    net.b.core->register_request_handler(net.destination, "/big", RequestPolicy::AllowAll);
    auto sent = net.a.core->send_link_request(net.link_id, "/big", std::nullopt, 60'000);
    ASSERT_TRUE(sent.has_value());
    net.a.take(std::move(sent->second));
    net.sim.run_for(1000);
    auto requests = resource_events_of<event::RequestReceived>(net.b.node_events);
    ASSERT_EQ(requests.size(), 1u);

    const Bytes answer = bin_value(resource_payload(40'000, 7));
    EXPECT_EQ(net.b.core->send_response(net.link_id, sent->first, answer).error(), NodeError::PayloadTooLarge);
    // Slow enough that the transfer is still running when we look.
    net.set_segments(SegmentOptions{0.0, 20, 0, 0});
    auto resource = net.b.core->send_response_resource(net.link_id, sent->first, answer);
    ASSERT_TRUE(resource.has_value());
    net.b.take(std::move(resource->second));
    net.sim.run_for(60);
    ASSERT_TRUE(net.a.core->links.at(net.link_id).incoming_resource.has_value());
    // The request's own timer stands still while its response travels.
    ASSERT_TRUE(net.a.core->pending_requests.contains(sent->first));
    EXPECT_FALSE(net.a.core->pending_requests.at(sent->first).timer_started_at.has_value());
    if (cut) net.set_segments(SegmentOptions{1.0, 5, 0, 0});
    net.sim.run_for(cut ? 600'000 : 30'000);

    if (!cut) {
      EXPECT_THAT(resource_events_of<event::ResponseReceived>(net.a.node_events),
                  testing::ElementsAre(event::ResponseReceived{answer, net.link_id, sent->first}));
      EXPECT_TRUE(resource_events_of<event::RequestTimedOut>(net.a.node_events).empty());
    } else {
      EXPECT_TRUE(resource_events_of<event::ResponseReceived>(net.a.node_events).empty());
      EXPECT_THAT(resource_events_of<event::RequestTimedOut>(net.a.node_events),
                  testing::ElementsAre(event::RequestTimedOut{net.link_id, sent->first}));
    }
    EXPECT_TRUE(net.a.core->pending_requests.empty());
  }
}

// A response resource with metadata whose own request was answered by a
// packet meanwhile completes no request itself: its data is reported, and is
// read as a response body as well. Here that body answers a second request,
// and the whole of it must reach that answer.
TEST(NodeResource, AResponseResourceThatAnswersNoRequestStillReachesTheResponseHandler) {
  ResourceNet net(RESOURCE_ACCEPT_NONE);
  net.b.core->register_request_handler(net.destination, "/two", RequestPolicy::AllowAll);
  std::vector<Hash16> asked;
  for (int i = 0; i < 2; ++i) {
    auto sent = net.a.core->send_link_request(net.link_id, "/two", std::nullopt, 60'000);
    ASSERT_TRUE(sent.has_value());
    asked.push_back(sent->first);
    net.a.take(std::move(sent->second));
  }
  net.sim.run_for(1000);
  ASSERT_EQ(resource_events_of<event::RequestReceived>(net.b.node_events).size(), 2u);

  // Many parts on a slow wire, so that the packet answer overtakes the
  // transfer.
  net.set_segments(SegmentOptions{0.0, 20, 0, 0});
  const Bytes answer = bin_value(resource_payload(20'000, 5));
  const Bytes body = build_response_body(asked[1], answer);
  const Bytes metadata{0x01, 0x02, 0x03};
  auto snapshot = net.b.core->prepare_resource_offer(net.link_id);
  ASSERT_TRUE(snapshot.has_value());
  auto offer = NodeCore::build_resource_offer(*snapshot, body, metadata, true, net.b.random);
  ASSERT_TRUE(offer.has_value());
  auto adv = resource::unpack_resource_advertisement(offer->resource.advertisement);
  ASSERT_TRUE(adv.has_value());
  adv->flags.is_response = true;
  adv->request_id = Bytes(asked[0].begin(), asked[0].end());
  offer->resource.advertisement = resource::pack_resource_advertisement(*adv);
  offer->resource.flags = adv->flags;
  offer->resource.request_id = adv->request_id;
  offer->advertisement_packet.clear();
  auto committed = net.b.core->commit_resource_offer(std::move(*offer));
  ASSERT_TRUE(committed.has_value());
  net.b.take(std::move(committed->second));
  net.sim.run_for(60);
  ASSERT_TRUE(net.a.core->links.at(net.link_id).incoming_resource.has_value()) << "taken as the first one's answer";
  net.b.take(net.b.core->send_response(net.link_id, asked[0], Bytes{0xC3}).value());
  net.sim.run_for(30'000);

  EXPECT_THAT(resource_events_of<event::ResponseReceived>(net.a.node_events),
              testing::ElementsAre(event::ResponseReceived{Bytes{0xC3}, net.link_id, asked[0]},
                                   event::ResponseReceived{answer, net.link_id, asked[1]}));
  auto received = net.completed(net.a, false);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].data, body);
  EXPECT_EQ(received[0].metadata, metadata);
  EXPECT_TRUE(resource_events_of<event::RequestTimedOut>(net.a.node_events).empty());
  EXPECT_TRUE(net.a.core->pending_requests.empty());
}

// Map hashes say nothing about a part's length: the receiver bounds each part
// by its part size and all of them by the advertised transfer size.
TEST(IncomingResourceBounds, PartsLongerThanThePartSizeOrBeyondTheTransferSizeAreRefused) {
  struct Case {
    const char* name;
    std::uint64_t transfer_size;
    std::vector<std::size_t> part_lengths;
    std::vector<bool> stored;
  };
  const std::vector<Case> cases = {
      {"parts of the part size", 4 * 464, {464, 464, 464, 464}, {true, true, true, true}},
      {"a part longer than the part size", 4 * 464, {464, 465, 4000}, {true, false, false}},
      {"parts beyond the transfer size", 1000, {464, 464, 464}, {true, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resource::ResourceAdvertisement adv;
    adv.transfer_size = c.transfer_size;
    adv.data_size = c.transfer_size;
    adv.segment_index = 1;
    adv.total_segments = 1;
    adv.random_hash = {1, 2, 3, 4};
    std::vector<Bytes> parts;
    for (std::size_t i = 0; i < c.part_lengths.size(); ++i) {
      parts.push_back(Bytes(c.part_lengths[i], static_cast<std::uint8_t>(i + 1)));
    }
    adv.part_count = static_cast<std::uint32_t>((c.transfer_size + 463) / 464);
    for (std::size_t i = 0; i < adv.part_count; ++i) {
      const auto mh = resource::part_map_hash(parts.at(std::min(i, parts.size() - 1)), adv.random_hash);
      adv.hashmap.insert(adv.hashmap.end(), mh.begin(), mh.end());
    }
    auto started = resource::new_incoming_resource(adv, 464, 0, 1 << 20, resource::ResourceWindowPolicy::Current);
    ASSERT_TRUE(started.has_value());
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const auto outcome = resource::receive_resource_part(started->resource, parts[i], 10 + i).outcome;
      EXPECT_EQ(outcome != resource::PartOutcome::Rejected, c.stored[i]) << i;
    }
  }
}

std::size_t frames_from(const Simulation& sim, std::size_t since, std::string_view node) {
  std::size_t n = 0;
  for (std::size_t i = since; i < sim.frames().size(); ++i) n += sim.frames()[i].from.starts_with(node);
  return n;
}

TEST(NodeClientOps, ARequestOfExactlyTheLinkMduIsAnsweredAndOneByteMoreQueuesNothing) {
  ResourceNet net(RESOURCE_ACCEPT_NONE);
  net.b.core->register_request_handler(net.destination, "/x", RequestPolicy::AllowAll);
  link::Link& link = net.a.core->links.at(net.link_id);
  ASSERT_EQ(link::link_mdu(link.mtu), 431u);
  ASSERT_EQ(net.b.core->links.at(net.link_id).hops, 2u) << "the relay raised the hop count";
  // No round trip measured: the default timeout is 6 times 500 ms plus the grace.
  link.rtt_us.reset();
  // Array header, float timestamp and path hash take 28 bytes; a bin 16 body the rest.
  auto body_of = [](std::size_t packed) {
    Bytes body{0xC5, 0, 0};
    const std::size_t payload = packed - 28 - 3;
    body[1] = static_cast<std::uint8_t>(payload >> 8);
    body[2] = static_cast<std::uint8_t>(payload);
    body.resize(packed - 28, 0x5A);
    return body;
  };
  const Bytes too_long = body_of(432);
  const auto frames_before = net.sim.frames().size();
  EXPECT_EQ(net.a.core->send_link_request(net.link_id, "/x", too_long).error(), NodeError::PayloadTooLarge);
  EXPECT_TRUE(net.a.core->pending_requests.empty());
  net.sim.run_for(100);
  EXPECT_EQ(frames_from(net.sim, frames_before, "A"), 0u);

  const Bytes fits = body_of(431);
  auto sent = net.a.core->send_link_request(net.link_id, "/x", fits);
  ASSERT_TRUE(sent.has_value());
  ASSERT_EQ(net.a.core->pending_requests.at(sent->first).timeout_ms, 14250u);
  net.a.take(std::move(sent->second));
  net.sim.run_for(1000);
  auto requests = resource_events_of<event::RequestReceived>(net.b.node_events);
  ASSERT_EQ(requests.size(), 1u);
  // The id is the same on both ends although the relay changed the hop byte.
  EXPECT_EQ(requests[0].request_id, sent->first);
  EXPECT_EQ(requests[0].data, fits);
  auto answered = net.b.core->send_response(net.link_id, requests[0].request_id, Bytes{0xC3});
  ASSERT_TRUE(answered.has_value());
  net.b.take(std::move(*answered));
  net.sim.run_for(1000);
  EXPECT_THAT(resource_events_of<event::ResponseReceived>(net.a.node_events),
              testing::ElementsAre(event::ResponseReceived{Bytes{0xC3}, net.link_id, sent->first}));
  EXPECT_TRUE(net.a.core->pending_requests.empty());
}

TEST(NodeClientOps, ResourcesAreCutIntoSegmentsAtTheSizeLimit) {
  struct Case {
    const char* name;
    std::size_t data;
    std::optional<Bytes> metadata;
    std::uint32_t segments;
  };
  const Case cases[] = {
      {"largest single segment", 1'048'575, std::nullopt, 1},
      {"one byte more", 1'048'576, std::nullopt, 2},
      {"metadata and its length make the byte more", 1'048'572, Bytes{0xC0}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResourceNet net(RESOURCE_ACCEPT_ALL);
    const Bytes data = resource_payload(c.data, c.data);
    auto snapshot = net.a.core->prepare_resource_offer(net.link_id);
    ASSERT_TRUE(snapshot.has_value());
    auto built = NodeCore::build_resource_offer(*snapshot, data, c.metadata, false, net.a.random);
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(built->source ? built->source->total_segments : 1u, c.segments);
    EXPECT_EQ(built->resource.total_segments, c.segments);
    auto committed = net.a.core->commit_resource_offer(std::move(*built));
    ASSERT_TRUE(committed.has_value());
    net.a.take(std::move(committed->second));
    for (int i = 0; i < 60 && net.completed(net.b, false).size() < c.segments; ++i) net.sim.run_for(10'000);
    auto received = net.completed(net.b, false);
    ASSERT_EQ(received.size(), c.segments);
    Bytes joined;
    for (const auto& segment : received) joined.insert(joined.end(), segment.data.begin(), segment.data.end());
    EXPECT_TRUE(joined == data);
    EXPECT_EQ(received[0].metadata, c.metadata);
  }
}

TEST(NodeClientOps, AnOfferChecksTheLinkAtEachStep) {
  ResourceNet net(RESOURCE_ACCEPT_NONE);
  const Bytes data = resource_payload(5000, 9);

  // Re-keyed while the resource was built: nothing is installed.
  auto snapshot = net.a.core->prepare_resource_offer(net.link_id).value();
  auto built = NodeCore::build_resource_offer(snapshot, data, std::nullopt, true, net.a.random).value();
  link::Link& link = net.a.core->links.at(net.link_id);
  const link::LinkTokenKey key = *link.token_key;
  (*link.token_key)[0] ^= 1;
  EXPECT_EQ(net.a.core->commit_resource_offer(built).error(), ResourceError::Kind::LinkStateChanged);
  EXPECT_FALSE(link.outgoing_resource.has_value());
  link.token_key = key;

  // Gone stale while it was built: the advertisement encrypted off the lock
  // is not sent, and nothing is installed.
  link.status = LinkStatus::Stale;
  EXPECT_EQ(net.a.core->commit_resource_offer(built).error(), ResourceError::Kind::InvalidRequest);
  EXPECT_FALSE(link.outgoing_resource.has_value());
  EXPECT_FALSE(link.resource_source.has_value());
  link.status = LinkStatus::Active;

  // A second offer while the first is in flight, at the snapshot and at the commit.
  auto second = NodeCore::build_resource_offer(net.a.core->prepare_resource_offer(net.link_id).value(), data,
                                               std::nullopt, true, net.a.random)
                    .value();
  const Hash32 first = net.offer(data);
  EXPECT_EQ(net.a.core->prepare_resource_offer(net.link_id).error(), ResourceError::Kind::TransferInProgress);
  EXPECT_EQ(net.a.core->commit_resource_offer(std::move(second)).error(), ResourceError::Kind::TransferInProgress);
  EXPECT_EQ(link.outgoing_resource->resource_hash, first);

  // A link without its key yet.
  snapshot.token_key.reset();
  EXPECT_EQ(NodeCore::build_resource_offer(snapshot, data, std::nullopt, true, net.a.random).error(),
            ResourceError::Kind::LinkNotActive);
}

// The runtime installs an offer in one lock hold and drains the transport
// in another, without the wake-up: a refused install leaves the built offer
// to the caller, the advertisement of an installed one leaves with the
// drain, and the node's next call files the link with its resource timer.
TEST(NodeClientOps, AnInstalledOfferLeavesWithTheNextDrain) {
  ResourceNet net(RESOURCE_ACCEPT_ALL);
  const Bytes data = resource_payload(5000, 11);
  auto snapshot = net.a.core->prepare_resource_offer(net.link_id).value();
  auto built = NodeCore::build_resource_offer(snapshot, data, std::nullopt, true, net.a.random).value();
  const Bytes advertisement_packet = built.advertisement_packet;
  link::Link& link = net.a.core->links.at(net.link_id);
  const link::LinkTokenKey key = *link.token_key;
  (*link.token_key)[0] ^= 1;
  EXPECT_EQ(net.a.core->install_resource_offer(built).error(), ResourceError::Kind::LinkStateChanged);
  link.token_key = key;

  EXPECT_EQ(net.a.core->install_resource_offer(built), built.resource_hash);
  NodeOutput drained = net.a.core->take_transport_output();
  ASSERT_EQ(drained.actions.size(), 1u);
  EXPECT_EQ(std::visit([](const auto& action) { return action.data; }, drained.actions.front()), advertisement_packet);
  EXPECT_FALSE(drained.next_wake_ms.has_value());
  const auto timer = resource::outgoing_deadline(*link.outgoing_resource, link::effective_rtt_ms(link));
  ASSERT_TRUE(timer.has_value());
  const NodeOutput next = net.a.core->process_transport_output();
  EXPECT_TRUE(next.actions.empty());
  ASSERT_TRUE(next.next_wake_ms.has_value());
  EXPECT_LE(*next.next_wake_ms, *timer);
  net.a.take(std::move(drained));
  for (int i = 0; i < 10 && net.completed(net.b, false).empty(); ++i) net.sim.run_for(1000);
  auto received = net.completed(net.b, false);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].resource_hash, built.resource_hash);
  EXPECT_TRUE(received[0].data == data);
}

TEST(NodeClientOps, AHeldAdvertisementOnALinkNoLongerActiveIsSettledWithoutSending) {
  struct Case {
    const char* name;
    bool accept;
    std::optional<ResourceError> error;
  };
  const Case cases[] = {
      {"accept", true, ResourceError(ResourceError::Kind::InvalidRequest)},
      {"reject", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResourceNet net(RESOURCE_ACCEPT_APP);
    net.offer(resource_payload(20'000, 4));
    net.sim.run_for(2000);
    link::Link& held = net.b.core->links.at(net.link_id);
    ASSERT_TRUE(held.incoming_advertisement.has_value());
    held.status = LinkStatus::Stale;
    const auto frames_before = net.sim.frames().size();
    auto settled = c.accept ? net.b.core->accept_resource(net.link_id) : net.b.core->reject_resource(net.link_id);
    if (c.error) {
      ASSERT_FALSE(settled.has_value());
      EXPECT_EQ(settled.error(), *c.error);
    } else {
      ASSERT_TRUE(settled.has_value());
      EXPECT_TRUE(settled->actions.empty());
      net.b.take(std::move(*settled));
    }
    EXPECT_EQ(frames_from(net.sim, frames_before, "B"), 0u);
    EXPECT_FALSE(held.incoming_advertisement.has_value());
    EXPECT_FALSE(held.incoming_resource.has_value());
    EXPECT_EQ(net.b.core->reject_resource(net.link_id).error(), ResourceError::Kind::NoPendingResource);
  }
}

}  // namespace
}  // namespace quonet_test
