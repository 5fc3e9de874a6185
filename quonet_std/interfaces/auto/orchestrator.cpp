#include "quonet_std/interfaces/auto/orchestrator.h"

#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quonet_core/log.h"
#include "quonet_core/random.h"
#include "quonet_std/iface/task_wakeup.h"
#include "quonet_std/interfaces/auto/peer_io.h"
#include "quonet_std/interfaces/auto/sockets.h"

namespace quonet_std::interfaces::auto_ {

// Named rather than anonymous: the task's coroutine frame holds the
// orchestrator.
namespace auto_orchestrator_detail {

namespace qlog = quonet_core::log;
constexpr auto ORCH_TARGET = AUTO_ORCHESTRATOR_LOG_TARGET;

using OrchClock = std::chrono::steady_clock;

std::uint64_t orch_now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(OrchClock::now().time_since_epoch()).count());
}

// A periodic timer whose first tick comes at once and whose missed ticks
// follow back to back. Its wait stays pending until it fires; what it saw
// waits here for the task.
struct OrchTicker {
  std::chrono::milliseconds period;
  OrchClock::time_point next;
  bool pending = false;
  bool due = false;

  OrchTicker(std::uint64_t period_ms, OrchClock::time_point start)
      : period(static_cast<std::chrono::milliseconds::rep>(period_ms)), next(start) {}
};

void orch_arm_ticker(asio::steady_timer& timer, const std::shared_ptr<OrchTicker>& tick, const SharedWakeup& wakeup) {
  if (tick->pending || tick->due) return;
  tick->pending = true;
  timer.expires_at(tick->next);
  timer.async_wait([tick, wakeup](const std::error_code& ec) {
    tick->pending = false;
    if (!ec) tick->due = true;
    wakeup->wake();
  });
}

// True once per due tick; the next one is one period later.
bool orch_take_tick(OrchTicker& tick) {
  if (!tick.due) return false;
  tick.due = false;
  tick.next += tick.period;
  return true;
}

// The event loop's end, seen through the new-interface channel.
struct OrchClosedWatch {
  bool pending = false;
};

void orch_arm_closed(const NewInterfaceSender& channel, const asio::any_io_executor& executor,
                     const std::shared_ptr<OrchClosedWatch>& watch, const SharedWakeup& wakeup) {
  if (watch->pending) return;
  watch->pending = true;
  // The channel lives on another context: the handler comes back here.
  channel->async_wait_closed(asio::bind_executor(executor, [watch, wakeup](const std::error_code&) {
    watch->pending = false;
    wakeup->wake();
  }));
}

enum class OrchSocketKind : std::uint8_t { Multicast = 0, Unicast = 1, Data = 2 };

// One NIC socket as the loop sees it: readable until a read would block,
// then waiting for the reactor, which reports readiness as edges.
struct OrchSocketState {
  SharedReadinessWatch watch = std::make_shared<ReadinessWatch>();
  bool maybe_readable = true;
  // Closed after a readiness error; opened again at the next announce tick.
  bool closed = false;
};

// Fault injection for tests: the next readiness wait armed reports an error.
std::atomic<bool> orch_fail_next_wait{false};

asio::ip::udp::socket& orch_socket(NicState& nic, OrchSocketKind kind) {
  switch (kind) {
    case OrchSocketKind::Multicast:
      return nic.sockets->multicast;
    case OrchSocketKind::Unicast:
      return nic.sockets->unicast;
    case OrchSocketKind::Data:
      break;
  }
  return *nic.sockets->data;
}

std::string_view orch_kind_word(OrchSocketKind kind) {
  switch (kind) {
    case OrchSocketKind::Multicast:
      return "multicast";
    case OrchSocketKind::Unicast:
      return "unicast";
    case OrchSocketKind::Data:
      break;
  }
  return "data";
}

