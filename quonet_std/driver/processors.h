#pragma once
// Application hooks that run inside the node's critical section: once per
// timer tick and once per node event, each with the locked core. A slow hook
// is reported; a failing one is reported and detached while the node goes on.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "quonet_core/node/node_event.h"
#include "quonet_std/driver/node_types.h"

namespace quonet_std::driver {

using quonet_core::node::NodeEvent;
using quonet_core::node::NodeOutput;

inline constexpr std::chrono::microseconds CORE_PROCESSOR_BUDGET{5000};
inline constexpr std::string_view HOOK_ON_TICK = "on_tick";
inline constexpr std::string_view HOOK_ON_EVENT = "on_event";

// Hooks act on the core they are given: the caller already holds the core
// lock, so taking it again ends the hook with ReentrantLockError.
class CoreProcessor {
 public:
  virtual ~CoreProcessor() = default;
  virtual NodeOutput on_event(StdNodeCore& core, const NodeEvent& event) = 0;
  virtual NodeOutput on_tick(StdNodeCore& core, std::uint64_t now_ms) = 0;
};

using ProcessorSlot = std::unique_ptr<CoreProcessor>;

// The timer-tick hook, with the core already locked by the caller.
NodeOutput run_processor_tick(ProcessorSlot& slot, StdNodeCore& core, std::uint64_t now_ms);

// The event hook over one batch's events under one hold of the core lock.
// Returns the combined output, with CoreProcessorPanicked appended when a
// hook failed (and the processor then detached).
NodeOutput run_processor_events(ProcessorSlot& slot, SharedCore& core, std::span<const NodeEvent> first,
                                std::span<const NodeEvent> second);

void check_processor_budget(std::chrono::steady_clock::time_point start, std::string_view hook,
                            std::size_t event_count);
// The failure's text: what() of a standard exception, else a fixed text.
std::string processor_failure_text(const std::exception_ptr& failure);
void report_processor_panic(std::string_view hook, const std::exception_ptr& failure);

}  // namespace quonet_std::driver
