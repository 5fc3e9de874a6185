/*
 * Lets a program set up a node and then announce, open links and send through it. Each operation
 * takes the lock on the shared core, collects the output of one call, releases the lock and hands
 * that output to the event loop through the dispatch queue. Links and packets first ask for the
 * first-hop timeout, before the lock is taken. Success therefore means that the output was queued,
 * not that it has left the node.
 */
#include "quonet_std/driver/client.h"

#include <fmt/format.h>

#include "quonet_std/iface/bounded_queue.h"
#include "quonet_std/driver/node_assembly.h"
#include "quonet_std/driver/shared_instance_services.h"
#include "quonet_std/rpc/authkey.h"
#include "quonet_std/rpc/first_hop.h"

namespace quonet_std::driver {

namespace {

RuntimeError client_error(RuntimeError::Kind kind, std::string detail) { return RuntimeError{kind, std::move(detail)}; }

// The one error for a missing dispatch queue, a queue that did not take the batch and a stream
// that was closed.
RuntimeError event_loop_gone() { return client_error(RuntimeError::Kind::NodeNotRunning, {}); }

// The output of one node call, handed over after the core was released.
asio::awaitable<std::expected<void, RuntimeError>> hand_to_event_loop(
    std::shared_ptr<BoundedQueue<NodeOutput>> dispatch, NodeOutput batch) {
  std::expected<void, RuntimeError> handed;
  if (!dispatch) {
    handed = std::unexpected(event_loop_gone());
  } else {
    // The queue pointer was taken by value, so the coroutine's own copy keeps the queue alive
    // while it is suspended here.
    const TrySend sent = co_await dispatch->send(std::move(batch));
    if (sent != TrySend::Sent) handed = std::unexpected(event_loop_gone());
  }
  co_return handed;
}

// The RPC key from the node's transport identity: the lock is held only to
// derive it, never over the call.
rpc::RpcKeySource client_key_source(const std::shared_ptr<SharedCore>& core) {
  // The lambda holds its own shared_ptr, so the core lives as long as the key source does. The
  // lock is a temporary that ends with the return statement.
  return [core]() { return rpc::rpc_authkey_from_identity(lock_or_recover(*core)->transport.identity); };
}

}  // namespace

NodeBuilder& with_storage_path(NodeBuilder& builder, std::filesystem::path directory) {
  builder.storage_dir = std::move(directory);
  return builder;
}

// build_driver uses this identity instead of a stored key and writes it to the storage directory
// only when no identity file is there.
NodeBuilder& with_identity(NodeBuilder& builder, quonet_core::Identity identity) {
  // The identity wipes its keys when its last copy goes.
  builder.settings.transport_identity = std::move(identity);
  return builder;
}

NodeBuilder& tcp_client_interface_config(NodeBuilder& builder, const asio::ip::tcp::endpoint& target) {
  config::InterfaceConfig record;
  record.type = "TCPClientInterface";
  // The endpoint is already resolved, so the host is a numeric address. The record joins the
  // builder's own list, which is placed after the configured interfaces in the order of the calls.
  record.target_host = target.address().to_string();
  record.target_port = target.port();
  builder.interfaces.push_back(std::move(record));
  return builder;
}

NodeBuilder& connect_to_shared_instance(NodeBuilder& builder, std::string instance_name) {
  builder.pass_through.client_instance_name = std::move(instance_name);
  return builder;
}

std::expected<std::unique_ptr<VarimeshNode>, RuntimeError> build_node(NodeBuilder builder,
                                                                       quonet_core::RandomSource& random) {
  auto built = build_driver(std::move(builder));
  if (!built) return std::unexpected(built.error());
  // Copied out first, because built is moved into assemble_node on the next line.
  std::optional<std::string> attach = built->pass_through.client_instance_name;
  std::unique_ptr<VarimeshNode> node = assemble_node(std::move(*built), random);
  // An attached program's one interface is its daemon's shared instance.
  if (attach) {
    // Set only after assembly, since the services take the core, the statistics and the storage
    // path from the finished node.
    node->set_runtime_services(runtime_services(RuntimeServicesSettings{
        .connect_instance = std::move(attach),
        .core = node->core(),
        .interface_stats = node->interface_stats(),
        .storage_dir = node->node_storage_path(),
    }));
  }
  return node;
}

asio::awaitable<std::expected<void, RuntimeError>> announce_destination(VarimeshNode& node, Hash16 destination,
                                                                        std::optional<quonet_core::Bytes> app_data) {
  auto dispatch = node.dispatch_sender();
  NodeOutput batch;
  {
    // The braces end the lock before the co_await below; held across the suspension, it would keep
    // other users of the core waiting until this coroutine resumes.
    auto core = lock_or_recover(*node.core());
    std::optional<quonet_core::ByteView> data;
    // A view into app_data, which lives in the coroutine frame for the whole call. Absent data
    // stays absent, while an empty buffer is passed as an empty view.
    if (app_data) data = quonet_core::ByteView(*app_data);
    auto announced = core->send_announce(destination, data);
    if (!announced) {
      co_return std::unexpected(client_error(RuntimeError::Kind::Announce, display_text(announced.error())));
    }
    batch = std::move(*announced);
  }
  auto handed = co_await hand_to_event_loop(dispatch, std::move(batch));
  co_return handed;
}

asio::awaitable<std::expected<LinkStream, RuntimeError>> create_link(VarimeshNode& node, Hash16 destination,
                                                                     quonet_core::Ed25519Key signing_key) {
  std::shared_ptr<SharedCore> core = node.core();
  auto dispatch = node.dispatch_sender();
  // Awaited before the lock is taken, because the answer may take time. An empty result does not
  // stop the link: it goes to initiate_link as it is.
  const std::optional<std::uint64_t> first_hop =
      co_await rpc::query_first_hop_timeout(client_key_source(core), node.attached_instance(), destination);
  LinkId link_id;
  NodeOutput batch;
  {
    auto guard = lock_or_recover(*core);
    auto opened = guard->initiate_link(destination, signing_key, first_hop);
    if (!opened) co_return std::unexpected(client_error(RuntimeError::Kind::Link, display_text(opened.error())));
    link_id = opened->link_id;
    batch = std::move(opened->output);
  }
  if (auto handed = co_await hand_to_event_loop(dispatch, std::move(batch)); !handed) {
    co_return std::unexpected(handed.error());
  }
  // The hand-over above received a copy of the queue pointer, so this one is still valid and can
  // move into the stream.
  co_return LinkStream(std::move(core), std::move(dispatch), link_id);
}

asio::awaitable<std::expected<void, RuntimeError>> LinkStream::send(quonet_core::Bytes payload) {
  if (closed_) co_return std::unexpected(event_loop_gone());
  NodeOutput batch;
  {
    auto core = lock_or_recover(*core_);
    auto sent = core->send_on_link(link_id_, payload);
    if (!sent) co_return std::unexpected(client_error(RuntimeError::Kind::Send, display_text(sent.error())));
    batch = std::move(*sent);
  }
  auto handed = co_await hand_to_event_loop(dispatch_, std::move(batch));
  co_return handed;
}

asio::awaitable<std::expected<void, RuntimeError>> LinkStream::close_stream() {
  // Closing twice succeeds and queues nothing the second time. The flag stays set even when the
  // hand-over below fails.
  if (closed_) co_return std::expected<void, RuntimeError>{};
  // Before the link goes: a send racing with the close is refused.
  closed_ = true;
  // The guard is a temporary, so the lock is released at the end of this statement, before the
  // await.
  NodeOutput batch = lock_or_recover(*core_)->close_link(link_id_);
  auto handed = co_await hand_to_event_loop(dispatch_, std::move(batch));
  co_return handed;
}

// Nothing is asked or locked for the sending here; the sender keeps what it needs and looks up the
// first hop on each send.
PacketSender new_sender(VarimeshNode& node, Hash16 destination) {
  return PacketSender(node.attached_instance(), node.core(), node.dispatch_sender(), destination);
}

asio::awaitable<std::optional<std::uint64_t>> PacketSender::resolve_first_hop_timeout() const {
  auto timeout = co_await rpc::query_first_hop_timeout(client_key_source(core_), instance_, destination_);
  co_return timeout;
}

asio::awaitable<std::expected<void, RuntimeError>> PacketSender::send(quonet_core::Bytes payload) {
  const std::optional<std::uint64_t> first_hop = co_await resolve_first_hop_timeout();
  NodeOutput batch;
  {
    auto core = lock_or_recover(*core_);
    // Recorded under the same lock as the send, so no other user of the core gets in between the
    // two. Without an answer, nothing is recorded and the packet is still sent.
    if (first_hop) core->record_first_hop_timeout(destination_, *first_hop);
    auto sent = core->send_packet(destination_, payload);
    if (!sent) co_return std::unexpected(client_error(RuntimeError::Kind::Send, display_text(sent.error())));
    // send_packet returns a pair, of which only the output is needed here; the first part is
    // dropped.
    batch = std::move(sent->second);
  }
  auto handed = co_await hand_to_event_loop(dispatch_, std::move(batch));
  co_return handed;
}

}  // namespace quonet_std::driver
