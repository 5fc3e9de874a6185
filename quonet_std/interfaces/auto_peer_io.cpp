/*
 * Opens the three sockets of a NIC on the asio runtime and connects each new peer to them.
 * RuntimePeerHost::make_peer builds an interface pair and starts a detached send task that drains
 * the peer's outbound queue into the NIC's shared data socket. The entry half of the pair is later
 * passed to offer_interface; if it is not taken, the queue is finished so that the task ends.
 * Descriptors have one owner at each moment, first an OwnedFd and then an asio socket.
 */
#include "quonet_std/interfaces/auto_peer_io.h"

#include <netinet/in.h>

#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "quonet_core/log.h"
#include "quonet_std/driver/interface_queues.h"

namespace quonet_std::interfaces {

namespace {

namespace qlog = quonet_core::log;

// The scope id has to travel with the address, because a link-local address alone does not say
// which NIC to send on.
asio::ip::udp::endpoint peer_io_endpoint(const Ipv6SocketAddress& a) {
  asio::ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), a.address.data(), bytes.size());
  return {asio::ip::address_v6(bytes, a.scope_id), a.port};
}

// Hands a descriptor over to the runtime; on failure the descriptor is
// closed with the owner.
std::expected<asio::ip::udp::socket, AutoIoError> peer_io_adopt(const asio::any_io_executor& executor, OwnedFd fd) {
  asio::ip::udp::socket socket(executor);
  asio::error_code ec;
  socket.assign(asio::ip::udp::v6(), fd.get(), ec);
  if (ec) return std::unexpected(AutoIoError::from_errno(ec.value()));
  // Released only once assign has succeeded. Earlier, a failure would leak the descriptor; without
  // it, both owners would close the same one.
  fd.release();
  return socket;
}

}  // namespace

// All or nothing: every early return destroys the sockets opened so far, and the failure names the
// kind that went wrong for the log.
std::expected<std::shared_ptr<NicSockets>, NicSocketFailure> open_nic_sockets(const asio::any_io_executor& executor,
                                                                              const NicAddress& nic,
                                                                              const Ipv6Address& group,
                                                                              const AutoInterfaceSettings& settings) {
  auto multicast =
      open_multicast_socket(nic, group, settings.discovery_port, settings.discovery_scope, settings.multicast_loopback);
  if (!multicast) return std::unexpected(NicSocketFailure{"multicast", multicast.error()});
  // The builder refuses 65535, so the unicast port always fits.
  auto unicast = open_unicast_socket(nic, static_cast<std::uint16_t>(settings.discovery_port + 1));
  if (!unicast) return std::unexpected(NicSocketFailure{"unicast", unicast.error()});
  auto data = open_data_socket(nic, settings.data_port);
  if (!data) return std::unexpected(NicSocketFailure{"data", data.error()});

  // Adoption starts only when all three descriptors are open.
  auto m = peer_io_adopt(executor, std::move(*multicast));
  if (!m) return std::unexpected(NicSocketFailure{"multicast", m.error()});
  auto u = peer_io_adopt(executor, std::move(*unicast));
  if (!u) return std::unexpected(NicSocketFailure{"unicast", u.error()});
  auto d = peer_io_adopt(executor, std::move(*data));
  if (!d) return std::unexpected(NicSocketFailure{"data", d.error()});
  // The data socket gets its own shared_ptr because the send tasks of all peers on this NIC hold
  // it, and it must outlive the last of them.
  return std::make_shared<NicSockets>(
      NicSockets{std::move(*m), std::move(*u), std::make_shared<asio::ip::udp::socket>(std::move(*d))});
}

// Parameters are taken by value so that they live in the coroutine frame; the task runs detached,
// after its caller has returned, and references could dangle.
asio::awaitable<void> run_peer_send_task(std::unique_ptr<driver::QueueReceiver<driver::OutboundFrame>> outbound,
                                         std::shared_ptr<asio::ip::udp::socket> data_socket,
                                         std::shared_ptr<InterfaceStats> stats, Ipv6SocketAddress peer) {
  constexpr auto target = AUTO_ORCHESTRATOR_LOG_TARGET;
  const asio::ip::udp::endpoint to = peer_io_endpoint(peer);
  for (;;) {
    std::optional<driver::OutboundFrame> next = co_await outbound->receive();
    // An empty result means the queue has ended, which is the only way out of this loop.
    if (!next) break;
    asio::error_code ec;
    const std::size_t sent = co_await data_socket->async_send_to(asio::buffer(next->frame), to,
                                                                 asio::redirect_error(asio::use_awaitable, ec));
    // redirect_error puts the failure in ec instead of throwing, so an error on one frame does not
    // end the task.
    if (ec) {
      if (qlog::enabled(target, qlog::Level::Debug)) {
        qlog::messagef(target, qlog::Level::Debug, "AutoInterface: send to {} failed: {}", ipv6_text(peer.address),
                       ec.message());
      }
      // The failed frame is dropped without a retry and does not count in tx_bytes.
      continue;
    }
    // Relaxed order is enough for a plain counter that orders no other data.
    stats->tx_bytes.fetch_add(sent, std::memory_order_relaxed);
  }
  qlog::messagef(target, qlog::Level::Debug, "AutoInterface: send task for {} exiting", ipv6_text(peer.address));
}

RuntimePeerHost::RuntimePeerHost(asio::any_io_executor executor,
                                 std::function<driver::TrySend(driver::InterfaceEntry&&)> offer,
                                 std::function<void(std::size_t)> publish)
    : executor_(std::move(executor)), offer_(std::move(offer)), publish_(std::move(publish)) {}

driver::TrySend RuntimePeerHost::offer_interface(driver::InterfaceEntry&& entry) {
  // Kept before the move, since entry must not be read for its queue afterwards.
  auto outbound = entry.outbound;
  const driver::TrySend result = offer_(std::move(entry));
  // A record nobody took must end its send task, which waits on this queue.
  if (result != driver::TrySend::Sent && outbound) outbound->finish();
  return result;
}

AutoPeerHost::NewPeer RuntimePeerHost::make_peer(driver::InterfaceSettings settings, const Ipv6SocketAddress& peer,
                                                 const NicState& nic) {
  auto pair = driver::make_interface_pair(executor_, std::move(settings));
  // Without a data socket no send task is started, though the peer is still returned.
  if (nic.sockets && nic.sockets->data) {
    // The stats pointer is copied here and moved only in the return below, so the task and the
    // caller count in the same object.
    asio::co_spawn(executor_,
                   run_peer_send_task(std::move(pair.handle.outbound), nic.sockets->data, pair.handle.stats, peer),
                   asio::detached);
  }
  return {std::move(pair.entry), PeerInboundSender(std::move(pair.handle.inbound)), std::move(pair.handle.stats)};
}

}  // namespace quonet_std::interfaces
