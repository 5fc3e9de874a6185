/*
 * Holds the slow paths of the lock tracking, which the inline lock code calls only when something
 * is out of order, plus the diagnostic queries. Re-entry is logged and thrown, while overflow and
 * poisoning are only logged and the lock goes on. The held-lock set is per thread, whereas the
 * poison warning flag is shared by the process.
 */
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

// One warning per process, whichever mutex is found poisoned first.
std::atomic<bool> poison_warned{false};

}  // namespace

namespace sync_detail {

void reentrant_lock_failure(std::uintptr_t address) {
  // Counts the locks held before this attempt, as the failing one is not yet recorded.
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

void report_overflow() {
  // Set before logging, so a tracked lock taken at full depth while the record is written cannot
  // report again.
  held_locks.overflow_reported = true;
  quonet_core::log::event(SYNC_TARGET, quonet_core::log::Level::Error, "LOCK_DEPTH_OVERFLOW",
                          {{"max_depth", std::to_string(HELD_LOCK_SLOTS)}, {"tripwire", "inactive"}});
}

void report_poison() {
  // The exchange lets exactly one thread through, even when several find poison at once.
  if (poison_warned.exchange(true, std::memory_order_acq_rel)) return;
  quonet_core::log::message(
      SYNC_TARGET, quonet_core::log::Level::Warn,
      "a task panicked while holding a lock; the daemon is recovering and continuing in a degraded state "
      "(node state may be mid-mutation). Further poison recoveries this process are silent.");
}

}  // namespace sync_detail

std::size_t held_lock_depth() noexcept { return sync_detail::held_locks.depth; }

bool held_lock_contains(const void* mutex) noexcept {
  return sync_detail::held_lock_find(reinterpret_cast<std::uintptr_t>(mutex));
}

std::string thread_backtrace() {
  std::array<void*, 64> frames{};
  const int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  std::string out = "stack backtrace:\n";
  // Null when its allocation fails; raw frame addresses are printed then.
  char** symbols = ::backtrace_symbols(frames.data(), n);
  for (int i = 0; i < n; ++i) {
    if (symbols != nullptr) {
      out += fmt::format("{:>4}: {}\n", i, symbols[i]);
    } else {
      out += fmt::format("{:>4}: {}\n", i, frames[static_cast<std::size_t>(i)]);
    }
  }
  // The strings share one allocation with the array, so a single free releases both, and null is
  // allowed.
  std::free(symbols);
  return out;
}

}  // namespace quonet_std
