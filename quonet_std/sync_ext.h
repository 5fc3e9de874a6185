#pragma once
// Lock discipline of the runtime's long-lived shared state.
//
// Every such mutex is a TrackedMutex and is taken only through
// lock_or_recover. Beside the plain lock it gives three guarantees:
// - a thread that locks a mutex it already holds is stopped with
//   ReentrantLockError (after a REENTRANT_LOCK record) instead of hanging;
// - a mutex whose holder unwound from an exception stays usable: the next
//   holder gets the value as it was left, and the process warns once;
// - the per-thread bookkeeping is a fixed array of 32 addresses, so holding
//   more locks than that only turns the tracking off for the excess.
//
// Guards are held for one synchronous step and never across a suspension
// point of a coroutine: the tracking is per operating-system thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace quonet_std {

inline constexpr std::size_t HELD_LOCK_SLOTS = 32;

// Raised when a thread locks a mutex it already holds. The message names the
// mutex, the number of locks held and the usual cause, and ends with a
// backtrace of the thread.
class ReentrantLockError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The mutex without its value: what tracking, poisoning and the watchdog see.
class TrackedMutexBase {
 public:
  TrackedMutexBase() = default;
  TrackedMutexBase(const TrackedMutexBase&) = delete;
  TrackedMutexBase& operator=(const TrackedMutexBase&) = delete;

  // Set when a holder unwound while holding it; never cleared.
  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

 private:
  friend class TrackedLock;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

namespace sync_detail {

// The set of mutexes this thread holds: unordered, removal moves the last
// entry into the freed slot. Constant-initialised, so reaching it costs no
// call on the lock's fast path.
struct HeldLockStack {
  std::uintptr_t entries[HELD_LOCK_SLOTS];
  std::size_t depth;
  bool overflow_reported;
};
inline thread_local HeldLockStack held_locks{};

// The rare paths, out of line.
[[noreturn]] void reentrant_lock_failure(std::uintptr_t address);
void report_overflow();
void report_poison();

inline bool held_lock_find(std::uintptr_t address) noexcept {
  const HeldLockStack& s = held_locks;
  for (std::size_t i = 0; i < s.depth; ++i) {
    if (s.entries[i] == address) return true;
  }
  return false;
}

inline void held_lock_forget(std::uintptr_t address) noexcept {
  HeldLockStack& s = held_locks;
  for (std::size_t i = s.depth; i-- > 0;) {
    if (s.entries[i] == address) {
      --s.depth;
      s.entries[i] = s.entries[s.depth];
      s.entries[s.depth] = 0;
      return;
    }
  }
}

}  // namespace sync_detail

// One acquisition of a TrackedMutexBase; releases it exactly once.
class TrackedLock {
 public:
  explicit TrackedLock(TrackedMutexBase& mutex) : mutex_(&mutex) {
    const auto address = reinterpret_cast<std::uintptr_t>(&mutex);
    sync_detail::HeldLockStack& s = sync_detail::held_locks;
    if (sync_detail::held_lock_find(address)) sync_detail::reentrant_lock_failure(address);
    if (s.depth < HELD_LOCK_SLOTS) {
      s.entries[s.depth++] = address;
      tracked_ = true;
    } else if (!s.overflow_reported) {
      sync_detail::report_overflow();
    }
    try {
      mutex.mutex_.lock();
    } catch (...) {
      if (tracked_) sync_detail::held_lock_forget(address);
      throw;
    }
    unwinding_at_acquire_ = std::uncaught_exceptions();
    if (mutex.poisoned_.load(std::memory_order_relaxed)) sync_detail::report_poison();
  }

  ~TrackedLock() {
    if (mutex_ == nullptr) return;
    if (tracked_) sync_detail::held_lock_forget(reinterpret_cast<std::uintptr_t>(mutex_));
    // A holder that was already unwinding when it took the lock saw nothing
    // new go wrong under it; only a failure that began while held poisons.
    if (std::uncaught_exceptions() > unwinding_at_acquire_) mutex_->poisoned_.store(true, std::memory_order_release);
    mutex_->mutex_.unlock();
  }

  TrackedLock(TrackedLock&& other) noexcept
      : mutex_(std::exchange(other.mutex_, nullptr)),
        tracked_(other.tracked_),
        unwinding_at_acquire_(other.unwinding_at_acquire_) {}
  TrackedLock(const TrackedLock&) = delete;
  TrackedLock& operator=(const TrackedLock&) = delete;
  TrackedLock& operator=(TrackedLock&&) = delete;

  // Whether this acquisition is recorded in the thread's held-lock set.
  bool tracked() const noexcept { return tracked_; }
  // Whether the mutex had been poisoned by the time it was handed over.
  bool poisoned() const noexcept { return mutex_ != nullptr && mutex_->poisoned(); }

 private:
  TrackedMutexBase* mutex_;
  bool tracked_ = false;
  int unwinding_at_acquire_ = 0;
};

template <typename T>
class TrackedMutex;

template <typename T>
class TrackedGuard {
 public:
  T& operator*() const noexcept { return *value_; }
  T* operator->() const noexcept { return value_; }
  T& get() const noexcept { return *value_; }
  bool tracked() const noexcept { return lock_.tracked(); }
  bool poisoned() const noexcept { return lock_.poisoned(); }

 private:
  friend class TrackedMutex<T>;
  TrackedGuard(TrackedMutexBase& mutex, T& value) : lock_(mutex), value_(&value) {}
  TrackedLock lock_;
  T* value_;
};

// A non-recursive mutex around a value; the value is reached only through a
// guard from lock_or_recover.
template <typename T>
class TrackedMutex : public TrackedMutexBase {
 public:
  template <typename... Args>
  explicit TrackedMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

  TrackedGuard<T> lock() { return TrackedGuard<T>(*this, value_); }

 private:
  T value_;
};

template <typename T>
[[nodiscard]] TrackedGuard<T> lock_or_recover(TrackedMutex<T>& mutex) {
  return mutex.lock();
}

// Takes a mutex without reaching its value (the core-stall watchdog).
[[nodiscard]] inline TrackedLock lock_or_recover(TrackedMutexBase& mutex) { return TrackedLock(mutex); }

// The calling thread's held-lock set, for diagnostics and tests.
std::size_t held_lock_depth() noexcept;
bool held_lock_contains(const void* mutex) noexcept;

// The calling thread's backtrace, one frame a line.
std::string thread_backtrace();

}  // namespace quonet_std