class AutoOrchestrator {
 public:
  AutoOrchestrator(asio::any_io_executor executor, std::shared_ptr<std::atomic<std::uint64_t>> next_interface_id,
                   NewInterfaceSender new_interfaces, AutoInterfaceSettings settings, AutoPeerCountWriter count,
                   AutoTimings timings, Ipv6Address group)
      : executor_(std::move(executor)),
        new_interfaces_(std::move(new_interfaces)),
        count_(std::move(count)),
        timings_(timings),
        group_(group),
        wakeup_(std::make_shared<TaskWakeup>()),
        closed_(std::make_shared<OrchClosedWatch>()),
        coin_(quonet_core::system_random().uniform(~std::uint64_t{0}) | 1) {
    state_.settings = std::move(settings);
    if (state_.settings.shared_lines) state_.share_lines(*state_.settings.shared_lines);
    state_.next_interface_id = std::move(next_interface_id);
    auto channel = new_interfaces_;
    auto writer = count_;
    host_ = std::make_unique<RuntimePeerHost>(
        executor_, [channel](driver::InterfaceEntry&& entry) { return channel->try_send(std::move(entry)); },
        [writer](std::size_t n) mutable { writer.publish(n); });
  }

  asio::awaitable<void> run() {
    state_.tag = group_tag(state_.settings.group_id);
    if (getrandom(state_.nonce.data(), state_.nonce.size(), 0) != static_cast<ssize_t>(state_.nonce.size())) {
      // Without a nonce of its own the node could not tell its own
      // announcements from a peer's.
      qlog::messagef(ORCH_TARGET, qlog::Level::Error, "AutoInterface orchestrator exited with error: {}",
                     std::strerror(errno));
      co_return;
    }
    const bool have_nics = co_await wait_for_nics();
    if (have_nics) co_await main_loop();
  }

