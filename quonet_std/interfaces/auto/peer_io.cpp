/*
 * Connects the auto interface's protocol state to real sockets and queues. For each NIC found,
 * three descriptors are opened and handed to asio, and only a complete set becomes a NicState. For
 * each new peer, an interface pair is made and split: the entry is offered to the event loop, the
 * inbound end stays with the peer, and the outbound end feeds a send task of its own. Those tasks
 * share the NIC's data socket and run until their queue ends, so whoever gives up a peer's record
 * has to finish that queue.
 */
#include "quonet_std/interfaces/auto/peer_io.h"

#include <netinet/in.h>

#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "quonet_core/log.h"
#include "quonet_std/iface/interface_queues.h"
#include "quonet_std/interfaces/auto/orchestrator_steps.h"

namespace quonet_std::interfaces::auto_ {

namespace {

namespace qlog = quonet_core::log;

// The scope id has to travel with the address, because a link-local IPv6 address does not say by
// itself which interface it belongs to.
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
  // Given up only once the socket has accepted the descriptor; releasing earlier would leak it on
  // failure, and not releasing would leave two owners closing the same number.
  fd.release();
  return socket;
}

// Passes an open error straight through, so the caller has one result to test for both opening and
// adopting.
std::expected<asio::ip::udp::socket, AutoIoError> peer_io_adopt(const asio::any_io_executor& executor,
                                                                std::expected<OwnedFd, AutoIoError>&& opened) {
  if (!opened) return std::unexpected(std::move(opened.error()));
  return peer_io_adopt(executor, std::move(*opened));
}

}  // namespace

// All or nothing: an early return destroys the sockets already adopted, which closes them and
// frees their ports for a later check. The check number only decides how loudly a failure is
// logged.
std::optional<NicState> setup_nic(const asio::any_io_executor& executor, const NicAddress& nic,
                                  const AutoInterfaceSettings& settings, const Ipv6Address& group,
                                  const InstanceNonce& nonce, std::uint64_t check) {
  const bool first = check == 1;
  auto multicast =
      peer_io_adopt(executor, open_multicast_socket(nic, group, settings.discovery_port, settings.discovery_scope,
                                                    settings.multicast_loopback));
  if (!multicast) {
    log_bind_failure(first, "multicast", nic.name, multicast.error().text);
    return std::nullopt;
  }
  qlog::messagef(AUTO_ORCHESTRATOR_LOG_TARGET, qlog::Level::Info, "AutoInterface: multicast socket on {} ({})",
                 nic.name, ipv6_text(nic.address));
  // The builder refuses a discovery port of 65535, so this one fits.
  auto unicast =
      peer_io_adopt(executor, open_unicast_socket(nic, static_cast<std::uint16_t>(settings.discovery_port + 1)));
  if (!unicast) {
    log_bind_failure(first, "unicast", nic.name, unicast.error().text);
    return std::nullopt;
  }
  auto data = peer_io_adopt(executor, open_data_socket(nic, settings.data_port));
  if (!data) {
    log_bind_failure(first, "data", nic.name, data.error().text);
    return std::nullopt;
  }
  NicState state = make_nic_state(nic.name, nic.address, nic.index, settings.group_id, nonce, settings.data_port);
  // The data socket gets a shared pointer of its own because every peer's send task on this NIC
  // holds it too, and may still hold it after the NicState is gone.
  state.sockets = std::make_shared<NicSockets>(NicSockets{std::move(*multicast), std::move(*unicast),
                                                          std::make_shared<asio::ip::udp::socket>(std::move(*data))});
  return state;
}

