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

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "quonet_std/iface/queue_status.h"

namespace quonet_std::driver {

namespace bounded_queue_detail {

// Guards a queue's few words of state. Holders only move a value in or out,
// so a waiter spins briefly rather than sleeping in the kernel, as a mutex
// would, once per contended send or receive; it yields after a while in
// case the holder lost its core.
class QueueLock {
 public:
  void lock() noexcept {
    for (unsigned spins = 0; held_.exchange(true, std::memory_order_acquire);) {
      do {
        if (++spins < 128) {
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
        } else {
          std::this_thread::yield();
        }
      } while (held_.load(std::memory_order_relaxed));
    }
  }
  void unlock() noexcept { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

}  // namespace bounded_queue_detail

template <typename T>
class BoundedQueue {
 public:
  BoundedQueue(asio::any_io_executor executor, std::size_t capacity)
      : block_slots_(slots_per_block(checked_capacity(capacity))),
        capacity_(capacity),
        doorbell_(executor, 1),
        room_(executor, ROOM_RINGS),
        closed_watch_(std::move(executor), 0) {}
  // Values still buffered (a closed queue's) go with the queue.
  ~BoundedQueue() {
    free_chain(head_);
    free_chain(spare_);
  }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Full leaves `value` untouched, so the caller may keep it. The receiver
  // is woken only when it waits, that is when the queue was empty.
  TrySend try_send(T&& value) {
    std::size_t sent = 0;
    return try_send_some(std::span<T>(&value, 1), sent);
  }

  // The values in order, under one lock and with one wake of a waiting
  // receiver, for a producer that has several at once (the frames of one
  // read). Returns Sent when all went in; Full or Closed when one did not,
  // `sent` telling how many did before it. Those left are untouched.
  TrySend try_send_some(std::span<T> values, std::size_t& sent) {
    sent = 0;
    TrySend status = TrySend::Sent;
    bool wake = false;
    {
      std::lock_guard guard(lock_);
      if (!is_open()) return TrySend::Closed;
      for (; sent < values.size(); ++sent) {
        if (count_ == capacity_) {
          status = TrySend::Full;
          break;
        }
        push_locked(std::move(values[sent]));
      }
      if (sent > 0) wake = std::exchange(receiver_waiting_, false);
    }
    if (wake) ring(doorbell_);
    return status;
  }

