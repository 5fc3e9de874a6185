#pragma once
// The accepting half of the stream servers (TCP server, local shared-instance
// server): accept at once, wait for the listener's readiness only after a
// would-block (the reactor reports it as edges, and connections may already
// be queued when the loop comes back from a hand-over or a back-off), and
// back off while the process is out of descriptors or memory, since the
// listener then stays readable and a retry at once would spin on the node's
// thread.

#include <sys/socket.h>

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "quonet_core/log.h"
#include "quonet_core/random.h"
#include "quonet_std/accept_backoff.h"
#include "quonet_std/descriptor_limit.h"
#include "quonet_std/errno_text.h"
#include "quonet_std/iface/interface_record.h"
#include "quonet_std/iface/task_wakeup.h"

namespace quonet_std::interfaces::stream {

// What one wait for a connection ended with.
struct AcceptOutcome {
  // The accepted descriptor (close-on-exec, non-blocking), or -1.
  int fd = -1;
  // With no descriptor: the listener itself failed, rather than the event
  // loop having gone (its new-interface channel closed).
  bool listener_failed = false;
};

class AcceptWait {
 public:
  // `label` heads the warning "{label} accept error: {}" under `log_target`.
  // With a `reserve`, accepting pauses while fewer descriptors than that
  // are left under the limit (see descriptor_use); `kept_for` says for whom
  // in the warning.
  AcceptWait(const asio::any_io_executor& executor, NewInterfaceSender new_interfaces, std::string_view log_target,
             std::string_view label, std::uint64_t reserve = 0, std::string_view kept_for = "local programs")
      : executor_(executor),
        new_interfaces_(std::move(new_interfaces)),
        log_target_(log_target),
        label_(label),
        kept_for_(kept_for),
        reserve_(reserve),
        backoff_timer_(executor),
        wake_timer_(executor),
        coin_(quonet_core::system_random().uniform(~std::uint64_t{0}) | 1) {}

  // The next connection, or none once the new-interface channel is closed or
  // the listener failed. `peer` receives the peer's address when given.
  template <typename Listener>
  asio::awaitable<AcceptOutcome> next(Listener& listener, sockaddr* peer = nullptr, socklen_t* peer_length = nullptr) {
    namespace log = quonet_core::log;
    std::error_code ec;
    for (;;) {
      // When a connection is waiting and the event loop has gone, either
      // may be seen first.
      coin_ ^= coin_ << 13;
      coin_ ^= coin_ >> 7;
      coin_ ^= coin_ << 17;
      if ((coin_ & 1) != 0 && !new_interfaces_->is_open()) co_return AcceptOutcome{};

      if (reserve_ > 0) {
        if (const DescriptorUse use = descriptor_use(listener.native_handle(), reserve_); use.within_reserve) {
          if (log_due()) {
            log::messagef(log_target_, log::Level::Warn,
                          "{} accept paused: {} of {} descriptors in use, the rest kept for {}", label_, use.next,
                          use.soft, kept_for_);
          }
          co_await back_off(ec);
          continue;
        }
      }
      const int fd = ::accept4(listener.native_handle(), peer, peer_length, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        backoff_ = ACCEPT_BACKOFF_FIRST;
        co_return AcceptOutcome{.fd = fd};
      }
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
        if (!new_interfaces_->is_open()) co_return AcceptOutcome{};
        arm_readiness(listener, asio::socket_base::wait_read, acceptable_, wakeup_);
        watch_channel_closing();
        if (!acceptable_->ready && !acceptable_->error) co_await wait_for_wakeup(wakeup_, wake_timer_);
        acceptable_->ready = false;
        if (acceptable_->error) co_return AcceptOutcome{.listener_failed = true};
        continue;
      }
      if (!accept_resource_error(error)) {
        backoff_ = ACCEPT_BACKOFF_FIRST;
        log::messagef(log_target_, log::Level::Warn, "{} accept error: {}", label_, errno_text(error));
        continue;
      }
      // Out of descriptors or memory: wait, longer while it lasts, and say
      // so at most once a second.
      if (log_due()) log::messagef(log_target_, log::Level::Warn, "{} accept error: {}", label_, errno_text(error));
      co_await back_off(ec);
    }
  }

 private:
  bool log_due() {
    const auto now = std::chrono::steady_clock::now();
    if (last_resource_log_ && now - *last_resource_log_ < ACCEPT_LOG_INTERVAL) return false;
    last_resource_log_ = now;
    return true;
  }

  asio::awaitable<void> back_off(std::error_code& ec) {
    backoff_timer_.expires_after(backoff_);
    co_await backoff_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    backoff_ = std::min(backoff_ * 2, ACCEPT_BACKOFF_MAX);
  }

  // The listener's readiness and the channel's closing: each one pending
  // wait that is never cancelled.
  void watch_channel_closing() {
    if (*closed_watch_pending_) return;
    *closed_watch_pending_ = true;
    new_interfaces_->async_wait_closed(
        asio::bind_executor(executor_, [pending = closed_watch_pending_, wakeup = wakeup_](const std::error_code&) {
          *pending = false;
          wakeup->wake();
        }));
  }

  asio::any_io_executor executor_;
  NewInterfaceSender new_interfaces_;
  std::string_view log_target_;
  std::string_view label_;
  std::string_view kept_for_;
  std::uint64_t reserve_;
  asio::steady_timer backoff_timer_;
  asio::steady_timer wake_timer_;
  SharedWakeup wakeup_ = std::make_shared<TaskWakeup>();
  SharedReadinessWatch acceptable_ = std::make_shared<ReadinessWatch>();
  std::shared_ptr<bool> closed_watch_pending_ = std::make_shared<bool>(false);
  std::chrono::milliseconds backoff_ = ACCEPT_BACKOFF_FIRST;
  std::optional<std::chrono::steady_clock::time_point> last_resource_log_;
  std::uint64_t coin_;
};

}  // namespace quonet_std::interfaces::stream
