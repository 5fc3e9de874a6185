#pragma once
// A bounded queue for exactly one sender and one receiver, without a lock.
//
// It answers like a BoundedQueue (Sent, Full or Closed at once; the end
// after what is buffered; the receiver's close), but a send and a receive
// touch only two indices. Values stay in their ring slots and trade places
// with what each side hands in: a sent value's place is taken by a value the
// receiver gave back earlier, so a sender that fills the same buffers over
// and over (a transmit path cutting every packet into a batch) allocates
// nothing once the ring has gone round.
//
// A receiver that finds the ring empty waits on a doorbell, which a sender
// rings only when the receiver says it waits: the common send never takes a
// lock at all.
//
// This header brings in Asio; keep it out of widely included headers.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "quonet_std/iface/queue_status.h"

namespace quonet_std::driver {

template <typename T>
class SpscQueue {
 public:
  SpscQueue(asio::any_io_executor executor, std::size_t capacity)
      : slots_(checked_capacity(capacity)), capacity_(capacity), doorbell_(std::move(executor), 1) {}
  SpscQueue(const SpscQueue&) = delete;
  SpscQueue& operator=(const SpscQueue&) = delete;

  // The sender's side. Full leaves `value` untouched. Sent leaves in `value`
  // what the slot held before: a value the receiver gave back, or a
  // default one, for the sender to fill again.
  TrySend try_send(T&& value) {
    if (closed_.load(std::memory_order_acquire) || finished_.load(std::memory_order_relaxed)) return TrySend::Closed;
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_.load(std::memory_order_acquire) == capacity_) return TrySend::Full;
    using std::swap;
    swap(slots_[send_slot_], value);
    send_slot_ = send_slot_ + 1 == capacity_ ? 0 : send_slot_ + 1;
    // Sequentially consistent against the receiver's announced wait: either
    // it sees this value when it looks again, or this sees it waiting.
    tail_.store(tail + 1, std::memory_order_seq_cst);
    ring();
    return TrySend::Sent;
  }

  // Ends the stream for the receiver after what is already buffered.
  void finish() {
    if (finished_.exchange(true, std::memory_order_seq_cst)) return;
    ring();
  }

  // The receiving side's close: senders see Closed from now on, and what is
  // buffered is never received.
  void close() {
    closed_.store(true, std::memory_order_seq_cst);
    ring();
  }

  // Open while a receiver may still read and nobody ended the stream.
  bool is_open() const {
    return !closed_.load(std::memory_order_acquire) && !finished_.load(std::memory_order_acquire);
  }

  std::size_t capacity() const { return capacity_; }
  std::size_t free_slots() const {
    const std::size_t queued = tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire);
    return queued >= capacity_ ? 0 : capacity_ - queued;
  }

  // The receiver's side: the next value into `into`, whose old value takes
  // its place in the ring for a later send. False when empty or at the end.
  bool try_receive(T& into) {
    if (closed_.load(std::memory_order_relaxed)) {
      ended_ = true;
      return false;
    }
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) {
      // The end counts only once nothing sent before it is left.
      if (finished_.load(std::memory_order_acquire) && head == tail_.load(std::memory_order_acquire)) ended_ = true;
      return false;
    }
    using std::swap;
    swap(slots_[receive_slot_], into);
    receive_slot_ = receive_slot_ + 1 == capacity_ ? 0 : receive_slot_ + 1;
    head_.store(head + 1, std::memory_order_release);
    return true;
  }

  // A value when one is buffered; none when empty or at the end.
  std::optional<T> try_receive() {
    std::optional<T> out(std::in_place);
    if (!try_receive(*out)) out.reset();
    return out;
  }

  // True once the receiving side has seen the end (or the close) of the
  // stream; what was sent before the end has all been received by then.
  bool ended() const { return ended_ || closed_.load(std::memory_order_acquire); }

  // Waits for the next value on the caller's executor; none once the stream
  // has ended or the queue was closed.
  asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      std::optional<T> out = try_receive();
      if (out || ended()) co_return out;
      waiting_.store(true, std::memory_order_seq_cst);
      // Looked at again after the announcement, which a sender that missed
      // it is bound to see.
      if (tail_.load(std::memory_order_seq_cst) != head_.load(std::memory_order_relaxed) ||
          finished_.load(std::memory_order_seq_cst) || closed_.load(std::memory_order_seq_cst)) {
        // A sender that took the announcement first has rung, and its ring
        // will only wake a later wait early, which looks again.
        waiting_.store(false, std::memory_order_relaxed);
        continue;
      }
      auto [ec, rung] = co_await doorbell_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
      (void)ec;
      (void)rung;
    }
  }

 private:
  static std::size_t checked_capacity(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("a bounded queue needs a capacity of at least 1");
    return capacity;
  }

  void ring() {
    if (waiting_.load(std::memory_order_seq_cst) && waiting_.exchange(false, std::memory_order_acq_rel)) {
      doorbell_.try_send(asio::error_code{}, true);
    }
  }

  std::vector<T> slots_;
  const std::size_t capacity_;
  // Counts of values ever received and ever sent; their difference is what
  // the ring holds. Apart, so that two threads do not share a cache line.
  // Each side keeps its own slot index beside its count, as a division per
  // value would cost more than the rest of a send.
  alignas(64) std::atomic<std::size_t> head_{0};
  std::size_t receive_slot_ = 0;
  alignas(64) std::atomic<std::size_t> tail_{0};
  std::size_t send_slot_ = 0;
  alignas(64) std::atomic<bool> waiting_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> closed_{false};
  bool ended_ = false;  // receiver side only
  // One pending ring at most: a second one would wake nobody more. (A
  // signature of an error code alone does not compile in this Asio.)
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> doorbell_;
};

// The reading end of an SpscQueue. Dropping it closes the queue, so the
// sender sees Closed from then on.
template <typename T>
class SpscReceiver {
 public:
  using value_type = T;
  using queue_type = SpscQueue<T>;

  SpscReceiver() = default;
  explicit SpscReceiver(std::shared_ptr<SpscQueue<T>> queue) : queue_(std::move(queue)) {}
  SpscReceiver(SpscReceiver&&) noexcept = default;
  SpscReceiver& operator=(SpscReceiver&& other) noexcept {
    if (this != &other) {
      reset();
      queue_ = std::move(other.queue_);
    }
    return *this;
  }
  ~SpscReceiver() { reset(); }

  void reset() {
    if (queue_) queue_->close();
    queue_.reset();
  }
  explicit operator bool() const { return queue_ != nullptr; }
  SpscQueue<T>& queue() const { return *queue_; }
  const std::shared_ptr<SpscQueue<T>>& shared_queue() const { return queue_; }
  bool try_receive(T& into) { return queue_->try_receive(into); }
  std::optional<T> try_receive() { return queue_->try_receive(); }
  asio::awaitable<std::optional<T>> receive() { return queue_->receive(); }

 private:
  std::shared_ptr<SpscQueue<T>> queue_;
};

template <typename T>
std::pair<std::shared_ptr<SpscQueue<T>>, SpscReceiver<T>> make_spsc_queue(asio::any_io_executor executor,
                                                                          std::size_t capacity) {
  auto queue = std::make_shared<SpscQueue<T>>(std::move(executor), capacity);
  return {queue, SpscReceiver<T>(queue)};
}

}  // namespace quonet_std::driver
