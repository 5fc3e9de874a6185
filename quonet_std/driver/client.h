#pragma once
// The client half of the driver: what a client program does with its node,
// on the program's own runtime while the node runs on its thread. Every
// operation makes its RPC call (if any) first, then holds the core for one
// node call, and only after releasing it hands the output to the event loop,
// waiting while the dispatch channel is full.
//
// A node built with connect_to_shared_instance is attached to that daemon:
// before opening a link or sending a packet it asks the daemon for the
// first-hop timeout towards the destination. A node built without it never
// makes an RPC call of its own.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "quonet_core/bytes.h"
#include "quonet_core/identity.h"
#include "quonet_core/link_id.h"
#include "quonet_core/random.h"
#include "quonet_std/driver/builder.h"
#include "quonet_std/driver/event_receiver.h"
#include "quonet_std/driver/node_handle.h"
#include "quonet_std/runtime_error.h"

namespace quonet_std::driver {

using quonet_core::Hash16;
using quonet_core::link::LinkId;

// ---- building a client node ----

NodeBuilder& with_storage_path(NodeBuilder& builder, std::filesystem::path directory);
// Replaces any identity set before; the replaced keys are wiped with it.
NodeBuilder& with_identity(NodeBuilder& builder, quonet_core::Identity identity);
// One "TCPClientInterface" record naming only its target.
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
  // Closes the link once; a second close does nothing.
  asio::awaitable<std::expected<void, RuntimeError>> close_stream();

  const LinkId& link_id() const { return link_id_; }
  bool closed() const { return closed_; }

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
  // One packet ("send error: {}"); its delivery is reported later as
  // PacketDeliveryConfirmed or DeliveryFailed.
  asio::awaitable<std::expected<void, RuntimeError>> send(quonet_core::Bytes payload);

  const Hash16& destination() const { return destination_; }

 private:
  std::optional<std::string> instance_;
  std::shared_ptr<SharedCore> core_;
  std::shared_ptr<BoundedQueue<NodeOutput>> dispatch_;
  Hash16 destination_;
};

PacketSender new_sender(VarimeshNode& node, Hash16 destination);

}  // namespace quonet_std::driver
