/*
 * Merges one node output into another and finds the link id inside an event.
 */
#include "quonet_core/node/node_event.h"

#include <algorithm>
#include <iterator>

namespace quonet_core::node {

void append_node_output(NodeOutput& into, NodeOutput later) {
  into.actions.insert(into.actions.end(), std::make_move_iterator(later.actions.begin()),
                      std::make_move_iterator(later.actions.end()));
  into.events.insert(into.events.end(), std::make_move_iterator(later.events.begin()),
                     std::make_move_iterator(later.events.end()));
  if (later.next_wake_ms) {
    // No wake-up is not zero: none with 300 gives 300, and 500 with 300 gives 300.
    into.next_wake_ms = into.next_wake_ms ? std::min(*into.next_wake_ms, *later.next_wake_ms) : later.next_wake_ms;
  }
}

LinkId* event_link_id(NodeEvent& event) {
  return std::visit(
      [](auto& e) -> LinkId* {
        // Matched by field name at compile time, so LinkRefused, without a `link_id`, yields null.
        if constexpr (requires { e.link_id; }) {
          return &e.link_id;
        } else {
          return nullptr;
        }
      },
      event);
}

}  // namespace quonet_core::node
