#pragma once
// The running auto interface: one task per AutoInterface section on the node
// runtime that waits for a usable NIC, opens its sockets, announces the node
// on every NIC's group, turns the peers it hears into interfaces of their
// own, forgets the silent ones and watches its own announcements come back.
// It ends when the event loop closes the new-interface channel.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>

#include "quonet_std/iface/auto_peer_count.h"
#include "quonet_std/iface/interface_record.h"
#include "quonet_std/interfaces/auto/addressing.h"
#include "quonet_std/interfaces/auto/orchestrator_steps.h"

namespace quonet_std::interfaces::auto_ {

// Spawns the orchestrator on `runtime` and returns at once with a reader of
// its peer count. Peers reach the event loop over `new_interfaces` with ids
// taken from `next_interface_id`.
AutoPeerCountReader start_auto_interface(const asio::any_io_executor& runtime,
                                         std::shared_ptr<std::atomic<std::uint64_t>> next_interface_id,
                                         NewInterfaceSender new_interfaces, AutoInterfaceSettings settings,
                                         AutoTimings timings = {});

// Fault injection for tests: the next readiness wait of any orchestrator in
// the process fails as if the reactor had given up on its socket.
void fail_next_auto_readiness_wait();

// The task body: derives the group address, then runs the orchestrator to
// its end.
asio::awaitable<void> run_orchestrator_task(std::shared_ptr<std::atomic<std::uint64_t>> next_interface_id,
                                            NewInterfaceSender new_interfaces, AutoInterfaceSettings settings,
                                            AutoPeerCountWriter count, AutoTimings timings);

}  // namespace quonet_std::interfaces::auto_
