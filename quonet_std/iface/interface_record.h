#pragma once
// What an interface constructor hands to the event loop, and the channels
// through which interfaces made after the node's start reach it.
//
// An interface task keeps its InterfaceHandle; the event loop gets the
// InterfaceEntry, flag block included. Interfaces made while the node runs
// (accepted connections, discovered peers) travel as whole entries over the
// new-interface channel; reconnecting interfaces tell the event loop
// about their comebacks through the notice queues.

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cstddef>
#include <expected>
#include <string>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "quonet_std/iface/bounded_queue.h"
#include "quonet_std/iface/interface_entry.h"
#include "quonet_std/iface/interface_queues.h"
#include "quonet_std/net/tcp_connect.h"

namespace quonet_std::interfaces {

using driver::InterfaceId;

using driver::InterfaceEntry;
using driver::InterfaceFlags;

// A new interface's two halves: the record for the event loop and the
// handle its task keeps. Releasing every copy of the record's outbound
// sender ends the task's outbound stream after what is already queued, so
// the task learns that the event loop has let the interface go.
struct NewInterface {
  InterfaceEntry entry;
  driver::InterfaceHandle handle;
};

// Both queues hold `settings.buffer_size` packets; a size of 0 is refused.
// They live on the long-lived queue context, so that the event loop, the
// interface task and the application may each outlast the node runtime.
std::expected<NewInterface, std::string> make_new_interface(driver::InterfaceSettings settings, bool ready);

// The interface-reconnected, shared-instance-lost and tunnel-synthesis
// notices: interface ids, offered without waiting.
using NoticeQueue = driver::BoundedQueue<InterfaceId>;
using NoticeSender = std::shared_ptr<NoticeQueue>;
inline constexpr std::size_t NOTICE_QUEUE_CAPACITY = 16;

// A full or closed queue loses the notice; nobody is told.
inline void offer_notice(const NoticeSender& queue, InterfaceId id) {
  if (queue) (void)queue->try_send(InterfaceId{id});
}

using net::SocketHook;
using net::SocketHookFn;

// The sender of the new-interface channel: whole entries towards the event
// loop. The event loop takes nothing while the node starts, so a sender that
// must not drop waits for room with send(); one that must stop when the
// event loop goes waits with async_wait_closed().
using NewInterfaceSender = std::shared_ptr<driver::BoundedQueue<InterfaceEntry>>;

}  // namespace quonet_std::interfaces
