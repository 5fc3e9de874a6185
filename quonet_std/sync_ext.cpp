#include "quonet_std/sync_ext.h"

#include <execinfo.h>

#include <array>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "quonet_core/log.h"

namespace quonet_std {

namespace {

constexpr std::string_view SYNC_TARGET = "quonet_std::sync_ext";

// The set of mutexes this thread holds: unordered, removal moves the last
// entry into the freed slot.
struct HeldLockStack {
  std::array<std::uintptr_t, HELD_LOCK_SLOTS> entries{};
  std::size_t depth = 0;
  bool overflow_reported = false;
};

thread_local HeldLockStack held_locks;

// One warning per process, whichever mutex is found poisoned first.
std::atomic<bool> poison_warned{false};

bool held_lock_find(std::uintptr_t address) noexcept {
  for (std::size_t i = 0; i < held_locks.depth; ++i) {
    if (held_locks.entries[i] == address) return true;
  }
  return false;
}

void held_lock_forget(std::uintptr_t address) noexcept {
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

[[noreturn]] void reentrant_lock_failure(std::uintptr_t address) {
  const std::size_t depth = held_locks.depth;
  const std::string where = fmt::format("{:#x}", address);
  quonet_core::log::event(SYNC_TARGET, quonet_core::log::Level::Error, "REENTRANT_LOCK",
                          {{"mutex", where}, {"held_depth", std::to_string(depth)}});
  throw ReentrantLockError(fmt::format(
      "re-entrant lock: this thread already holds the mutex at {} and is locking it again, which can never "
      "succeed: the mutex is not re-entrant, so the thread would wait for itself for ever. "
      "This thread holds {} lock(s). "
      "The usual cause is a CoreProcessor hook calling back into the node it runs inside: every synchronous "
      "VarimeshNode accessor locks the core again, so a hook must use the StdNodeCore reference it receives "
      "instead.\n{}",
      where, depth, thread_backtrace()));
}

}  // namespace

TrackedLock::TrackedLock(TrackedMutexBase& mutex) : mutex_(&mutex) {
  const auto address = reinterpret_cast<std::uintptr_t>(&mutex);
  HeldLockStack& s = held_locks;
  if (held_lock_find(address)) reentrant_lock_failure(address);
  if (s.depth < HELD_LOCK_SLOTS) {
    s.entries[s.depth++] = address;
    tracked_ = true;
  } else if (!s.overflow_reported) {
    s.overflow_reported = true;
    quonet_core::log::event(SYNC_TARGET, quonet_core::log::Level::Error, "LOCK_DEPTH_OVERFLOW",
                            {{"max_depth", std::to_string(HELD_LOCK_SLOTS)}, {"tripwire", "inactive"}});
  }
  try {
    mutex.mutex_.lock();
  } catch (...) {
    if (tracked_) held_lock_forget(address);
    throw;
  }
  unwinding_at_acquire_ = std::uncaught_exceptions();
  if (mutex.poisoned() && !poison_warned.exchange(true, std::memory_order_acq_rel)) {
    quonet_core::log::message(
        SYNC_TARGET, quonet_core::log::Level::Warn,
        "a task panicked while holding a lock; the daemon is recovering and continuing in a degraded state "
        "(node state may be mid-mutation). Further poison recoveries this process are silent.");
  }
}

TrackedLock::~TrackedLock() {
  if (mutex_ == nullptr) return;
  if (tracked_) held_lock_forget(reinterpret_cast<std::uintptr_t>(mutex_));
  // A holder that was already unwinding when it took the lock saw nothing
  // new go wrong under it; only a failure that began while held poisons.
  if (std::uncaught_exceptions() > unwinding_at_acquire_) mutex_->poisoned_.store(true, std::memory_order_release);
  mutex_->mutex_.unlock();
}

std::size_t held_lock_depth() noexcept { return held_locks.depth; }

bool held_lock_contains(const void* mutex) noexcept {
  return held_lock_find(reinterpret_cast<std::uintptr_t>(mutex));
}

std::string thread_backtrace() {
  std::array<void*, 64> frames{};
  const int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  std::string out = "stack backtrace:\n";
  char** symbols = ::backtrace_symbols(frames.data(), n);
  for (int i = 0; i < n; ++i) {
    if (symbols != nullptr) {
      out += fmt::format("{:>4}: {}\n", i, symbols[i]);
    } else {
      out += fmt::format("{:>4}: {}\n", i, frames[static_cast<std::size_t>(i)]);
    }
  }
  std::free(symbols);
  return out;
}

}  // namespace quonet_std
