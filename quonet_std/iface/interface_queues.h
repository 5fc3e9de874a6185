#pragma once
// Building an interface's two halves over fresh queues. Interface builders
// include this (and with it Asio); the event loop needs only
// interface_entry.h.

#include <asio/any_io_executor.hpp>

#include "quonet_std/iface/bounded_queue.h"
#include "quonet_std/iface/interface_entry.h"

namespace quonet_std::driver {

// Both halves over fresh queues on `executor`; the budget and clock, when
// given, are shared by both.
InterfacePair make_interface_pair(const asio::any_io_executor& executor, InterfaceSettings settings,
                                  SharedAirtimeBudget airtime = nullptr,
                                  std::shared_ptr<const quonet_core::Clock> clock = nullptr);

}  // namespace quonet_std::driver
