#pragma once
// The caller's side of a completion wait: a reply queue on the caller's own
// executor, registered with the mirror, awaited with receive().

#include <asio/any_io_executor.hpp>

#include "quonet_std/iface/bounded_queue.h"
#include "quonet_std/driver/completion_mirror.h"

namespace quonet_std::driver {

QueueReceiver<LinkReply> wait_link_established(CompletionMirror& mirror, const asio::any_io_executor& executor,
                                               const LinkId& link_id);
QueueReceiver<ResourceReply> wait_resource(CompletionMirror& mirror, const asio::any_io_executor& executor,
                                           const LinkId& link_id, const Hash32& resource_hash);
QueueReceiver<ResponseReply> wait_response(CompletionMirror& mirror, const asio::any_io_executor& executor,
                                           const LinkId& link_id, const Hash16& request_id);
QueueReceiver<NodeEvent> subscribe_event_tap(CompletionMirror& mirror, const asio::any_io_executor& executor,
                                             std::size_t capacity);

}  // namespace quonet_std::driver
