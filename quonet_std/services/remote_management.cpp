/*
 * Answers a status request that arrives on a node's management destination with a MessagePack list
 * of interface statistics, sent over the link the request came on. Installing builds one context
 * from the node's shared tables and wraps it in a handler, which then serves every request the
 * dispatcher passes to it. A request is filtered by path, then by destination under the core lock,
 * and that lock stays held while the reply is built, encoded and sent.
 */
#include "quonet_std/services/remote_management.h"

#include <utility>
#include <vector>

#include "quonet_core/log.h"
#include "quonet_std/iface/interface_registry.h"
#include "quonet_std/rpc/msgpack_value.h"

namespace quonet_std::services {

namespace {

namespace log = quonet_core::log;

}  // namespace

// Checks the type strictly: [true, 5] gives true, while [1], [] and a bare true give false, since
// an integer or a value outside an array is not taken as the flag.
bool remote_status_wants_link_count(quonet_core::ByteView data) {
  if (data.empty()) return false;
  auto value = rpc::read_msgpack_value(data);
  if (!value) return false;
  const auto* array = std::get_if<rpc::MsgpackArray>(&value->v);
  if (array == nullptr || array->empty()) return false;
  const auto* first = std::get_if<bool>(&array->front().v);
  return first != nullptr && *first;
}

std::optional<quonet_core::node::NodeOutput> handle_remote_status(
    const RemoteManagementContext& context, driver::SharedCore& core,
    const quonet_core::node::event::RequestReceived& request) {
  if (request.path != REMOTE_STATUS_PATH) return std::nullopt;
  const bool with_links = remote_status_wants_link_count(request.data);
  // Asked for before the core lock is taken, so the callback never runs under it; an unset
  // callback counts as 0 peers.
  const std::uint64_t peers = context.auto_interface_peers ? context.auto_interface_peers() : 0;

  auto guard = lock_or_recover(core);
  // Only the management destination's admission stands for the allow
  // list: a "/status" handler an application registered on a destination of
  // its own, open to everyone, must not hand out the node's status.
  if (!guard->management_destination || *guard->management_destination != request.destination_hash) {
    return std::nullopt;
  }
  rpc::InterfaceStatsSources sources;
  sources.start_instant = context.start_instant;
  sources.stats = context.stats.get();
  sources.registry = context.registry.get();
  sources.auto_interface_peers = peers;
  // The reply is a list even without the link count: [stats], or [stats, 3] when three links are
  // in the table. The statistics stay first either way.
  rpc::RpcItems items;
  items.push_back(rpc::build_interface_stats(*guard, sources));
  if (with_links) {
    items.push_back(rpc::RpcValue::i64(static_cast<std::int64_t>(guard->transport.storage.link_table_keys().size())));
  }
  auto value = rpc::value_to_msgpack(rpc::RpcValue::list(std::move(items)));
  if (!value) {
    log::messagef(REMOTE_MANAGEMENT_LOG, log::Level::Warn, "remote status: failed to build response value: {}",
                  value.error().display());
    return std::nullopt;
  }
  quonet_core::Bytes encoded;
  if (auto written = rpc::write_msgpack_value(encoded, *value); !written) {
    log::messagef(REMOTE_MANAGEMENT_LOG, log::Level::Warn, "remote status: failed to encode response: {}",
                  written.error());
    return std::nullopt;
  }
  auto sent = guard->send_response(request.link_id, request.request_id, encoded);
  if (sent) return std::move(*sent);
  // Only a reply too large for one packet goes on to the resource transfer, which carries the same
  // encoded bytes; any other error ends the attempt without a reply.
  if (sent.error() != quonet_core::node::NodeError::PayloadTooLarge) {
    log::messagef(REMOTE_MANAGEMENT_LOG, log::Level::Warn, "remote status: failed to send response: {}",
                  quonet_core::node::display_text(sent.error()));
    return std::nullopt;
  }
  auto resource = guard->send_response_resource(request.link_id, request.request_id, encoded);
  if (!resource) {
    log::messagef(REMOTE_MANAGEMENT_LOG, log::Level::Warn, "remote status: failed to send response resource: {}",
                  quonet_core::display_text(resource.error()));
    return std::nullopt;
  }
  // Counted while the core lock is still held, before the transfer can end.
  if (context.mirror) context.mirror->count_reply_resource(request.link_id);
  return std::move(resource->second);
}

driver::RemoteManagementHandler remote_management_handler(RemoteManagementContext context) {
  return [context = std::move(context)](driver::SharedCore& core,
                                        const quonet_core::node::event::RequestReceived& request) {
    // No answer becomes an empty vector, so a refused or failed request yields no output.
    std::vector<quonet_core::node::NodeOutput> out;
    if (auto answer = handle_remote_status(context, core, request)) out.push_back(std::move(*answer));
    return out;
  };
}

void install_remote_management(driver::VarimeshNode& node) {
  // The lock lasts only for this check and is released before the node's accessors below are
  // called.
  if (!lock_or_recover(*node.core())->management_destination) return;
  // The start instant defaults to the moment this context is made, so it is fixed at installation
  // and shared by all later replies.
  RemoteManagementContext context;
  context.stats = node.interface_stats();
  context.mirror = node.completion_mirror();
  if (const auto& registry = node.interface_registry()) context.registry = registry->status_view();
  // Holds its own copy of the registry pointer and counts at each call, so every reply gets a
  // current number; without a registry it is 0.
  context.auto_interface_peers = [registry = node.interface_registry()] {
    return registry ? registry->count_auto_interface_peers() : std::uint64_t{0};
  };
  node.set_remote_management_handler(remote_management_handler(std::move(context)));
}

}  // namespace quonet_std::services
