/*
 * Runs the application's processor hooks against the node core and contains their failures. Both
 * runners time the hook, catch whatever it throws, report it, empty the slot and return a
 * CoreProcessorPanicked event. With the slot empty, later calls return an empty output at once.
 * The tick runner relies on its caller's core lock; the event runner takes that lock itself, so
 * its caller must not hold it.
 */
#include "quonet_std/driver/processors.h"

#include <span>

#include "quonet_core/log.h"

namespace quonet_std::driver {

namespace {

constexpr std::string_view PROCESSOR_LOG_TARGET = "quonet_std::driver::processor";

NodeOutput processor_panicked_output(std::string_view hook) {
  NodeOutput out;
  out.events.emplace_back(quonet_core::node::event::CoreProcessorPanicked{std::string(hook)});
  return out;
}

}  // namespace

void check_processor_budget(std::chrono::steady_clock::time_point start, std::string_view hook,
                            std::size_t event_count) {
  namespace log = quonet_core::log;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // A run of exactly 5000 µs passes. The cast below truncates, so a run slightly over can be
  // logged as 5000.
  if (elapsed <= CORE_PROCESSOR_BUDGET) return;
  const auto elapsed_us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  log::event(PROCESSOR_LOG_TARGET, log::Level::Warn, "CORE_PROCESSOR_OVER_BUDGET",
             {{"hook", std::string(hook)},
              {"elapsed_us", fmt::format("{}", elapsed_us)},
              {"budget_us", fmt::format("{}", CORE_PROCESSOR_BUDGET.count())},
              {"events", fmt::format("{}", event_count)}});
}

std::string processor_failure_text(const std::exception_ptr& failure) {
  try {
    // Rethrowing a null pointer is undefined, so null falls through to the fixed text, as does a
    // thrown value of another type.
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
  }
  return "<non-string panic payload>";
}

void report_processor_panic(std::string_view hook, const std::exception_ptr& failure) {
  namespace log = quonet_core::log;
  const std::string text = processor_failure_text(failure);
  log::event(PROCESSOR_LOG_TARGET, log::Level::Error, "CORE_PROCESSOR_PANICKED", {{"hook", std::string(hook)}});
  log::messagef(PROCESSOR_LOG_TARGET, log::Level::Error,
                "core processor {} panicked and has been detached; the node continues without it: {}", hook, text);
}

NodeOutput run_processor_tick(ProcessorSlot& slot, StdNodeCore& core, std::uint64_t now_ms) {
  if (!slot) return {};
  const auto start = std::chrono::steady_clock::now();
  NodeOutput out;
  std::exception_ptr failure;
  try {
    // A throw skips this assignment, so a failed tick yields only the panic event.
    out = slot->on_tick(core, now_ms);
  } catch (...) {
    failure = std::current_exception();
  }
  check_processor_budget(start, HOOK_ON_TICK, 0);
  if (!failure) return out;
  report_processor_panic(HOOK_ON_TICK, failure);
  slot.reset();
  return processor_panicked_output(HOOK_ON_TICK);
}

NodeOutput run_processor_events(ProcessorSlot& slot, SharedCore& core, std::span<const NodeEvent> first,
                                std::span<const NodeEvent> second) {
  NodeOutput combined;
  if (!slot || (first.empty() && second.empty())) return combined;
  std::exception_ptr failure;
  {
    auto guard = lock_or_recover(core);
    // Started once the lock is held, so waiting for it is not charged to the hook. The budget
    // covers the whole batch: ten events at 600 µs each make 6000 µs and one warning.
    const auto start = std::chrono::steady_clock::now();
    // The failure is caught while the guard is still held and not unwinding,
    // so the core mutex is not marked as poisoned by a hook's failure.
    auto offer = [&](std::span<const NodeEvent> events) {
      for (const NodeEvent& event : events) {
        try {
          quonet_core::node::append_node_output(combined, slot->on_event(*guard, event));
        } catch (...) {
          failure = std::current_exception();
          // Later events are not offered; the outputs of earlier ones stay in the combined output.
          return;
        }
      }
    };
    offer(first);
    if (!failure) offer(second);
    check_processor_budget(start, HOOK_ON_EVENT, first.size() + second.size());
  }
  if (failure) {
    report_processor_panic(HOOK_ON_EVENT, failure);
    // The guard has been released, so the processor's destructor runs outside this function's hold
    // of the core lock.
    slot.reset();
    combined.events.emplace_back(quonet_core::node::event::CoreProcessorPanicked{std::string(HOOK_ON_EVENT)});
  }
  return combined;
}

}  // namespace quonet_std::driver