 private:
  // Checks for usable NICs until one comes up; false when the event loop
  // went first.
  asio::awaitable<bool> wait_for_nics() {
    asio::steady_timer recheck(executor_);
    asio::steady_timer wake_timer(executor_);
    const auto began = OrchClock::now();
    std::uint64_t check = 0;
    for (;;) {
      ++check;
      nics_ = setup_nics(executor_, state_.settings, group_, state_.nonce, check);
      const auto waited_ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(OrchClock::now() - began).count());
      if (!nics_.empty()) {
        log_nic_appeared(check, waited_ms);
        co_return true;
      }
      log_no_usable_nic(check, waited_ms, timings_.nic_recheck_ms);
      auto tick = std::make_shared<OrchTicker>(timings_.nic_recheck_ms,
                                               OrchClock::now() + std::chrono::milliseconds(timings_.nic_recheck_ms));
      for (;;) {
        if (!new_interfaces_->is_open()) {
          qlog::message(ORCH_TARGET, qlog::Level::Info,
                        "AutoInterface: event loop shut down while waiting for a network interface, giving up");
          recheck.cancel();
          co_return false;
        }
        if (tick->due) break;
        orch_arm_ticker(recheck, tick, wakeup_);
        orch_arm_closed(new_interfaces_, executor_, closed_, wakeup_);
        co_await wait_for_wakeup(wakeup_, wake_timer);
      }
    }
  }

  asio::awaitable<void> main_loop() {
    asio::steady_timer announce_timer(executor_);
    asio::steady_timer job_timer(executor_);
    asio::steady_timer wake_timer(executor_);
    const auto start = OrchClock::now();
    auto announce = std::make_shared<OrchTicker>(timings_.announce_interval_ms, start);
    auto job = std::make_shared<OrchTicker>(timings_.peer_job_interval_ms, start);
    for (auto& row : sockets_) row.assign(nics_.size(), OrchSocketState{});
    for (auto& row : sockets_) {
      for (auto& s : row) s.watch = std::make_shared<ReadinessWatch>();
    }

    // Event kinds: 0-2 the socket kinds, 3 announce, 4 peer job, 5 closed.
    std::array<int, 6> order{0, 1, 2, 3, 4, 5};
    for (;;) {
      shuffle(order);
      bool handled = false;
      for (const int kind : order) {
        if (kind == 5) {
          if (!new_interfaces_->is_open()) {
            qlog::message(ORCH_TARGET, qlog::Level::Info, "AutoInterface: event loop shut down, exiting");
            announce_timer.cancel();
            job_timer.cancel();
            shut_down();
            co_return;
          }
        } else if (kind == 3) {
          handled = orch_take_tick(*announce);
          if (handled) send_announcements();
        } else if (kind == 4) {
          handled = orch_take_tick(*job);
          if (handled) run_job();
        } else {
          handled = receive_one(static_cast<OrchSocketKind>(kind));
        }
        if (handled) break;
      }
      if (handled) {
        // Everything runs on this one thread: let the rest of the node in
        // between datagrams.
        co_await asio::post(executor_, asio::use_awaitable);
        continue;
      }
      if (collect_readiness()) continue;
      arm_sockets();
      orch_arm_ticker(announce_timer, announce, wakeup_);
      orch_arm_ticker(job_timer, job, wakeup_);
      orch_arm_closed(new_interfaces_, executor_, closed_, wakeup_);
      co_await wait_for_wakeup(wakeup_, wake_timer);
    }
  }

  void shuffle(std::array<int, 6>& order) {
    for (std::size_t i = order.size() - 1; i > 0; --i) {
      coin_ ^= coin_ << 13;
      coin_ ^= coin_ >> 7;
      coin_ ^= coin_ << 17;
      std::swap(order[i], order[coin_ % (i + 1)]);
    }
  }

  // Readiness the reactor reported since the last pass; true when any.
  bool collect_readiness() {
    bool any = false;
    for (auto& row : sockets_) {
      for (std::size_t i = 0; i < row.size(); ++i) {
        OrchSocketState& s = row[i];
        if (s.watch->ready) {
          s.watch->ready = false;
          s.maybe_readable = true;
          any = true;
        }
      }
    }
    return any;
  }

  void arm_sockets() {
    for (std::size_t k = 0; k < sockets_.size(); ++k) {
      for (std::size_t i = 0; i < nics_.size(); ++i) {
        OrchSocketState& s = sockets_[k][i];
        if (s.closed || s.maybe_readable) continue;
        const auto kind = static_cast<OrchSocketKind>(k);
        if (orch_fail_next_wait.exchange(false)) s.watch->error = std::make_error_code(std::errc::io_error);
        if (s.watch->error) {
          // A socket the reactor gave up on would report the same error for
          // ever: it is closed now and opened afresh on the next announce
          // tick, so that discovery goes on.
          qlog::messagef(ORCH_TARGET, qlog::Level::Warn, "AutoInterface: {} recv error on {}: {}; reopening the socket",
                         orch_kind_word(kind), nics_[i].name, s.watch->error.message());
          std::error_code ignored;
          orch_socket(nics_[i], kind).close(ignored);
          s.closed = true;
          s.watch = std::make_shared<ReadinessWatch>();
          continue;
        }
        arm_readiness(orch_socket(nics_[i], kind), asio::socket_base::wait_read, s.watch, wakeup_);
      }
    }
  }

  // Opens the sockets closed after an error again, in place: the peers'
  // send tasks keep the data socket they share.
  void reopen_closed_sockets() {
    const AutoInterfaceSettings& settings = state_.settings;
    for (std::size_t k = 0; k < sockets_.size(); ++k) {
      for (std::size_t i = 0; i < nics_.size(); ++i) {
        OrchSocketState& s = sockets_[k][i];
        if (!s.closed) continue;
        const auto kind = static_cast<OrchSocketKind>(k);
        const NicAddress nic{nics_[i].name, nics_[i].address, nics_[i].index};
        std::expected<OwnedFd, AutoIoError> opened =
            kind == OrchSocketKind::Multicast
                ? open_multicast_socket(nic, group_, settings.discovery_port, settings.discovery_scope,
                                        settings.multicast_loopback)
            : kind == OrchSocketKind::Unicast
                ? open_unicast_socket(nic, static_cast<std::uint16_t>(settings.discovery_port + 1))
                : open_data_socket(nic, settings.data_port);
        asio::error_code ec;
        if (opened) orch_socket(nics_[i], kind).assign(asio::ip::udp::v6(), opened->get(), ec);
        if (!opened || ec) {
          qlog::messagef(ORCH_TARGET, qlog::Level::Warn, "AutoInterface: cannot reopen {} socket on {}: {}",
                         orch_kind_word(kind), nics_[i].name, opened ? ec.message() : opened.error().text);
          continue;
        }
        opened->release();
        s.closed = false;
        s.maybe_readable = true;
        qlog::messagef(ORCH_TARGET, qlog::Level::Info, "AutoInterface: {} socket on {} reopened", orch_kind_word(kind),
                       nics_[i].name);
      }
    }
  }

  // One datagram from a socket of `kind`, searching from the NIC after the
  // one that delivered last; false when none has one.
  bool receive_one(OrchSocketKind kind) {
    const auto k = static_cast<std::size_t>(kind);
    const std::size_t n = nics_.size();
    for (std::size_t step = 1; step <= n; ++step) {
      const std::size_t i = (last_[k] + step) % n;
      OrchSocketState& s = sockets_[k][i];
      if (s.closed || !s.maybe_readable) continue;
      const int fd = orch_socket(nics_[i], kind).native_handle();
      if (kind == OrchSocketKind::Data) {
        auto d = receive_data_datagram(fd, data_buffer_);
        if (!d && d.error().would_block()) {
          s.maybe_readable = false;
          continue;
        }
        last_[k] = i;
        if (!d) {
          qlog::messagef(ORCH_TARGET, qlog::Level::Warn, "AutoInterface: data recv error: {}", d.error().text);
        } else if (!d->truncated()) {
          if (!state_.peers.contains(PeerKey{d->source.address, d->source.port})) take_pending_discovery(i);
          receive_data_frame(ByteView(data_buffer_.data(), d->length), d->source, state_, orch_now_ms());
        }
        return true;
      }
      auto d = receive_discovery_datagram(fd, discovery_buffers_[k]);
      if (!d && d.error().would_block()) {
        s.maybe_readable = false;
        continue;
      }
      last_[k] = i;
      on_discovery_datagram(kind, i, d);
      return true;
    }
    return false;
  }

  void on_discovery_datagram(OrchSocketKind kind, std::size_t i,
                             const std::expected<ReceivedDatagram, AutoIoError>& d) {
    if (!d) {
      qlog::messagef(ORCH_TARGET, qlog::Level::Warn, "AutoInterface: {} recv error: {}", orch_kind_word(kind),
                     d.error().text);
      return;
    }
    NicState& nic = nics_[i];
    const auto k = static_cast<std::size_t>(kind);
    if (!handle_discovery_packet(ByteView(discovery_buffers_[k].data(), d->length), d->source, nic, state_, *host_,
                                 orch_now_ms())) {
      return;
    }
    // The new peer's interface announces this node's destinations to it
    // at once, and the peer drops data from an address it has not
    // discovered: a node that joins a running link would never hear the
    // announces of the nodes already there. Telling the peer about this
    // node first, before the event loop has even taken the interface, lets
    // those announces through.
    const Ipv6SocketAddress to{d->source.address, static_cast<std::uint16_t>(state_.settings.discovery_port + 1),
                               nic.index};
    auto sent = send_datagram(nic.sockets->multicast.native_handle(), nic.packet, to);
    if (!sent && qlog::enabled(ORCH_TARGET, qlog::Level::Debug)) {
      qlog::messagef(ORCH_TARGET, qlog::Level::Debug, "AutoInterface: reverse peering send to {} failed: {}",
                     ipv6_text(to.address), sent.error().text);
    }
  }

  // Data from an address not yet discovered may have overtaken, inside
  // this node, the discovery packet sent right before it: take what the
  // NIC's discovery sockets hold before the data is judged.
  void take_pending_discovery(std::size_t i) {
    constexpr int most_per_socket = 16;
    for (const OrchSocketKind kind : {OrchSocketKind::Multicast, OrchSocketKind::Unicast}) {
      const auto k = static_cast<std::size_t>(kind);
      OrchSocketState& s = sockets_[k][i];
      if (s.closed) continue;
      const int fd = orch_socket(nics_[i], kind).native_handle();
      // Whatever is left after the bound waits for the loop's next passes.
      s.maybe_readable = true;
      for (int n = 0; n < most_per_socket; ++n) {
        auto d = receive_discovery_datagram(fd, discovery_buffers_[k]);
        if (!d && d.error().would_block()) {
          s.maybe_readable = false;
          break;
        }
        on_discovery_datagram(kind, i, d);
        if (!d) break;
      }
    }
  }

  void send_announcements() {
    reopen_closed_sockets();
    for (NicState& nic : nics_) {
      const Ipv6SocketAddress to{group_, state_.settings.discovery_port, nic.index};
      auto sent = send_datagram(nic.sockets->multicast.native_handle(), nic.packet, to);
      if (!sent && qlog::enabled(ORCH_TARGET, qlog::Level::Debug)) {
        qlog::messagef(ORCH_TARGET, qlog::Level::Debug, "AutoInterface: multicast send on {} failed: {}", nic.name,
                       sent.error().text);
      }
    }
  }

  void run_job() {
    for (const DirectAnnouncement& a : run_peer_job(state_, nics_, *host_, orch_now_ms(), timings_)) {
      auto sent = send_datagram(nics_[a.nic].sockets->multicast.native_handle(), a.packet, a.to);
      if (!sent && qlog::enabled(ORCH_TARGET, qlog::Level::Debug)) {
        qlog::messagef(ORCH_TARGET, qlog::Level::Debug, "AutoInterface: reverse peering send to {} failed: {}",
                       ipv6_text(a.to.address), sent.error().text);
      }
    }
  }

  // Every peer's inbound queue ends with the table, so the event loop lets
  // their interfaces go; the sockets close with it.
  void shut_down() {
    for (const auto& [key, peer] : state_.peers) set_peer_online(peer, false);
    state_.peers.clear();
    count_.publish(0);
    for (NicState& nic : nics_) {
      if (!nic.sockets) continue;
      std::error_code ignored;
      nic.sockets->multicast.close(ignored);
      nic.sockets->unicast.close(ignored);
      if (nic.sockets->data) nic.sockets->data->close(ignored);
    }
    nics_.clear();
  }

  asio::any_io_executor executor_;
  NewInterfaceSender new_interfaces_;
  AutoPeerCountWriter count_;
  AutoTimings timings_;
  Ipv6Address group_;
  AutoPeerState state_;
  std::unique_ptr<RuntimePeerHost> host_;
  std::vector<NicState> nics_;
  std::array<std::vector<OrchSocketState>, 3> sockets_;
  std::array<std::size_t, 3> last_{0, 0, 0};
  std::array<std::array<std::uint8_t, DISCOVERY_RECEIVE_SIZE>, 2> discovery_buffers_{};
  std::array<std::uint8_t, AUTO_DATA_MTU> data_buffer_{};
  SharedWakeup wakeup_;
  std::shared_ptr<OrchClosedWatch> closed_;
  std::uint64_t coin_;
};

}  // namespace auto_orchestrator_detail