  // Waits while the queue is full, for a producer that must not drop (a
  // stream whose reading pauses until the receiver catches up). Closed when
  // the receiving side went away first; the value is lost then.
  asio::awaitable<TrySend> send(T value) {
    if (!is_open()) co_return TrySend::Closed;
    for (;;) {
      std::optional<TrySend> done;
      bool wake = false;
      {
        std::lock_guard guard(lock_);
        if (!is_open()) {
          done = TrySend::Closed;
        } else if (count_ < capacity_) {
          push_locked(std::move(value));
          wake = std::exchange(receiver_waiting_, false);
          done = TrySend::Sent;
        } else {
          // The receive that frees a slot rings for this sender.
          ++senders_waiting_;
        }
      }
      if (wake) ring(doorbell_);
      if (done) co_return *done;
      // A cancelled or closed wait looks again and finds the queue closed.
      (void)co_await room_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }

  // Ends the stream for the receiver after what is already buffered. A full
  // queue is closed instead, dropping what it buffered, as a queue with no
  // room left for the end cannot end after it.
  void finish() {
    bool wake = false;
    {
      std::lock_guard guard(lock_);
      if (finished_.exchange(true, std::memory_order_acq_rel)) return;
      if (count_ == capacity_) {
        closed_.store(true, std::memory_order_release);
      } else {
        wake = std::exchange(receiver_waiting_, false);
      }
    }
    if (closed_.load(std::memory_order_acquire)) {
      close_bells();
    } else if (wake) {
      ring(doorbell_);
    }
  }

  // The receiving side's close: buffered values are never received.
  // Senders and a receiver waiting are woken and find the queue closed.
  void close() {
    {
      std::lock_guard guard(lock_);
      finished_.store(true, std::memory_order_release);
      closed_.store(true, std::memory_order_release);
    }
    close_bells();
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
  bool is_open() const {
    return !closed_.load(std::memory_order_acquire) && !finished_.load(std::memory_order_acquire);
  }

  std::size_t capacity() const { return capacity_; }
  std::size_t free_slots() const {
    const std::size_t queued = queued_.load(std::memory_order_acquire);
    return queued >= capacity_ ? 0 : capacity_ - queued;
  }

  // The most spent values a queue keeps (see recycle): a 64 KiB read or
  // write holds up to 131 framed 500-byte packets.
  static constexpr std::size_t RECYCLED_VALUES = 144;

  // Spent values the receiver hands back for senders to fill again: a frame
  // buffer allocated on one thread and freed on another takes the
  // allocator's lock on both, once per frame. The bin keeps at most
  // RECYCLED_VALUES, the packets of a whole 64 KiB stream write or read;
  // what does not fit is destroyed here as usual. The caller picks what is
  // worth keeping. Until a sender says it takes them back
  // (accept_recycled), nothing is kept.
  void recycle(T&& spent) {
    if (recycling_.load(std::memory_order_relaxed)) {
      std::lock_guard guard(bin_lock_);
      if (bin_.size() < RECYCLED_VALUES) {
        bin_.push_back(std::move(spent));
        binned_.store(bin_.size(), std::memory_order_relaxed);
        return;
      }
    }
    // Destroyed outside the lock.
    T dropped = std::move(spent);
  }

  // Said by a sender that fills spent values again; a queue whose senders
  // never take them keeps none.
  void accept_recycled() { recycling_.store(true, std::memory_order_relaxed); }

  // A spent value to fill, when the receiver handed one back.
  std::optional<T> take_recycled() {
    // An empty bin, the usual case for a task that hands nothing back, is
    // told without the lock; a stale answer only skips or wastes one look.
    if (binned_.load(std::memory_order_relaxed) == 0) return std::nullopt;
    std::lock_guard guard(bin_lock_);
    if (bin_.empty()) return std::nullopt;
    std::optional<T> out(std::move(bin_.back()));
    bin_.pop_back();
    binned_.store(bin_.size(), std::memory_order_relaxed);
    return out;
  }

  // recycle() for each of `spent`, under one lock; `spent` is left empty.
  void recycle_some(std::vector<T>& spent) {
    if (recycling_.load(std::memory_order_relaxed)) {
      std::lock_guard guard(bin_lock_);
      while (!spent.empty() && bin_.size() < RECYCLED_VALUES) {
        bin_.push_back(std::move(spent.back()));
        spent.pop_back();
      }
      binned_.store(bin_.size(), std::memory_order_relaxed);
    }
    spent.clear();
  }

  // Moves up to `most` spent values to the end of `out` under one lock, for
  // a sender about to fill several.
  void take_recycled_some(std::vector<T>& out, std::size_t most) {
    if (binned_.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard guard(bin_lock_);
    for (; most > 0 && !bin_.empty(); --most) {
      out.push_back(std::move(bin_.back()));
      bin_.pop_back();
    }
    binned_.store(bin_.size(), std::memory_order_relaxed);
  }

  // A value when one is buffered; none when empty or at the end.
  std::optional<T> try_receive() {
    std::optional<T> out;
    bool wake = false;
    {
      std::lock_guard guard(lock_);
      if (closed_.load(std::memory_order_relaxed)) return out;
      if (count_ == 0) {
        if (finished_.load(std::memory_order_relaxed)) ended_ = true;
        return out;
      }
      out.emplace(pop_locked(wake));
      queued_.fetch_sub(1, std::memory_order_acq_rel);
    }
    if (wake) ring(room_);
    return out;
  }

  // Moves up to `most` buffered values to the end of `out` under one lock,
  // for a receiver that handles several at once; returns how many. None at
  // the end, as try_receive.
  std::size_t try_receive_some(std::vector<T>& out, std::size_t most) {
    std::size_t taken = 0;
    std::size_t wakes = 0;
    {
      std::lock_guard guard(lock_);
      if (closed_.load(std::memory_order_relaxed)) return 0;
      if (count_ == 0 && finished_.load(std::memory_order_relaxed)) ended_ = true;
      for (; taken < most && count_ > 0; ++taken) {
        bool wake = false;
        out.push_back(pop_locked(wake));
        wakes += wake ? 1 : 0;
      }
      queued_.fetch_sub(taken, std::memory_order_acq_rel);
    }
    for (; wakes > 0; --wakes) ring(room_);
    return taken;
  }

  // True once the receiving side has seen the end (or the close) of the
  // stream; what was sent before the end has all been received by then.
  // A closed queue holds nothing receivable any more.
  bool ended() const { return ended_ || closed_.load(std::memory_order_acquire); }

  // Waits for the next value on the caller's executor; none once the stream
  // has ended or the queue was closed.
  //
  // Like any asynchronous operation it never completes inside the call: a
  // value or end found at once is handed over after a turn of the executor,
  // as one waited for is. The value counts as queued until then.
  asio::awaitable<std::optional<T>> receive() {
    for (bool waited = false;; waited = true) {
      if (ended_ && !waited) co_return std::nullopt;
      std::optional<T> out;
      bool wake = false;
      {
        std::lock_guard guard(lock_);
        if (closed_.load(std::memory_order_relaxed)) {
          ended_ = true;
        } else if (count_ > 0) {
          out.emplace(pop_locked(wake));
        } else if (finished_.load(std::memory_order_relaxed)) {
          ended_ = true;
        } else {
          // The next send rings; one rung for a wait given up earlier only
          // makes this wait look again.
          receiver_waiting_ = true;
        }
      }
      if (wake) ring(room_);
      if (out || ended_) {
        if (!waited) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        if (out) queued_.fetch_sub(1, std::memory_order_acq_rel);
        co_return out;
      }
      (void)co_await doorbell_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }

 private:
  using Bell = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
  // Rings for waiting senders may pile up while the woken ones have yet to
  // reach their wait; each stands for one of them.
  static constexpr std::size_t ROOM_RINGS = 1 << 16;
  // Values sit in a chain of blocks of about BLOCK_BYTES each (fewer slots
  // for a queue that holds fewer values). A queue keeps its last block and
  // SPARE_BLOCKS emptied ones for the next burst and frees the rest as they
  // empty: a steady stream allocates nothing, and a burst is given back.
  static constexpr std::size_t BLOCK_BYTES = 4096;
  static constexpr std::size_t SPARE_BLOCKS = 2;
  static constexpr std::size_t QUEUE_LINE = 64;

  struct Block {
    explicit Block(std::size_t slots) : values(std::make_unique<std::optional<T>[]>(slots)) {}
    std::unique_ptr<std::optional<T>[]> values;
    Block* next = nullptr;
  };

  static std::uint32_t slots_per_block(std::size_t capacity) {
    return static_cast<std::uint32_t>(
        std::min(capacity, std::max<std::size_t>(1, BLOCK_BYTES / sizeof(std::optional<T>))));
  }

  static std::size_t checked_capacity(std::size_t capacity) {
    // A queue that can hold nothing could never take a try-send.
    if (capacity == 0) throw std::invalid_argument("a bounded queue needs a capacity of at least 1");
    return capacity;
  }

  static void ring(Bell& bell) { bell.try_send(asio::error_code{}, true); }

  void close_bells() {
    doorbell_.cancel();
    doorbell_.close();
    room_.cancel();
    room_.close();
  }

  // Kept out of line: inlined into a sender whose value g++ 12 can see
  // whole (an expected built from an error, say), -O3 reports the move of
  // the alternative not held as a read of uninitialised bytes.
  [[gnu::noinline]] void push_locked(T&& value) {
    if (tail_ == nullptr) {
      head_ = tail_ = take_block();
      head_index_ = tail_index_ = 0;
    } else if (tail_index_ == block_slots_) {
      Block* const block = take_block();
      tail_->next = block;
      tail_ = block;
      tail_index_ = 0;
    }
    tail_->values[tail_index_++].emplace(std::move(value));
    ++count_;
    queued_.fetch_add(1, std::memory_order_acq_rel);
  }

  // `wake` is set when a sender waits for the slot this frees. The caller
  // takes the value off queued_ once the receiver has it.
  T pop_locked(bool& wake) {
    std::optional<T>& slot = head_->values[head_index_++];
    T out = std::move(*slot);
    slot.reset();
    --count_;
    if (count_ == 0) {
      // The one block left starts over.
      head_index_ = tail_index_ = 0;
    } else if (head_index_ == block_slots_) {
      Block* const done = head_;
      head_ = done->next;
      head_index_ = 0;
      give_back(done);
    }
    if (senders_waiting_ > 0) {
      --senders_waiting_;
      wake = true;
    }
    return out;
  }

  Block* take_block() {
    if (spare_ == nullptr) return new Block(block_slots_);
    Block* const block = spare_;
    spare_ = block->next;
    block->next = nullptr;
    --spare_count_;
    return block;
  }

  void give_back(Block* block) {
    if (spare_count_ == SPARE_BLOCKS) {
      delete block;
      return;
    }
    block->next = spare_;
    spare_ = block;
    ++spare_count_;
  }

  static void free_chain(Block* block) {
    while (block != nullptr) delete std::exchange(block, block->next);
  }

  // What a send or a receive touches, in one cache line: the sender's and
  // the receiver's cores pass it between them once per operation, where
  // two lines would pass twice.
  alignas(QUEUE_LINE) bounded_queue_detail::QueueLock lock_;
  bool receiver_waiting_ = false;  // guarded
  std::atomic<bool> finished_{false};
  std::atomic<bool> closed_{false};
  const std::uint32_t block_slots_;
  const std::size_t capacity_;
  // Guarded: the chain from the oldest value's block to the newest's.
  Block* head_ = nullptr;
  Block* tail_ = nullptr;
  std::uint32_t head_index_ = 0;
  std::uint32_t tail_index_ = 0;
  std::size_t count_ = 0;
  // Values sent and not yet with the receiver: those buffered and one a
  // receive() is handing over. Read without the lock.
  std::atomic<std::size_t> queued_{0};
  std::size_t senders_waiting_ = 0;  // guarded
  // Guarded, touched only when a block fills or empties: the emptied blocks
  // kept.
  alignas(QUEUE_LINE) Block* spare_ = nullptr;
  std::size_t spare_count_ = 0;
  bool ended_ = false;  // receiver side only
  // Spent values handed back, under a lock of their own: the sender fills
  // them while the receiver takes values out.
  alignas(QUEUE_LINE) bounded_queue_detail::QueueLock bin_lock_;
  std::vector<T> bin_;
  // bin_.size(), for a look without the lock.
  std::atomic<std::size_t> binned_{0};
  std::atomic<bool> recycling_{false};
  // The receiver's wait: rung by the send that ends an empty spell, by the
  // end and by the close.
  Bell doorbell_;
  // Senders' waits for room.
  Bell room_;
  Bell closed_watch_;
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
