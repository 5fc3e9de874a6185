#pragma once
// The auto interface's I/O on the node runtime: a NIC's three sockets, the
// task that sends one peer's outbound frames, and the AutoPeerHost that
// makes a peer's queues and starts that task.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "quonet_std/iface/bounded_queue.h"
#include "quonet_std/interfaces/auto/peers.h"
#include "quonet_std/interfaces/auto/sockets.h"

namespace quonet_std::interfaces::auto_ {

struct NicSockets {
  // Receives the group's announcements and sends every announcement.
  asio::ip::udp::socket multicast;
  asio::ip::udp::socket unicast;
  // Shared with the send tasks of the peers found on this NIC.
  std::shared_ptr<asio::ip::udp::socket> data;
};

// One NIC's state with its three sockets open on `executor`; none when one of
// them cannot be opened (logged by log_bind_failure, naming the socket).
std::optional<NicState> setup_nic(const asio::any_io_executor& executor, const NicAddress& nic,
                                  const AutoInterfaceSettings& settings, const Ipv6Address& group,
                                  const InstanceNonce& nonce, std::uint64_t check);

// Every NIC of the scan that comes up, in scan order; empty when none does.
std::vector<NicState> setup_nics(const asio::any_io_executor& executor, const AutoInterfaceSettings& settings,
                                 const Ipv6Address& group, const InstanceNonce& nonce, std::uint64_t check);

// Sends each outbound frame as one datagram to `peer` until the queue is
// closed and empty; failures are logged per frame and not retried.
asio::awaitable<void> run_peer_send_task(std::unique_ptr<driver::QueueReceiver<driver::OutboundFrame>> outbound,
                                         std::shared_ptr<asio::ip::udp::socket> data_socket,
                                         std::shared_ptr<InterfaceStats> stats, Ipv6SocketAddress peer);

// The peer side's host on the node runtime: queues on `executor`, a send
// task per peer, records offered through `offer`, counts through `publish`.
class RuntimePeerHost final : public AutoPeerHost {
 public:
  RuntimePeerHost(asio::any_io_executor executor, std::function<driver::TrySend(driver::InterfaceEntry&&)> offer,
                  std::function<void(std::size_t)> publish);

  NewPeer make_peer(driver::InterfaceSettings settings, const Ipv6SocketAddress& peer, const NicState& nic) override;
  driver::TrySend offer_interface(driver::InterfaceEntry&& entry) override;
  void publish_peer_count(std::size_t count) override { publish_(count); }

 private:
  asio::any_io_executor executor_;
  std::function<driver::TrySend(driver::InterfaceEntry&&)> offer_;
  std::function<void(std::size_t)> publish_;
};

}  // namespace quonet_std::interfaces::auto_
