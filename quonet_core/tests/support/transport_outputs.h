#pragma once
// Picks the events or actions of one kind out of what a transport queued.

#include <variant>
#include <vector>

#include "quonet_core/transport/transport.h"

namespace quonet_test {

template <typename E>
std::vector<E> events_of(const quonet_core::transport::Transport& transport) {
  std::vector<E> out;
  for (const auto& e : transport.events) {
    if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
  }
  return out;
}

template <typename A>
std::vector<A> actions_of(const quonet_core::transport::Transport& transport) {
  std::vector<A> out;
  for (const auto& a : transport.pending_actions) {
    if (auto* x = std::get_if<A>(&a)) out.push_back(*x);
  }
  return out;
}

}  // namespace quonet_test
