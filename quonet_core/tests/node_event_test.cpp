// The node's output batch: merging two batches, and which event kinds carry
// a link id that the node rewrites to the id the application first saw.

#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "quonet_core/node/node_event.h"

namespace quonet_core::node {
namespace {

template <std::size_t... I>
std::vector<NodeEvent> one_of_each_kind(std::index_sequence<I...>) {
  return {NodeEvent(std::in_place_index<I>)...};
}

TEST(NodeEvent, LinkIdsAreCarriedByTheLinkKindsOnly) {
  // The kinds whose link id the application sees as the first one given.
  const std::set<std::size_t> link_kinds = {7, 8, 9, 10, 11, 12, 13, 14, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
  auto events = one_of_each_kind(std::make_index_sequence<NODE_EVENT_KINDS>{});
  for (auto& e : events) {
    SCOPED_TRACE(e.index());
    EXPECT_EQ(event_link_id(e) != nullptr, link_kinds.contains(e.index()));
  }
  NodeEvent closed = event::LinkClosed{LinkCloseReason::Stale, true, LinkId{Hash16{1}}, Hash16{2}};
  event_link_id(closed)->bytes[0] = 9;
  EXPECT_EQ(std::get<event::LinkClosed>(closed).link_id.bytes[0], 9);
  EXPECT_EQ(std::get<event::LinkClosed>(closed).destination_hash[0], 2);
}

TEST(NodeOutput, AppendKeepsOrderAndTakesTheEarlierWake) {
  struct Case {
    std::optional<std::uint64_t> first, second, merged;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt}, {5, std::nullopt, 5}, {std::nullopt, 7, 7}, {9, 4, 4}, {4, 9, 4}};
  for (const auto& c : cases) {
    NodeOutput into{c.first, {transport::SendPacketAction{1, {0xA}, std::nullopt}}, {event::PathLost{Hash16{1}}}};
    NodeOutput later{c.second,
                     {transport::SendPacketAction{2, {0xB}, std::nullopt}},
                     {event::PathLost{Hash16{2}}, event::InterfaceDown{3}}};
    append_node_output(into, std::move(later));
    EXPECT_EQ(into.next_wake_ms, c.merged);
    ASSERT_EQ(into.actions.size(), 2u);
    EXPECT_EQ(std::get<transport::SendPacketAction>(into.actions[1]).interface, 2u);
    ASSERT_EQ(into.events.size(), 3u);
    EXPECT_EQ(std::get<event::PathLost>(into.events[0]).destination_hash[0], 1);
    EXPECT_EQ(std::get<event::PathLost>(into.events[1]).destination_hash[0], 2);
    EXPECT_EQ(into.events[2].index(), 32u);
  }
}

}  // namespace
}  // namespace quonet_core::node