std::vector<NicState> setup_nics(const asio::any_io_executor& executor, const AutoInterfaceSettings& settings,
                                 const Ipv6Address& group, const InstanceNonce& nonce, std::uint64_t check) {
  std::vector<NicState> nics;
  for (const NicAddress& nic : scan_nics(settings)) {
    // A NIC that fails is left out without stopping the others. An empty result tells the caller
    // to keep waiting.
    if (auto state = setup_nic(executor, nic, settings, group, nonce, check)) nics.push_back(std::move(*state));
  }
  if (!nics.empty()) {
    qlog::messagef(AUTO_ORCHESTRATOR_LOG_TARGET, qlog::Level::Info,
                   "AutoInterface: {} NIC(s), multicast={}, discovery_port={}, data_port={}", nics.size(),
                   ipv6_text(group), settings.discovery_port, settings.data_port);
  }
  return nics;
}

// Everything is taken by value so that it lives in the coroutine's frame; the task is detached and
// outlasts the call that spawned it.
asio::awaitable<void> run_peer_send_task(std::unique_ptr<driver::QueueReceiver<driver::OutboundFrame>> outbound,
                                         std::shared_ptr<asio::ip::udp::socket> data_socket,
                                         std::shared_ptr<InterfaceStats> stats, Ipv6SocketAddress peer) {
  constexpr auto target = AUTO_ORCHESTRATOR_LOG_TARGET;
  const asio::ip::udp::endpoint to = peer_io_endpoint(peer);
  for (;;) {
    // Suspends until a frame arrives; an empty result means the queue has ended and is the loop's
    // only way out.
    std::optional<driver::OutboundFrame> next = co_await outbound->receive();
    if (!next) break;
    asio::error_code ec;
    // The buffer only points at the frame, so `next` must stay alive across the await. The
    // redirect puts a failure into `ec` instead of throwing, which would end the task.
    const std::size_t sent = co_await data_socket->async_send_to(asio::buffer(next->frame), to,
                                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (qlog::enabled(target, qlog::Level::Debug)) {
        qlog::messagef(target, qlog::Level::Debug, "AutoInterface: send to {} failed: {}", ipv6_text(peer.address),
                       ec.message());
      }
      // The frame is dropped, not retried, and the peer's later frames still get their turn.
      continue;
    }
    // Relaxed order is enough for a plain counter that publishes no other data.
    stats->tx_bytes.fetch_add(sent, std::memory_order_relaxed);
  }
  qlog::messagef(target, qlog::Level::Debug, "AutoInterface: send task for {} exiting", ipv6_text(peer.address));
}

RuntimePeerHost::RuntimePeerHost(asio::any_io_executor executor,
                                 std::function<driver::TrySend(driver::InterfaceEntry&&)> offer,
                                 std::function<void(std::size_t)> publish)
    : executor_(std::move(executor)), offer_(std::move(offer)), publish_(std::move(publish)) {}

driver::TrySend RuntimePeerHost::offer_interface(driver::InterfaceEntry&& entry) {
  // Taken before the move, since the entry may no longer hold its queue afterwards.
  auto outbound = entry.outbound;
  const driver::TrySend result = offer_(std::move(entry));
  // A record nobody took must end its send task, which waits on this queue.
  if (result != driver::TrySend::Sent && outbound) outbound->finish();
  return result;
}

AutoPeerHost::NewPeer RuntimePeerHost::make_peer(driver::InterfaceSettings settings, const Ipv6SocketAddress& peer,
                                                 const NicState& nic) {
  auto pair = driver::make_interface_pair(executor_, std::move(settings));
  if (nic.sockets && nic.sockets->data) {
    // The task gets its own copy of the stats pointer here, before the return moves the original
    // into the peer, so both count on the same object. Without a data socket no task is started,
    // and the pair is still returned.
    asio::co_spawn(executor_,
                   run_peer_send_task(std::move(pair.handle.outbound), nic.sockets->data, pair.handle.stats, peer),
                   asio::detached);
  }
  return {std::move(pair.entry), PeerInboundSender(std::move(pair.handle.inbound)), std::move(pair.handle.stats)};
}

}  // namespace quonet_std::interfaces::auto_
