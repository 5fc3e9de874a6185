#pragma once
// The client API over the driver: what a client program does with its node,
// on the program's own runtime while the node runs on its thread. Every
// operation makes its RPC call (if any) first, then holds the core for one
// node call, and only after releasing it hands the output to the event loop,
// waiting while the dispatch channel is full.
//
// A node built with connect_to_shared_instance is attached to that daemon:
// before opening a link or sending a packet it asks the daemon for the
// first-hop timeout towards the destination. A node built without it never
// makes an RPC call of its own.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "quonet_core/bytes.h"
#include "quonet_core/errors.h"
#include "quonet_core/identity.h"
#include "quonet_core/link_id.h"
#include "quonet_core/random.h"
#include "quonet_std/driver/builder.h"
#include "quonet_std/driver/event_receiver.h"
#include "quonet_std/driver/interface_pacing.h"
#include "quonet_std/driver/node_handle.h"
#include "quonet_std/runtime_error.h"

namespace quonet_std::assembly {

using driver::BoundedQueue;
using driver::EventReceiver;
using driver::InterfacePacing;
using driver::NodeBuilder;
using driver::NodeEvent;
using driver::NodeOutput;
using driver::SharedCore;
using driver::VarimeshNode;
using quonet_core::Hash16;
using quonet_core::Hash32;
using quonet_core::link::LinkId;

// ---- building a client node ----

NodeBuilder& with_storage_path(NodeBuilder& builder, std::filesystem::path directory);
// Replaces any identity set before; the replaced keys are wiped with it.
NodeBuilder& with_identity(NodeBuilder& builder, quonet_core::Identity identity);
// One TCP client interface record naming only its target.
NodeBuilder& tcp_client_interface_config(NodeBuilder& builder, const asio::ip::tcp::endpoint& target);
// Attaches the node to the daemon serving `instance_name` on this host.
NodeBuilder& connect_to_shared_instance(NodeBuilder& builder, std::string instance_name);
// Builds the node, stopped; start it with start_driver.
std::expected<std::unique_ptr<VarimeshNode>, RuntimeError> build_node(
    NodeBuilder builder, quonet_core::RandomSource& random = quonet_core::system_random());

// ---- operations ----

// Announces a registered destination ("announce error: {}").
asio::awaitable<std::expected<void, RuntimeError>> announce_destination(
    VarimeshNode& node, Hash16 destination, std::optional<quonet_core::Bytes> app_data = std::nullopt);

// One opened link. Its sends and its close go through the node it came from.
class LinkStream {
 public:
  // A stream of no link, closed from the start (what Asio needs to hold a
  // result before it has one).
  LinkStream() : closed_(true) {}
  LinkStream(std::shared_ptr<SharedCore> core, std::shared_ptr<BoundedQueue<NodeOutput>> dispatch, LinkId link_id)
      : core_(std::move(core)), dispatch_(std::move(dispatch)), link_id_(link_id) {}

  // One channel message ("send error: {}"); refused without touching the
  // node once the stream is closed.
  asio::awaitable<std::expected<void, RuntimeError>> send(quonet_core::Bytes payload);
  // Why a channel message did not go, for a sender that waits out a full
  // window or a pacing delay: the node's refusal, or none when the stream is
  // closed or the event loop is gone.
  struct SendRefusal {
    std::optional<quonet_core::SendError> refused;
    RuntimeError error;
  };
  // One channel message; the node's refusal kept as it was.
  asio::awaitable<std::expected<void, SendRefusal>> send_with_refusal(quonet_core::Bytes payload);
  // Closes the link once; a second close does nothing.
  asio::awaitable<std::expected<void, RuntimeError>> close_stream();

  const LinkId& link_id() const { return link_id_; }
  bool closed() const { return closed_; }
  const std::shared_ptr<SharedCore>& core() const { return core_; }

