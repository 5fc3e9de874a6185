#pragma once
// The one bounded queue shape of the driver: interface queues, application
// event channels, completion replies and event-tap copies all use it.
//
// Senders never wait: try_send answers at once whether the value went in,
// found the queue full, or found the receiving side gone. The receiving side
// is a QueueReceiver; dropping it closes the queue, which is how a sender
// learns that nobody reads any more.
//
// This header brings in Asio; keep it out of widely included headers and
// forward-declare BoundedQueue there instead.

#include <asio/any_io_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "quonet_std/iface/queue_status.h"

namespace quonet_std::driver {

template <typename T>
class BoundedQueue {
 public:
  BoundedQueue(asio::any_io_executor executor, std::size_t capacity)
      : channel_(executor, checked_capacity(capacity)), closed_watch_(std::move(executor), 0), capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Full leaves `value` untouched, so the caller may keep it.
  TrySend try_send(T&& value) {
    if (!channel_.is_open() || finished_.load(std::memory_order_acquire)) return TrySend::Closed;
    // Count first: a receiver that takes the value at once must not see the
    // counter go below zero.
    queued_.fetch_add(1, std::memory_order_acq_rel);
    if (channel_.try_send(asio::error_code{}, std::move(value))) return TrySend::Sent;
    queued_.fetch_sub(1, std::memory_order_acq_rel);
    return channel_.is_open() ? TrySend::Full : TrySend::Closed;
  }

  // Waits while the queue is full, for a producer that must not drop (a
  // stream whose reading pauses until the receiver catches up). Closed when
  // the receiving side went away first; the value is lost then.
  asio::awaitable<TrySend> send(T value) {
    if (!is_open()) co_return TrySend::Closed;
    queued_.fetch_add(1, std::memory_order_acq_rel);
    auto [ec] = co_await channel_.async_send(asio::error_code{}, std::move(value),
                                             asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
      queued_.fetch_sub(1, std::memory_order_acq_rel);
      co_return TrySend::Closed;
    }
    co_return TrySend::Sent;
  }

  // Ends the stream for the receiver after what is already buffered. Closing
  // the channel would discard the buffer, so an end marker goes in instead;
  // only when there is no room for it is the channel closed.
  void finish() {
    if (finished_.exchange(true, std::memory_order_acq_rel)) return;
    if (!channel_.try_send(asio::error::eof, T{})) channel_.close();
  }

  // The receiving side's close: buffered values are dropped with it. Senders
  // waiting for room are cancelled first, as closing the channel alone would
  // leave them waiting.
  void close() {
    finished_.store(true, std::memory_order_release);
    channel_.cancel();
    channel_.close();
    // Closing alone would leave a closing watch waiting.
    closed_watch_.cancel();
    closed_watch_.close();
  }

  // For a sender that must stop when the receiver goes (a server whose
  // accepted connections have nowhere to go): completes once the receiving
  // side closes the queue (at once when it already has), or when cancelled;
  // is_open() tells which. Give the handler an executor of its own: the
  // queue's may be one that is never run. The watch is a channel nobody
  // receives from, so a send on it can only end that way.
  template <typename Token>
  auto async_wait_closed(Token&& token) {
    return closed_watch_.async_send(asio::error_code{}, false, std::forward<Token>(token));
  }

  // Open while a receiver may still read and nobody ended the stream.
  bool is_open() const { return channel_.is_open() && !finished_.load(std::memory_order_acquire); }

  std::size_t capacity() const { return capacity_; }
  std::size_t free_slots() const {
    const std::size_t queued = queued_.load(std::memory_order_acquire);
    return queued >= capacity_ ? 0 : capacity_ - queued;
  }

  // A value when one is buffered; none when empty or at the end.
  std::optional<T> try_receive() {
    std::optional<T> out;
    channel_.try_receive([&](asio::error_code ec, T value) {
      if (!ec) {
        queued_.fetch_sub(1, std::memory_order_acq_rel);
        out.emplace(std::move(value));
      } else {
        ended_ = true;
      }
    });
    return out;
  }

  // True once the receiving side has seen the end (or the close) of the
  // stream; what was sent before the end has all been received by then.
  // A closed channel holds nothing any more.
  bool ended() const { return ended_ || !channel_.is_open(); }

  // Waits for the next value on the caller's executor; none once the stream
  // has ended or the queue was closed.
  asio::awaitable<std::optional<T>> receive() {
    if (ended_) co_return std::nullopt;
    auto [ec, value] = co_await channel_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
      ended_ = true;
      co_return std::nullopt;
    }
    queued_.fetch_sub(1, std::memory_order_acq_rel);
    co_return std::optional<T>(std::move(value));
  }

 private:
  static std::size_t checked_capacity(std::size_t capacity) {
    // A zero-capacity channel only hands over to a receiver already waiting,
    // which a try-send-only sender can never rely on.
    if (capacity == 0) throw std::invalid_argument("a bounded queue needs a capacity of at least 1");
    return capacity;
  }

  asio::experimental::concurrent_channel<void(asio::error_code, T)> channel_;
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> closed_watch_;
  std::size_t capacity_;
  std::atomic<std::size_t> queued_{0};
  std::atomic<bool> finished_{false};
  bool ended_ = false;  // receiver side only
};

// The reading end of a queue. Dropping it closes the queue, so senders see
// Closed from then on.
template <typename T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<BoundedQueue<T>> queue) : queue_(std::move(queue)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      reset();
      queue_ = std::move(other.queue_);
    }
    return *this;
  }
  ~QueueReceiver() { reset(); }

  void reset() {
    if (queue_) queue_->close();
    queue_.reset();
  }
  explicit operator bool() const { return queue_ != nullptr; }
  BoundedQueue<T>& queue() const { return *queue_; }
  // The queue itself, for a task that waits on it while this receiver keeps
  // it open.
  const std::shared_ptr<BoundedQueue<T>>& shared_queue() const { return queue_; }
  std::optional<T> try_receive() { return queue_->try_receive(); }
  asio::awaitable<std::optional<T>> receive() { return queue_->receive(); }

 private:
  std::shared_ptr<BoundedQueue<T>> queue_;
};

// A queue and its reading end; the caller keeps the queue as the sender.
template <typename T>
std::pair<std::shared_ptr<BoundedQueue<T>>, QueueReceiver<T>> make_bounded_queue(asio::any_io_executor executor,
                                                                                 std::size_t capacity) {
  auto queue = std::make_shared<BoundedQueue<T>>(std::move(executor), capacity);
  return {queue, QueueReceiver<T>(queue)};
}

}  // namespace quonet_std::driver
