/*
 * Runs several virtual ports of one modem as separate interfaces. Each vport's forwarder tags
 * outbound packets with the vport's list index and puts them in one shared bounded queue, which
 * the supervisor's poller drains. The supervisor repeats one attempt after another: open the port,
 * configure the modem, run the I/O loop, close. The index is the common key, so the vport list
 * must keep its order and size once the coroutines start. Packets in the shared queue outlast a
 * reconnection, because queue, poller and slot belong to the supervisor and not to an attempt.
 */
#include "quonet_std/interfaces/vnode/multi_interface.h"

#include <fmt/format.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

#include "quonet_core/log.h"
#include "quonet_std/iface/queue_context.h"
#include "quonet_std/interfaces/vnode/configure.h"
#include "quonet_std/interfaces/vnode/interface.h"
#include "quonet_std/interfaces/vnode/jitter.h"
#include "quonet_std/interfaces/vnode/multi_io.h"

namespace quonet_std::interfaces::vnode {

// Named, not anonymous: the supervisor's state lives in coroutine frames.
namespace multi_supervisor_detail {

namespace log = quonet_core::log;

constexpr auto RETRY_DELAY = std::chrono::seconds(5);

using TxQueue = driver::BoundedQueue<VportTxItem>;

// Shared by the forwarders: the last one to go ends the modem's transmit
// queue after what it still holds.
struct TxSenders {
  explicit TxSenders(std::shared_ptr<TxQueue> q) : queue(std::move(q)) {}
  TxSenders(const TxSenders&) = delete;
  TxSenders& operator=(const TxSenders&) = delete;
  ~TxSenders() { queue->finish(); }
  std::shared_ptr<TxQueue> queue;
};

// Moves one vport's outbound packets into the modem's transmit queue until
// the driver lets the vport go or the supervisor has ended.
asio::awaitable<void> forward_vport_tx(OutboundReceiver outbound, std::shared_ptr<TxSenders> tx, std::size_t index) {
  // The send is awaited before the next receive, so a forwarder holds at most one packet of its
  // own and a slow modem holds back the driver's queue.
  for (;;) {
    std::optional<driver::OutboundFrame> item = co_await outbound->receive();
    if (!item) co_return;
    VportTxItem tagged{index, std::move(*item)};
    const driver::TrySend sent = co_await tx->queue->send(std::move(tagged));
    if (sent == driver::TrySend::Closed) co_return;
  }
}

struct MultiSupervisor {
  std::string name;
  std::filesystem::path port;
  std::vector<VportEntry> vports;
  driver::QueueReceiver<VportTxItem> tx;
  NoticeSender reconnect_notices;
  bool flow_control = false;
};

// The vports share one modem, so they go online and offline together.
void set_online(const MultiSupervisor& sup, bool online) {
  for (const VportEntry& v : sup.vports) v.stats->online.store(online ? 1 : 0, std::memory_order_release);
}

// One connection from opening to closing. Each return leaves the vports offline and an opened port
// closed, which lets the caller simply call again.
asio::awaitable<void> run_attempt(MultiSupervisor& sup, std::span<const VportRadio> radios, const VportMap& map,
                                  iface::SourcePoller& poller, VportTxSlot& tx, bool& configured_before) {
  set_online(sup, false);
  auto port = co_await open_vnode_port(sup.port);
  if (!port) {
    log::messagef(VNODE_LOG, log::Level::Warn, "{}: configuration failed: {}", sup.name, display_text(port.error()));
    co_return;
  }
  auto configured = co_await vnode_multi_configure(*port, sup.name, radios);
  if (!configured) {
    log::messagef(VNODE_LOG, log::Level::Warn, "{}: configuration failed: {}", sup.name,
                  display_text(configured.error()));
    port->close();
    co_return;
  }
  // Vports are marked online before the reconnect notices go out, so whoever acts on a notice
  // already finds the interface up.
  set_online(sup, true);
  // The first successful configuration sends no notice; later ones do, even if failed attempts lie
  // between.
  if (configured_before) {
    for (const VportEntry& v : sup.vports) vnode_notify_reconnect(sup.reconnect_notices, v.id, sup.name);
  }
  configured_before = true;
  // The I/O loop borrows the map, which lives in the supervisor's frame. Its stop reason is
  // discarded, since the supervisor decides on a retry by whether any vport still listens.
  const VNodeMultiIo io{sup.name, sup.vports, &map, sup.flow_control};
  (void)co_await run_vnode_multi_io(*port, io, poller, tx);
  port->close();
  set_online(sup, false);
  log::messagef(VNODE_LOG, log::Level::Warn, "{}: disconnected", sup.name);
}

asio::awaitable<void> vnode_multi_supervisor(MultiSupervisor sup) {
  const auto executor = co_await asio::this_coro::executor;
  const VportMap map = vport_map(sup.vports);
  std::vector<VportRadio> radios;
  // These entries point into sup.vports, so that vector must not be resized while the supervisor
  // runs.
  for (const VportEntry& v : sup.vports) radios.push_back(VportRadio{v.name, v.vport, &v.radio});
  // One pump for the supervisor's life: a packet it has taken waits in its
  // slot across reconnections.
  iface::SourcePoller poller(executor);
  const std::shared_ptr<VportTxSlot> slot = poller.watch(sup.tx);
  asio::steady_timer timer(executor);
  bool configured_before = false;
  for (;;) {
    co_await run_attempt(sup, radios, map, poller, *slot, configured_before);
    // Checked after the attempt and before the delay, so a modem with no listeners left is not
    // reopened. One open vport is enough to go on.
    if (std::ranges::none_of(sup.vports, [](const VportEntry& v) { return v.inbound->is_open(); })) {
      log::messagef(VNODE_LOG, log::Level::Debug, "{}: all vports shut down, stopping reconnect", sup.name);
      slot->stop();
      sup.tx.reset();
      co_return;
    }
    timer.expires_after(RETRY_DELAY);
    std::error_code ignored;
    // A timer error is swallowed rather than thrown; either way the next attempt follows.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace multi_supervisor_detail

std::expected<std::vector<InterfaceEntry>, RuntimeError> spawn_vnode_multi_interface(
    const asio::any_io_executor& runtime, VNodeMultiSpawnSettings settings) {
  using namespace multi_supervisor_detail;
  if (settings.vports.empty()) {
    return std::unexpected(RuntimeError::configuration(
        fmt::format("VNodeMultiInterface '{}' has no enabled subinterfaces", settings.name)));
  }
  std::vector<InterfaceEntry> entries;
  std::vector<VportEntry> vports;
  std::vector<OutboundReceiver> outbound;
  for (const VportSpec& spec : settings.vports) {
    // The arm-1 bounds: a vport adds no host jitter. Offline until the
    // modem is configured; the radio status block stays absent, as the
    // vports keep no modem reports.
    auto made =
        make_vnode_interface(spec.id, spec.name, settings.buffer_size, spec.radio, JitterArm::HostAndModem, true);
    if (!made) return std::unexpected(std::move(made.error()));
    driver::InterfaceHandle& handle = made->handle;
    vports.push_back(
        VportEntry{spec.name, handle.inbound, handle.stats, spec.id, spec.radio, spec.outgoing, spec.vport});
    // Pushed in step with vports, so position i in both vectors means the same vport; the
    // forwarder started below tags its packets with that i.
    outbound.push_back(std::move(handle.outbound));
    entries.push_back(std::move(made->entry));
  }

  // Started only once every vport was made, so that a refusal starts nothing.
  const std::size_t capacity = 2 * std::max<std::size_t>(settings.buffer_size, 1);
  // The capacity is twice one vport's buffer size, whatever the number of vports: 64 gives 128.
  auto [queue, receiver] = driver::make_bounded_queue<VportTxItem>(driver::long_lived_queue_executor(), capacity);
  auto senders = std::make_shared<TxSenders>(queue);
  for (std::size_t i = 0; i < outbound.size(); ++i) {
    asio::co_spawn(runtime, forward_vport_tx(std::move(outbound[i]), senders, i), asio::detached);
  }
  // Drops this function's own share. If it were kept, the end of the last forwarder would not
  // finish the queue.
  senders.reset();
  MultiSupervisor sup;
  sup.name = std::move(settings.name);
  sup.port = std::move(settings.port);
  sup.vports = std::move(vports);
  sup.tx = std::move(receiver);
  sup.reconnect_notices = std::move(settings.reconnect_notices);
  sup.flow_control = settings.flow_control;
  asio::co_spawn(runtime, vnode_multi_supervisor(std::move(sup)), asio::detached);
  return entries;
}

}  // namespace quonet_std::interfaces::vnode