 private:
  std::shared_ptr<SharedCore> core_;
  std::shared_ptr<BoundedQueue<NodeOutput>> dispatch_;
  LinkId link_id_;
  bool closed_ = false;
};

// Opens a link to the destination with its announced Ed25519 key ("link
// error: {}"). The link is pending on return; LinkEstablished or LinkClosed
// tells how it went.
asio::awaitable<std::expected<LinkStream, RuntimeError>> create_link(VarimeshNode& node, Hash16 destination,
                                                                     quonet_core::Ed25519Key signing_key);

// A packet that did not go: the runtime error to show, and the node's own
// reason when the node refused it (a packet too large tells its sender apart
// from every other failure).
struct PacketSendFailure {
  RuntimeError error;
  std::optional<quonet_core::SendError> refused;

  std::string text() const { return error.text(); }
};

// Single encrypted packets with receipts to one destination.
class PacketSender {
 public:
  PacketSender(std::optional<std::string> instance, std::shared_ptr<SharedCore> core,
               std::shared_ptr<BoundedQueue<NodeOutput>> dispatch, Hash16 destination)
      : instance_(std::move(instance)),
        core_(std::move(core)),
        dispatch_(std::move(dispatch)),
        destination_(destination) {}

  // The daemon's first-hop timeout towards the destination, in ms.
  asio::awaitable<std::optional<std::uint64_t>> resolve_first_hop_timeout() const;
  struct Sent {
    // Named by the later PacketDeliveryConfirmed or DeliveryFailed.
    Hash16 packet_hash{};
    // The packed packet's length in bytes (at most the MTU).
    std::size_t packed_size = 0;
  };
  // One packet ("send error: {}").
  asio::awaitable<std::expected<Sent, PacketSendFailure>> send(quonet_core::Bytes payload);

  const Hash16& destination() const { return destination_; }

