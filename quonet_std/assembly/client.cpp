/*
 * Carries out a client program's calls on its node, from building it to opening links, sending
 * data and waiting for events. An operation that yields output calls the core under its lock,
 * releases the lock, and only then awaits the hand-over of that output to the event loop through
 * the dispatch queue. Queries take the same lock and copy out what they return. Resources are
 * built between two holds of the lock, so a long build does not stall the core. Coroutines here
 * take the node by reference, so it must still exist when they run.
 */
#include "quonet_std/assembly/client.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "quonet_core/crypto/token.h"
#include "quonet_core/packet.h"
#include "quonet_std/assembly/node_assembly.h"
#include "quonet_std/assembly/shared_instance_services.h"
#include "quonet_std/config/interface_types.h"
#include "quonet_std/iface/bounded_queue.h"
#include "quonet_std/rpc/authkey.h"
#include "quonet_std/rpc/first_hop.h"

namespace quonet_std::assembly {

namespace {

RuntimeError client_error(RuntimeError::Kind kind, std::string detail) { return RuntimeError{kind, std::move(detail)}; }

// Stands for both a missing dispatch queue and a queue that did not take the batch; callers see
// NodeNotRunning either way.
RuntimeError event_loop_gone() { return client_error(RuntimeError::Kind::NodeNotRunning, {}); }

RuntimeError resource_error(const quonet_core::ResourceError& e) {
  return client_error(RuntimeError::Kind::Resource, display_text(e));
}

// The output of one node call, handed over after the core was released.
asio::awaitable<std::expected<void, RuntimeError>> hand_to_event_loop(
    std::shared_ptr<BoundedQueue<NodeOutput>> dispatch, NodeOutput batch) {
  // A default-constructed expected<void> is already success, so only the failing branches write to
  // it.
  std::expected<void, RuntimeError> handed;
  if (!dispatch) {
    handed = std::unexpected(event_loop_gone());
  } else {
    // The coroutine may suspend here, so a caller must have dropped its core guard first; a lock
    // held across the suspension would block everyone else who needs the core. By this point the
    // core call has already taken effect, and an error says only that its output was not
    // delivered.
    const driver::TrySend sent = co_await dispatch->send(std::move(batch));
    if (sent != driver::TrySend::Sent) handed = std::unexpected(event_loop_gone());
  }
  co_return handed;
}

// The RPC key from the node's transport identity: the lock is held only to
// derive it, never over the call.
rpc::RpcKeySource client_key_source(const std::shared_ptr<SharedCore>& core) {
  // The closure owns a share of the core, so the key source stays usable however long an RPC query
  // keeps it. The guard is a temporary and goes at the end of this statement.
  return [core]() { return rpc::rpc_authkey_from_identity(lock_or_recover(*core)->transport.identity); };
}

}  // namespace

NodeBuilder& with_storage_path(NodeBuilder& builder, std::filesystem::path directory) {
  builder.storage_dir = std::move(directory);
  return builder;
}

NodeBuilder& with_identity(NodeBuilder& builder, quonet_core::Identity identity) {
  // The identity wipes its keys when its last copy goes.
  builder.settings.transport_identity = std::move(identity);
  return builder;
}

// Appends rather than replaces, so two calls give the node two client interfaces. The host is
// stored as the numeric text of the address.
NodeBuilder& tcp_client_interface_config(NodeBuilder& builder, const asio::ip::tcp::endpoint& target) {
  config::InterfaceConfig record;
  record.type = config::TCP_CLIENT_TYPE;
  record.target_host = target.address().to_string();
  record.target_port = target.port();
  builder.interfaces.push_back(std::move(record));
  return builder;
}

// Only records the name; build_node later passes it on as the instance to attach to.
NodeBuilder& connect_to_shared_instance(NodeBuilder& builder, std::string instance_name) {
  builder.pass_through.client_instance_name = std::move(instance_name);
  return builder;
}

std::expected<std::unique_ptr<VarimeshNode>, RuntimeError> build_node(NodeBuilder builder,
                                                                      quonet_core::RandomSource& random) {
  auto built = build_driver(std::move(builder));
  if (!built) return std::unexpected(built.error());
  // Copied out first, because the next line moves the whole of `built` into the assembled node.
  std::optional<std::string> attach = built->pass_through.client_instance_name;
  // The node has to exist before its runtime services are set, since their settings take its core,
  // its interface statistics and its storage path.
  std::unique_ptr<VarimeshNode> node = assemble_node(std::move(*built), random);
  // An attached program's one interface is its daemon's shared instance;
  // any other client builds the interfaces it was given. A client never
  // serves an instance of its own.
  node->set_runtime_services(runtime_services(RuntimeServicesSettings{
      .connect_instance = std::move(attach),
      .core = node->core(),
      .interface_stats = node->interface_stats(),
      .storage_dir = node->node_storage_path(),
  }));
  return node;
}

// The announcement's data is taken by value, so it lives in the coroutine frame while the core
// reads it through a view. Success means that the output was queued for the event loop, not that a
// peer has heard the announce.
asio::awaitable<std::expected<void, RuntimeError>> announce_destination(VarimeshNode& node, Hash16 destination,
                                                                        std::optional<quonet_core::Bytes> app_data) {
  auto dispatch = node.dispatch_sender();
  NodeOutput batch;
  {
    // This block exists to end the guard's life before the co_await below. An error returned from
    // inside it releases the lock as well, and nothing is handed over.
    auto core = lock_or_recover(*node.core());
    std::optional<quonet_core::ByteView> data;
    // No app data and empty app data stay distinct: the first passes no view, the second a view of
    // length zero.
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

// Asks for the first hop's timeout, starts the link in the core, and hands the output over. The
// stream is returned as soon as that output is queued; nothing here waits for the peer to answer,
// so the link need not be active yet.
asio::awaitable<std::expected<LinkStream, RuntimeError>> create_link(VarimeshNode& node, Hash16 destination,
                                                                     quonet_core::Ed25519Key signing_key) {
  std::shared_ptr<SharedCore> core = node.core();
  auto dispatch = node.dispatch_sender();
  const rpc::RpcKeySource key_source = client_key_source(core);
  // Must come before the core lock is taken below: the key source locks the core itself, and the
  // query can suspend. A missing answer is passed on as an empty optional and does not stop the
  // link from being started.
  const std::optional<std::uint64_t> first_hop =
      co_await rpc::query_first_hop_timeout(key_source, node.attached_instance(), destination);
  LinkId link_id;
  NodeOutput batch;
  {
    auto guard = lock_or_recover(*core);
    auto opened = guard->initiate_link(destination, signing_key, first_hop);
    if (!opened) co_return std::unexpected(client_error(RuntimeError::Kind::Link, display_text(opened.error())));
    // Both fields are taken out inside the block because `opened` ends with it; the id is needed
    // again after the hand-over.
    link_id = opened->link_id;
    batch = std::move(opened->output);
  }
  if (auto handed = co_await hand_to_event_loop(dispatch, std::move(batch)); !handed) {
    co_return std::unexpected(handed.error());
  }
  // The hand-over above was given a copy of `dispatch`, so the pointer can still be moved here.
  // The stream then owns its shares of the core and the queue and no longer goes through the node.
  co_return LinkStream(std::move(core), std::move(dispatch), link_id);
}

// The plain form of send_with_refusal: it keeps the runtime error and drops the core's own send
// error, which only the longer form exposes.
asio::awaitable<std::expected<void, RuntimeError>> LinkStream::send(quonet_core::Bytes payload) {
  auto sent = co_await send_with_refusal(std::move(payload));
  if (!sent) co_return std::unexpected(std::move(sent.error().error));
  co_return std::expected<void, RuntimeError>{};
}

// The first field of a refusal tells where it arose. It holds the core's send error when the core
// turned the payload down, and is empty when the stream was closed or the event loop could not be
// reached.
asio::awaitable<std::expected<void, LinkStream::SendRefusal>> LinkStream::send_with_refusal(
    quonet_core::Bytes payload) {
  // Checked before the core is touched, so a closed stream answers without taking the lock.
  if (closed_) co_return std::unexpected(SendRefusal{std::nullopt, event_loop_gone()});
  NodeOutput batch;
  {
    auto core = lock_or_recover(*core_);
    auto sent = core->send_on_link(link_id_, payload);
    if (!sent) {
      co_return std::unexpected(
          SendRefusal{sent.error(), client_error(RuntimeError::Kind::Send, display_text(sent.error()))});
    }
    batch = std::move(*sent);
  }
  if (auto handed = co_await hand_to_event_loop(dispatch_, std::move(batch)); !handed) {
    co_return std::unexpected(SendRefusal{std::nullopt, std::move(handed.error())});
  }
  co_return std::expected<void, SendRefusal>{};
}

// Closing twice is allowed: the second call returns success and makes no core call.
asio::awaitable<std::expected<void, RuntimeError>> LinkStream::close_stream() {
  if (closed_) co_return std::expected<void, RuntimeError>{};
  // Before the link goes: a send racing with the close is refused.
  closed_ = true;
  // The guard is a temporary that lasts until the end of this statement, so the lock is free again
  // before the await on the next line.
  NodeOutput batch = lock_or_recover(*core_)->close_link(link_id_);
  auto handed = co_await hand_to_event_loop(dispatch_, std::move(batch));
  co_return handed;
}

PacketSender new_sender(VarimeshNode& node, Hash16 destination) {
  return PacketSender(node.attached_instance(), node.core(), node.dispatch_sender(), destination);
}

asio::awaitable<std::optional<std::uint64_t>> PacketSender::resolve_first_hop_timeout() const {
  // The sender's own share of the core is used here, not a node reference.
  const rpc::RpcKeySource key_source = client_key_source(core_);
  auto timeout = co_await rpc::query_first_hop_timeout(key_source, instance_, destination_);
  co_return timeout;
}

// Looks up the first hop's timeout without the lock, then records it and sends in one hold, and
// finally hands the output over. The result carries the shortened packet hash and the computed
// wire size; it is returned only if the hand-over succeeds.
asio::awaitable<std::expected<PacketSender::Sent, PacketSendFailure>> PacketSender::send(quonet_core::Bytes payload) {
  const std::optional<std::uint64_t> first_hop = co_await resolve_first_hop_timeout();
  NodeOutput batch;
  Sent result;
  {
    auto core = lock_or_recover(*core_);
    // Recorded in the same hold as the send, so the value is in place when send_packet runs and no
    // other user of the core comes between the two. With no answer, whatever the core already had
    // stays untouched.
    if (first_hop) core->record_first_hop_timeout(destination_, *first_hop);
    auto sent = core->send_packet(destination_, payload);
    if (!sent) {
      // Carries the core's error beside the readable one; the hand-over failure below leaves that
      // field empty, so a caller can tell a refused packet from an unreachable event loop.
      co_return std::unexpected(
          PacketSendFailure{client_error(RuntimeError::Kind::Send, display_text(sent.error())), sent.error()});
    }
    // Receipts and their events are keyed by the hash's first half.
    std::copy_n(sent->first.begin(), result.packet_hash.size(), result.packet_hash.begin());
    batch = std::move(sent->second);
    // The sealed payload is a token, led by the ephemeral key unless the
    // destination is a local group's, which shares a key.
    const auto local = core->destinations.find(destination_);
    // A destination that is not in the local table counts as not a group, so the size then
    // includes the ephemeral key.
    const bool group =
        local != core->destinations.end() && local->second.destination_type == quonet_core::DestinationType::Group;
    // The size is worked out from the payload length, not measured on the output. For equal
    // payloads, a local group's packet comes out 32 bytes smaller, the length of an X25519 key.
    result.packed_size = quonet_core::HEADER1_SIZE + (group ? 0 : quonet_core::X25519_KEY_SIZE) +
                         quonet_core::crypto::token_size(payload.size());
  }
  if (auto handed = co_await hand_to_event_loop(dispatch_, std::move(batch)); !handed) {
    co_return std::unexpected(PacketSendFailure{handed.error(), std::nullopt});
  }
  co_return result;
}

// ---------------------------------------------------------------- queries

bool has_path(VarimeshNode& node, const Hash16& destination) {
  // The pointer from get_path refers into the storage, so the guard must stay alive until the last
  // read through it. The same holds for the queries below, which return copies and never the
  // pointer.
  auto core = lock_or_recover(*node.core());
  const quonet_core::transport::PathEntry* path = core->transport.storage.get_path(destination);
  // A path over an interface that is down does not count, even though its entry is still in the
  // table.
  return path != nullptr && !core->transport.is_down(path->interface);
}

// Unlike has_path, this does not ask whether the interface is up: for a path over a downed
// interface it still gives the hop count while has_path says false.
std::optional<std::uint8_t> hops_to(VarimeshNode& node, const Hash16& destination) {
  auto core = lock_or_recover(*node.core());
  const quonet_core::transport::PathEntry* path = core->transport.storage.get_path(destination);
  if (path == nullptr) return std::nullopt;
  return path->hops;
}

std::optional<quonet_core::Identity> recall_identity(VarimeshNode& node, const Hash16& destination) {
  // Filled under the lock and used after it, so that turning the key into an identity does not
  // lengthen the hold.
  quonet_core::IdentityKey public_key{};
  {
    auto core = lock_or_recover(*node.core());
    const quonet_core::transport::KnownIdentity* known = core->transport.storage.get_known_identity(destination);
    if (known == nullptr) return std::nullopt;
    public_key = known->public_key;
  }
  // Stored keys were checked when they were learned; one that no longer
  // reads as an identity is as good as none.
  auto identity = quonet_core::identity_from_public_key(public_key);
  if (!identity) return std::nullopt;
  return std::move(*identity);
}

// Stores only the public key and a time, even when the identity passed in also holds private keys.
void remember_identity(VarimeshNode& node, const Hash16& destination, const quonet_core::Identity& identity) {
  quonet_core::transport::KnownIdentity record;
  record.public_key = quonet_core::get_public_key(identity);
  auto core = lock_or_recover(*node.core());
  // This is the core's millisecond clock, not Unix time, so it must not be compared with
  // wall-clock seconds.
  record.time = core->transport.clock.now_ms();
  // The storage marks the known destinations changed for the next flush.
  core->transport.storage.insert_known_identity(destination, record);
}

// An unknown link and a known link in another state both give false; use link_rtt_ms, which is
// empty only for an unknown link, where the difference matters.
bool link_is_active(VarimeshNode& node, const LinkId& link_id) {
  auto core = lock_or_recover(*node.core());
  // The table is searched by the id that resolve_link_id returns, not by the one the caller holds.
  // The other lookups by link id below do the same; skipping this step could miss a link whose id
  // in the table has changed.
  auto it = core->links.find(core->resolve_link_id(link_id));
  return it != core->links.end() && it->second.status == quonet_core::LinkStatus::Active;
}

std::optional<std::uint64_t> link_rtt_ms(VarimeshNode& node, const LinkId& link_id) {
  auto core = lock_or_recover(*node.core());
  auto it = core->links.find(core->resolve_link_id(link_id));
  if (it == core->links.end()) return std::nullopt;
  return quonet_core::link::effective_rtt_ms(it->second);
}

// Empty when there is no path or when the path's interface has no record. An interface that is
// found but has no known bitrate still gives a value, with the pacing fields left at their
// defaults.
std::optional<InterfacePacing> next_hop_interface_info(VarimeshNode& node, const Hash16& destination) {
  auto core = lock_or_recover(*node.core());
  const quonet_core::transport::PathEntry* path = core->transport.storage.get_path(destination);
  if (path == nullptr) return std::nullopt;
  const quonet_core::transport::InterfaceRecord* record = core->transport.find_interface(path->interface);
  if (record == nullptr) return std::nullopt;
  // Radio interfaces do not report their jitter, spread or acquisition to
  // the transport yet: only the bitrate is known here.
  InterfacePacing pacing;
  if (record->bitrate) pacing.bitrate = record->bitrate->bitrate;
  return pacing;
}

std::optional<quonet_core::X25519Key> known_remote_ratchet(VarimeshNode& node, const Hash16& destination) {
  auto core = lock_or_recover(*node.core());
  const quonet_core::transport::KnownRatchet* known = core->transport.storage.get_known_ratchet(destination);
  if (known == nullptr) return std::nullopt;
  return known->ratchet;
}

std::optional<quonet_core::X25519Key> own_ratchet_key(VarimeshNode& node, const Hash16& destination) {
  auto core = lock_or_recover(*node.core());
  const auto found = core->destinations.find(destination);
  // The emptiness check also guards front() below, which is undefined on an empty list.
  if (found == core->destinations.end() || found->second.ratchets.empty()) return std::nullopt;
  // The newest ratchet leads the list.
  return found->second.ratchets.front().public_key;
}

std::optional<ChannelWindow> link_channel_window(VarimeshNode& node, const LinkId& link_id) {
  auto core = lock_or_recover(*node.core());
  const auto found = core->links.find(core->resolve_link_id(link_id));
  if (found == core->links.end()) return std::nullopt;
  // A link that has not opened a channel reports the window a default channel starts with. The
  // object is static so that the reference below can bind to it; it is const and shared by all
  // calls.
  static const quonet_core::link::Channel FRESH{};
  const quonet_core::link::Channel& channel = found->second.channel ? *found->second.channel : FRESH;
  return ChannelWindow{channel.window, channel.window_max};
}

// Changes the link's record directly under the lock. That yields no output, so unlike its
// neighbours this needs no hand-over and is not a coroutine.
std::expected<void, RuntimeError> set_resource_strategy(VarimeshNode& node, const LinkId& link_id,
                                                        std::uint8_t strategy) {
  auto core = lock_or_recover(*node.core());
  auto it = core->links.find(core->resolve_link_id(link_id));
  if (it == core->links.end()) {
    return std::unexpected(resource_error(quonet_core::ResourceError::Kind::InvalidRequest));
  }
  it->second.resource_strategy = strategy;
  return {};
}

// ---------------------------------------------------------------- operations by link id

namespace {

// One node call under the core lock; its error shown as `kind`'s.
template <typename Call>
std::expected<NodeOutput, RuntimeError> one_node_call(VarimeshNode& node, RuntimeError::Kind kind, Call&& call) {
  // The guard ends on return, so the caller receives the output with the core already released and
  // can go straight on to hand_over. `call` runs under the lock and must not lock the core again
  // or wait.
  auto core = lock_or_recover(*node.core());
  auto made = call(core.get());
  if (!made) return std::unexpected(client_error(kind, std::string(display_text(made.error()))));
  return std::move(*made);
}

// Takes the result of one_node_call whole, so that a core error and a failed hand-over reach the
// caller the same way. Both parameters are by value on purpose: accept_resource and its siblings
// return this awaitable after their own locals are gone, and references would dangle.
asio::awaitable<std::expected<void, RuntimeError>> hand_over(std::shared_ptr<BoundedQueue<NodeOutput>> dispatch,
                                                             std::expected<NodeOutput, RuntimeError> batch) {
  if (!batch) co_return std::unexpected(std::move(batch.error()));
  auto handed = co_await hand_to_event_loop(std::move(dispatch), std::move(*batch));
  co_return handed;
}

}  // namespace

asio::awaitable<std::expected<void, RuntimeError>> request_path(VarimeshNode& node, Hash16 destination) {
  auto dispatch = node.dispatch_sender();
  // This core call has no error of its own, so the only failure a caller can see is that of the
  // hand-over.
  NodeOutput batch = lock_or_recover(*node.core())->request_path(destination);
  auto handed = co_await hand_to_event_loop(std::move(dispatch), std::move(batch));
  co_return handed;
}

// Returns the id under which the answer will arrive; putting it into an EventFilter lets
// wait_event_or_deadline pick out the response or the timeout of this request.
asio::awaitable<std::expected<Hash16, RuntimeError>> send_link_request(VarimeshNode& node, LinkId link_id,
                                                                       std::string path,
                                                                       std::optional<quonet_core::Bytes> body,
                                                                       std::optional<std::uint64_t> timeout_ms) {
  auto dispatch = node.dispatch_sender();
  Hash16 request_id{};
  auto batch = one_node_call(node, RuntimeError::Kind::Request, [&](quonet_core::node::NodeCore& core) {
    std::optional<quonet_core::ByteView> view;
    if (body) view = quonet_core::ByteView(*body);
    auto sent = core.send_link_request(link_id, path, view, timeout_ms);
    // The core returns an id together with the output, while one_node_call expects the output
    // alone. The type is spelled out in both returns because a lambda with a deduced return type
    // needs them to agree.
    if (!sent) return std::expected<NodeOutput, quonet_core::node::NodeError>(std::unexpected(sent.error()));
    request_id = sent->first;
    return std::expected<NodeOutput, quonet_core::node::NodeError>(std::move(sent->second));
  });
  if (auto handed = co_await hand_over(std::move(dispatch), std::move(batch)); !handed) {
    co_return std::unexpected(std::move(handed.error()));
  }
  co_return request_id;
}

asio::awaitable<std::expected<void, RuntimeError>> close_link(VarimeshNode& node, LinkId link_id) {
  auto dispatch = node.dispatch_sender();
  // Takes the lock only for this statement, as in close_stream. close_all_links relies on it being
  // free when each call begins.
  NodeOutput batch = lock_or_recover(*node.core())->close_link(link_id);
  auto handed = co_await hand_to_event_loop(std::move(dispatch), std::move(batch));
  co_return handed;
}

asio::awaitable<void> close_all_links(VarimeshNode& node) {
  // The ids are copied first because close_link takes the core lock itself and may change the
  // table; walking the live table would mean holding the lock across an await.
  std::vector<LinkId> ids;
  {
    auto core = lock_or_recover(*node.core());
    ids.reserve(core->links.size());
    for (const auto& entry : core->links) ids.push_back(entry.first);
  }
  // A link that closed meanwhile is no error: there is nothing to tell.
  for (const LinkId& id : ids) (void)co_await close_link(node, id);
}

// The node call is made at once, not at the first resumption: the caller
// awaits the hand-over only.
asio::awaitable<std::expected<void, RuntimeError>> accept_resource(VarimeshNode& node, LinkId link_id,
                                                                   quonet_core::node::ProofRelease release) {
  auto dispatch = node.dispatch_sender();
  // Capturing by reference is enough here, since one_node_call runs the lambda before it returns.
  auto batch = one_node_call(node, RuntimeError::Kind::Resource,
                             [&](quonet_core::node::NodeCore& core) { return core.accept_resource(link_id, release); });
  return hand_over(std::move(dispatch), std::move(batch));
}

// Has the same shape as accept_resource: the core has decided by the time this returns, even if
// the awaitable is never awaited. An error from the core also shows only when it is awaited.
asio::awaitable<std::expected<void, RuntimeError>> reject_resource(VarimeshNode& node, LinkId link_id) {
  auto dispatch = node.dispatch_sender();
  auto batch = one_node_call(node, RuntimeError::Kind::Resource,
                             [&](quonet_core::node::NodeCore& core) { return core.reject_resource(link_id); });
  return hand_over(std::move(dispatch), std::move(batch));
}

// Made at once as well, so the call takes the core lock on the caller's thread; do not call it
// while already holding that lock.
asio::awaitable<std::expected<void, RuntimeError>> release_resource_proof(VarimeshNode& node, LinkId link_id,
                                                                          quonet_core::Hash32 resource_hash) {
  auto dispatch = node.dispatch_sender();
  auto batch = one_node_call(node, RuntimeError::Kind::Resource, [&](quonet_core::node::NodeCore& core) {
    return core.release_resource_proof(link_id, resource_hash);
  });
  return hand_over(std::move(dispatch), std::move(batch));
}

// The counterpart of release_resource_proof, with the same timing: the core call comes first and
// the awaitable covers the hand-over.
asio::awaitable<std::expected<void, RuntimeError>> refuse_resource_proof(VarimeshNode& node, LinkId link_id,
                                                                         quonet_core::Hash32 resource_hash) {
  auto dispatch = node.dispatch_sender();
  auto batch = one_node_call(node, RuntimeError::Kind::Resource, [&](quonet_core::node::NodeCore& core) {
    return core.refuse_resource_proof(link_id, resource_hash);
  });
  return hand_over(std::move(dispatch), std::move(batch));
}

// A coroutine, unlike the resource calls above: nothing reaches the core until the result is
// awaited. The identity is taken by value so that it lasts until then.
asio::awaitable<std::expected<void, RuntimeError>> identify_link(VarimeshNode& node, LinkId link_id,
                                                                 quonet_core::Identity identity) {
  auto dispatch = node.dispatch_sender();
  auto batch = one_node_call(node, RuntimeError::Kind::Link, [&](quonet_core::node::NodeCore& core) {
    return core.identify_on_link(link_id, identity);
  });
  auto handed = co_await hand_over(std::move(dispatch), std::move(batch));
  co_return handed;
}

// Also starts only when awaited; the body stays in the frame for the core call. `request_id` must
// be the one that came with the request, for it is what ties the answer to it.
asio::awaitable<std::expected<void, RuntimeError>> respond_to_request(VarimeshNode& node, LinkId link_id,
                                                                      Hash16 request_id, quonet_core::Bytes body) {
  auto dispatch = node.dispatch_sender();
  auto batch = one_node_call(node, RuntimeError::Kind::Request, [&](quonet_core::node::NodeCore& core) {
    return core.send_response(link_id, request_id, body);
  });
  auto handed = co_await hand_over(std::move(dispatch), std::move(batch));
  co_return handed;
}

asio::awaitable<std::expected<Hash32, RuntimeError>> send_resource_with_metadata(
    VarimeshNode& node, LinkId link_id, quonet_core::Bytes data, std::optional<quonet_core::Bytes> metadata,
    bool compress) {
  // Moves the bytes once into a shared, read-only buffer, so the steps that follow pass a pointer
  // around instead of copying the data. The call below picks the shared-pointer overload.
  auto shared = std::make_shared<const quonet_core::Bytes>(std::move(data));
  auto sent = co_await send_resource_with_metadata(node, link_id, std::move(shared), std::move(metadata), compress);
  co_return sent;
}

namespace {

using OfferBuild =
    std::function<std::expected<quonet_core::node::NodeCore::PreparedResourceOffer, quonet_core::ResourceError>(
        const quonet_core::node::NodeCore::ResourceOfferSnapshot&)>;

// Works in three steps: a snapshot of the link under the lock, the build with the lock released,
// and the installation under the lock again. Since the link can change during the build, the
// installation may refuse the offer. Nothing suspends before the hand-over at the end, so the
// build occupies the thread that runs this coroutine.
asio::awaitable<std::expected<Hash32, RuntimeError>> offer_resource(VarimeshNode& node, LinkId link_id,
                                                                    OfferBuild build_offer) {
  using quonet_core::ResourceError;
  auto dispatch = node.dispatch_sender();
  std::optional<Hash32> committed;
  bool several_segments = false;
  // A link re-keyed while the resource was built is tried once more from a
  // fresh look at it.
  for (int round = 0; round < 2 && !committed; ++round) {
    // Taken anew in each round: a second try with the old snapshot would build for the same
    // outdated link state.
    auto snapshot = lock_or_recover(*node.core())->prepare_resource_offer(link_id);
    if (!snapshot) co_return std::unexpected(resource_error(snapshot.error()));
    // Off the lock, so the build draws from the process's source: the
    // node's own may only be used by whoever holds the core.
    auto built = build_offer(*snapshot);
    // A failed build is final; only a link that changed state leads to another round.
    if (!built) co_return std::unexpected(resource_error(built.error()));
    // Set again in each round, so after the loop it describes the offer that was installed.
    several_segments = built->source.has_value();
    // A refused offer is left in `built`, freed at the end of this round
    // with the core released.
    auto made = lock_or_recover(*node.core())->install_resource_offer(*built);
    if (made) {
      committed = *made;
    } else if (made.error() != ResourceError(ResourceError::Kind::LinkStateChanged) || round == 1) {
      // A LinkStateChanged error in round 0 skips this return and loops; in round 1 it ends here,
      // as any other error does in either round. The loop is therefore left only with `committed`
      // set, which the dereference at the end depends on.
      co_return std::unexpected(resource_error(made.error()));
    }
  }
  // After a large build everything the drain touches is cold, so it would
  // double the install's hold: it takes a hold of its own. Output another
  // holder drains in between (a frame received, a tick) leaves with that
  // holder's batch, in the transport's order, and this drain takes the rest.
  // The event loop keeps its own timer and reads no wake-up from a client's
  // batch, so the link's refiling, the colder half of a drain, is left to
  // the node's next call on its own thread.
  NodeOutput output = lock_or_recover(*node.core())->take_transport_output();
  // Noted, and watched where needed, before the output is handed over, so the link is already
  // registered when the event loop receives the batch.
  node.outgoing_transfers().note(link_id);
  // Segment 2 is built while segment 1 is in flight, and so on.
  if (several_segments) node.segment_ahead().watch(link_id);
  if (auto handed = co_await hand_to_event_loop(std::move(dispatch), std::move(output)); !handed) {
    co_return std::unexpected(std::move(handed.error()));
  }
  co_return *committed;
}

}  // namespace

// Not coroutines themselves: the builds keep what they read.
asio::awaitable<std::expected<Hash32, RuntimeError>> send_resource_with_metadata(
    VarimeshNode& node, LinkId link_id, std::shared_ptr<const quonet_core::Bytes> data,
    std::optional<quonet_core::Bytes> metadata, bool compress) {
  // The closure owns its data because offer_resource starts only when awaited, after this function
  // has returned. It is stored in a std::function, which needs a copyable closure; copying the
  // shared pointer does not copy the data.
  return offer_resource(node, link_id,
                        [data = std::move(data), metadata = std::move(metadata), compress](const auto& snapshot) {
                          return quonet_core::node::NodeCore::build_resource_offer(snapshot, data, metadata, compress,
                                                                                   quonet_core::system_random());
                        });
}

asio::awaitable<std::expected<Hash32, RuntimeError>> send_resource_with_metadata(
    VarimeshNode& node, LinkId link_id, std::shared_ptr<const quonet_core::resource::SegmentReader> reader,
    std::optional<quonet_core::Bytes> metadata, bool compress) {
  // Follows the same path as the overload above, but the build gets its data through the reader,
  // so the caller need not supply it as one block of bytes.
  return offer_resource(node, link_id,
                        [reader = std::move(reader), metadata = std::move(metadata), compress](const auto& snapshot) {
                          return quonet_core::node::NodeCore::build_resource_offer(snapshot, reader, metadata, compress,
                                                                                   quonet_core::system_random());
                        });
}

// ---------------------------------------------------------------- waiting

std::string_view display_text(WaitEnd end) {
  // There is no default case, so compilers that check switches can point out a new enumerator. The
  // return after the switch covers a value outside the enum.
  switch (end) {
    case WaitEnd::TimedOut:
      return "timed out";
    case WaitEnd::StreamEnded:
      return "event stream ended";
  }
  return "event stream ended";
}

namespace {

// Rejects only what clearly belongs elsewhere: an event that the filter does not speak about is
// let through. Callers must therefore still look at the kind of event they get.
bool wait_takes(NodeEvent& event, const EventFilter& filter) {
  namespace ev = quonet_core::node::event;
  if (filter.link_id) {
    // An event that names no link passes, whichever link was asked for; one that names a different
    // link is turned away.
    if (const LinkId* named = quonet_core::node::event_link_id(event); named && *named != *filter.link_id) return false;
  }
  // Only responses and request timeouts are compared by id. With request A in the filter, a
  // response to B is rejected, but a link event passes if the link test above let it.
  if (filter.request_id) {
    if (const auto* response = std::get_if<ev::ResponseReceived>(&event)) {
      return response->request_id == *filter.request_id;
    }
    if (const auto* timeout = std::get_if<ev::RequestTimedOut>(&event)) {
      return timeout->request_id == *filter.request_id;
    }
  }
  return true;
}

}  // namespace

// Returns the first event the filter takes. Events it rejects have already been removed from the
// receiver and are dropped, so a caller that needs them must not share this receiver with a
// filtered wait.
asio::awaitable<std::expected<NodeEvent, WaitEnd>> wait_event_or_deadline(
    EventReceiver& receiver, std::optional<std::chrono::steady_clock::time_point> deadline, EventFilter filter) {
  for (;;) {
    std::optional<NodeEvent> event;
    // Without a deadline only a matching event or the end of the stream finishes the wait.
    if (!deadline) {
      event = co_await receiver.next_event();
      if (!event) co_return std::unexpected(WaitEnd::StreamEnded);
    } else {
      const auto now = std::chrono::steady_clock::now();
      // Tested before each wait, so a deadline that has already passed gives TimedOut without
      // looking at the receiver. The deadline is a fixed point in time: with 500 ms to go and an
      // unwanted event after 200 ms, the next sleep lasts about 300 ms, and a stream of such
      // events cannot prolong the wait.
      if (now >= *deadline) co_return std::unexpected(WaitEnd::TimedOut);
      driver::EventOrSleep woke = co_await driver::select_event_or_sleep(receiver, *deadline - now);
      // The sleep ended first. Going round again lets the clock test above decide, and a wake-up
      // that came early just sleeps for the remainder.
      if (!woke.event_finished) continue;
      // Finished but empty means the stream is over, which is reported apart from a timeout.
      if (!woke.event) co_return std::unexpected(WaitEnd::StreamEnded);
      event = std::move(woke.event);
    }
    if (wait_takes(*event, filter)) co_return std::move(*event);
  }
}

}  // namespace quonet_std::assembly