void fail_next_auto_readiness_wait() { auto_orchestrator_detail::orch_fail_next_wait.store(true); }

using auto_orchestrator_detail::AutoOrchestrator;
using auto_orchestrator_detail::ORCH_TARGET;
namespace qlog = quonet_core::log;

asio::awaitable<void> run_orchestrator_task(std::shared_ptr<std::atomic<std::uint64_t>> next_interface_id,
                                            NewInterfaceSender new_interfaces, AutoInterfaceSettings settings,
                                            AutoPeerCountWriter count, AutoTimings timings) {
  auto group = derive_multicast_address(settings.group_id, settings.discovery_scope, settings.multicast_address_type);
  if (!group) {
    qlog::messagef(ORCH_TARGET, qlog::Level::Error, "AutoInterface orchestrator exited with error: {}",
                   group.error().text);
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  auto orchestrator =
      std::make_unique<AutoOrchestrator>(executor, std::move(next_interface_id), std::move(new_interfaces),
                                         std::move(settings), std::move(count), timings, *group);
  co_await orchestrator->run();
}

AutoPeerCountReader start_auto_interface(const asio::any_io_executor& runtime,
                                         std::shared_ptr<std::atomic<std::uint64_t>> next_interface_id,
                                         NewInterfaceSender new_interfaces, AutoInterfaceSettings settings,
                                         AutoTimings timings) {
  AutoPeerCountWriter writer = make_auto_peer_count();
  AutoPeerCountReader reader = writer.reader();
  asio::co_spawn(runtime,
                 run_orchestrator_task(std::move(next_interface_id), std::move(new_interfaces), std::move(settings),
                                       std::move(writer), timings),
                 asio::detached);
  return reader;
}

}  // namespace quonet_std::interfaces::auto_