 private:
  std::optional<std::string> instance_;
  std::shared_ptr<SharedCore> core_;
  std::shared_ptr<BoundedQueue<NodeOutput>> dispatch_;
  Hash16 destination_;
};

PacketSender new_sender(VarimeshNode& node, Hash16 destination);

// ---- queries: one lookup under the core lock; nothing is sent ----

// A path is known and its interface is not down.
bool has_path(VarimeshNode& node, const Hash16& destination);
// The stored hop count, also when the path's interface is down.
std::optional<std::uint8_t> hops_to(VarimeshNode& node, const Hash16& destination);
// The public identity learned from the destination's announce, or remembered.
std::optional<quonet_core::Identity> recall_identity(VarimeshNode& node, const Hash16& destination);
// Stores the identity as the destination's; the next storage flush writes it.
void remember_identity(VarimeshNode& node, const Hash16& destination, const quonet_core::Identity& identity);
bool link_is_active(VarimeshNode& node, const LinkId& link_id);
// The round-trip time the link's timeouts are reckoned with; none without
// the link.
std::optional<std::uint64_t> link_rtt_ms(VarimeshNode& node, const LinkId& link_id);
// The pacing figures of the interface the path to the destination leaves
// through; none without a path or without a record of that interface.
std::optional<InterfacePacing> next_hop_interface_info(VarimeshNode& node, const Hash16& destination);
// The ratchet key learned from the remote destination's announces.
std::optional<quonet_core::X25519Key> known_remote_ratchet(VarimeshNode& node, const Hash16& destination);
// The public key of the newest ratchet of a registered local destination.
std::optional<quonet_core::X25519Key> own_ratchet_key(VarimeshNode& node, const Hash16& destination);
struct ChannelWindow {
  std::uint64_t window = 0;
  std::uint64_t window_max = 0;
};
// The link's channel window; a link that has sent nothing yet reports the
// window its channel starts with.
std::optional<ChannelWindow> link_channel_window(VarimeshNode& node, const LinkId& link_id);
// How the link takes advertised resources: 0 none, 1 all, 2 each one
// reported for the application to accept or reject ("resource error: {}").
std::expected<void, RuntimeError> set_resource_strategy(VarimeshNode& node, const LinkId& link_id,
                                                        std::uint8_t strategy);

// ---- operations by destination or link id ----

// Asks the network for a path; a request made moments ago is not repeated.
asio::awaitable<std::expected<void, RuntimeError>> request_path(VarimeshNode& node, Hash16 destination);
// A request on an Active link ("request error: {}"): its id, which the
// ResponseReceived or RequestTimedOut that settles it names. `body` is
// already MessagePack; none sends nil.
asio::awaitable<std::expected<Hash16, RuntimeError>> send_link_request(
    VarimeshNode& node, LinkId link_id, std::string path, std::optional<quonet_core::Bytes> body = std::nullopt,
    std::optional<std::uint64_t> timeout_ms = std::nullopt);
// Closes the link; LinkClosed follows.
asio::awaitable<std::expected<void, RuntimeError>> close_link(VarimeshNode& node, LinkId link_id);
// Closes every link of the node, so that each peer learns of it at once
// rather than by its timeouts.
asio::awaitable<void> close_all_links(VarimeshNode& node);
// Settles the advertisement the link holds under strategy 2 ("resource
// error: {}"); with ProofRelease::ByApplication the resource's proof then
// waits for release_resource_proof or refuse_resource_proof.
asio::awaitable<std::expected<void, RuntimeError>> accept_resource(
    VarimeshNode& node, LinkId link_id,
    quonet_core::node::ProofRelease release = quonet_core::node::ProofRelease::OnAssembly);
asio::awaitable<std::expected<void, RuntimeError>> reject_resource(VarimeshNode& node, LinkId link_id);
asio::awaitable<std::expected<void, RuntimeError>> release_resource_proof(VarimeshNode& node, LinkId link_id,
                                                                          quonet_core::Hash32 resource_hash);
asio::awaitable<std::expected<void, RuntimeError>> refuse_resource_proof(VarimeshNode& node, LinkId link_id,
                                                                         quonet_core::Hash32 resource_hash);
// Proves `identity` to the peer of a link this node opened ("link error: {}").
asio::awaitable<std::expected<void, RuntimeError>> identify_link(VarimeshNode& node, LinkId link_id,
                                                                 quonet_core::Identity identity);
// Answers a request received on the link with `body`, already MessagePack,
// in one link packet ("request error: {}"); a body too large for the link
// is refused, never sent as a resource.
asio::awaitable<std::expected<void, RuntimeError>> respond_to_request(VarimeshNode& node, LinkId link_id,
                                                                      Hash16 request_id, quonet_core::Bytes body);
// Offers the data as a resource ("resource error: {}"); compressing and
// encrypting it happens with the core released. The resource hash, which
// the ResourceProgress, ResourceCompleted or ResourceFailed events name.
asio::awaitable<std::expected<Hash32, RuntimeError>> send_resource_with_metadata(
    VarimeshNode& node, LinkId link_id, quonet_core::Bytes data, std::optional<quonet_core::Bytes> metadata,
    bool compress);
// The same over data the caller keeps as well (a file offered again, say):
// the transfer shares it and copies none of it.
asio::awaitable<std::expected<Hash32, RuntimeError>> send_resource_with_metadata(
    VarimeshNode& node, LinkId link_id, std::shared_ptr<const quonet_core::Bytes> data,
    std::optional<quonet_core::Bytes> metadata, bool compress);
// The same over data read a segment at a time while the transfer goes (a
// served file, say): no more than a segment or two of it is in memory.
asio::awaitable<std::expected<Hash32, RuntimeError>> send_resource_with_metadata(
    VarimeshNode& node, LinkId link_id, std::shared_ptr<const quonet_core::resource::SegmentReader> reader,
    std::optional<quonet_core::Bytes> metadata, bool compress);

// ---- waiting for an event ----

// Which events a wait takes; the others are read and dropped. An event that
// names no link (or no request) passes either test.
struct EventFilter {
  // Events of another link. Events name a link by the id the application
  // first saw, which is the one create_link returned.
  std::optional<LinkId> link_id;
  // ResponseReceived and RequestTimedOut of another request.
  std::optional<Hash16> request_id;
};

enum class WaitEnd : std::uint8_t {
  TimedOut,
  // The node has shut down and every event has been read.
  StreamEnded,
};
// "timed out", "event stream ended".
std::string_view display_text(WaitEnd end);

// The next event the filter takes, or the deadline (none: only events end
// the wait), whichever comes first.
asio::awaitable<std::expected<NodeEvent, WaitEnd>> wait_event_or_deadline(
    EventReceiver& receiver, std::optional<std::chrono::steady_clock::time_point> deadline, EventFilter filter = {});

}  // namespace quonet_std::assembly
