/*
 * Carries one batch of node output to everything that depends on it: frames go to the interfaces,
 * then events go to the completion mirror, the management, discovery and processor hooks, and last
 * to the application. Output produced by the hooks is dispatched by calling the same function
 * again. The caller gets back how long it may sleep before the next call is due. The airtime
 * budgets of the interfaces are copied into the core along the way, and budget locks are always
 * released before the core lock is taken.
 */
#include "quonet_std/driver/dispatch.h"

#include <algorithm>
#include <array>
#include <map>
#include <span>
#include <variant>

#include "quonet_core/log.h"
#include "quonet_std/driver/log_targets.h"

namespace quonet_std::driver {

namespace {

namespace ev = quonet_core::node::event;

std::string dispatch_link_hex(const LinkId& id) {
  std::string out;
  out.reserve(32);
  for (auto b : id.bytes) out += fmt::format("{:02x}", b);
  return out;
}

// For an entry that is ready now, ready_at is simply the current time and would differ on each
// call, so it is compared only for entries still waiting. Ready at 1000 and later ready at 1500
// count as equal; waiting until 1700 and until 1800 do not.
bool same_budget(const AppliedBudgets::Budget& a, const AppliedBudgets::Budget& b) {
  return a.id == b.id && (a.ready_now ? b.ready_now : !b.ready_now && a.ready_at == b.ready_at) &&
         a.frame_airtime == b.frame_airtime && a.duty_hold == b.duty_hold && a.allowances.a == b.allowances.a &&
         a.allowances.b == b.allowances.b;
}

}  // namespace

namespace {

using Budget = AppliedBudgets::Budget;

// The budget mutexes are taken before the core lock, never under it: the
// radio task takes a budget lock on its own.
void collect_budgets(const InterfaceEntries& entries, std::uint64_t now, std::vector<Budget>& budgets) {
  budgets.clear();
  budgets.reserve(entries.list.size());
  for (const InterfaceEntry& e : entries.list) {
    const std::uint64_t ready_at = e.airtime_allowance(500, now);
    Budget b{e.interface_id,  ready_at,
             std::nullopt,    e.stats != nullptr && e.stats->duty_hold.load(std::memory_order_acquire),
             ready_at == now, {e.config_value_a(), e.config_value_b()}};
    // An entry without an airtime budget keeps nullopt, and write_budgets then leaves the core's
    // frame airtime for it untouched.
    if (e.airtime) {
      auto budget = lock_or_recover(*e.airtime);
      b.frame_airtime = budget_frame_airtime(*budget, budget->reference_length);
    }
    budgets.push_back(b);
  }
}

void write_budgets(SharedCore& core, const std::vector<Budget>& budgets) {
  // One lock covers the whole list, so no other holder of the core sees it half written.
  auto guard = lock_or_recover(core);
  auto& transport = guard->transport;
  for (const Budget& b : budgets) {
    // An entry whose interface the core has already forgotten (it is being
    // taken out of the list): a budget would bring back its record, which
    // nothing forgets again, so that every closed connection would leave one.
    if (transport.find_interface(b.id) == nullptr) continue;
    transport.set_interface_budget(quonet_core::transport::BudgetTable::ReadyAt, b.id, b.ready_at);
    if (b.frame_airtime) {
      transport.set_interface_budget(quonet_core::transport::BudgetTable::FrameAirtime, b.id, *b.frame_airtime);
    }
    transport.set_interface_duty_hold(b.id, b.duty_hold);
    // A link over this interface raises its own allowances to these.
    transport.interface_record(b.id).delay_allowances = b.allowances;
  }
}

}  // namespace

// Reads the budgets of all interfaces and writes them into the core. With `applied` the write, and
// the core lock it needs, is skipped while nothing has changed since the last one; without it each
// call writes.
void update_interface_budgets(InterfaceEntries& entries, SharedCore& core, std::optional<std::uint64_t> now_ms,
                              AppliedBudgets* applied) {
  // The guard is a temporary that ends with this statement, so the core is unlocked again before
  // collect_budgets takes the budget locks.
  const std::uint64_t now = now_ms ? *now_ms : lock_or_recover(core)->transport.clock.now_ms();
  if (applied == nullptr) {
    std::vector<Budget> budgets;
    collect_budgets(entries, now, budgets);
    write_budgets(core, budgets);
    return;
  }
  collect_budgets(entries, now, applied->scratch_);
  // Entry by entry in the list's order: a list that changed is written anew.
  if (std::ranges::equal(applied->applied_, applied->scratch_, same_budget)) return;
  write_budgets(core, applied->scratch_);
  // What was just written becomes the list to compare with next time, and the old vector is reused
  // as scratch space.
  std::swap(applied->applied_, applied->scratch_);
}

namespace {

// The suffix of a line about the interface (pass_interface_line); always
// written without the lines to thin it by. One no longer listed came from a
// server: the node's own interfaces are all in the list.
std::optional<std::string> interface_line(KeyedThinnedLog* lines, InterfaceEntries& entries, InterfaceId id) {
  if (lines == nullptr) return std::string();
  const InterfaceEntry* entry = find_interface_entry(entries, id);
  return pass_interface_line(*lines, entry != nullptr ? std::string_view(entry->log_source) : "unknown");
}

}  // namespace

// Returns the delay until the next call is due, or nullopt when nothing is waiting. The hooks and
// the mirror must read batch.events before the hand-over near the end, which moves the events out.
std::optional<std::chrono::milliseconds> dispatch_node_output(NodeOutput batch, DispatchTargets& t) {
  namespace log = quonet_core::log;

  // Taken once, so retries, budgets and the wake time of this batch all use the same moment.
  const std::uint64_t now = t.now_ms ? *t.now_ms : lock_or_recover(t.core)->transport.clock.now_ms();
  // Frames left from earlier batches get their turn before this batch's own.
  drain_retry_queues(t.retries, t.entries, now);

  // A node with a few interfaces lists them without an allocation.
  using Interface = quonet_core::transport::Interface;
  std::array<Interface*, 8> few;
  std::vector<Interface*> many;
  const std::size_t count = t.entries.list.size();
  // Sized before the span is made, so the span stays valid. Eight entries still fit the array; the
  // ninth brings in the vector.
  if (count > few.size()) many.resize(count);
  const std::span<Interface*> live(count > few.size() ? many.data() : few.data(), count);
  for (std::size_t i = 0; i < count; ++i) live[i] = &t.entries.list[i];
  quonet_core::transport::EgressOutcome egress =
      quonet_core::transport::dispatch_actions(live, std::move(batch.actions), t.ifac);

  // Frames lost on a closed interface are summed per interface: three failures on interface 7
  // become a single FramesDropped{7, 3}. A full buffer is not counted as a loss.
  std::map<InterfaceId, std::uint64_t> closed_counts;
  for (const auto& failure : egress.failures) {
    if (failure.closed) {
      if (auto suffix = interface_line(t.lines ? &t.lines->closed : nullptr, t.entries, failure.interface)) {
        log::messagef(DISPATCH_LOG, log::Level::Warn, "Interface {} disconnected during dispatch{}", failure.interface,
                      *suffix);
      }
      ++closed_counts[failure.interface];
    } else {
      log::messagef(DISPATCH_LOG, log::Level::Trace, "Interface {} buffer full", failure.interface);
    }
  }
  std::vector<NodeEvent> dropped_events;
  dropped_events.reserve(closed_counts.size());
  for (const auto& [id, count] : closed_counts) {
    if (auto suffix = interface_line(t.lines ? &t.lines->destroyed : nullptr, t.entries, id)) {
      log::messagef(DISPATCH_LOG, log::Level::Warn,
                    "Interface {} destroyed {} in-flight frame(s) on dispatch — the sender MUST re-send on a fresh "
                    "link{}",
                    id, count, *suffix);
    }
    // Added whether or not the log line was thinned out, so the event does not depend on logging.
    dropped_events.emplace_back(ev::FramesDropped{id, count});
  }

  // The mirror comes before the application, and the dropped frames before the batch's own events;
  // the hand-over below keeps that second order.
  for (const NodeEvent& e : dropped_events) t.mirror.record_event(e);
  for (const NodeEvent& e : batch.events) t.mirror.record_event(e);

  for (auto& retry : egress.retries) {
    // Queued after the drain above, so these frames wait for a later drain instead of being tried
    // again at once.
    t.retries.push(retry.interface, RetryFrame{std::move(retry.frame), retry.via_peer});
  }
  t.retries.prune();

  update_interface_budgets(t.entries, t.core, now, t.budgets);

  // Answers are only collected here and sent after the hand-over, so the application gets the
  // request's batch before the events its answers cause.
  std::vector<NodeOutput> management_answers;
  if (t.remote_management != nullptr && *t.remote_management) {
    for (const NodeEvent& e : batch.events) {
      if (const auto* request = std::get_if<ev::RequestReceived>(&e)) {
        for (auto& answer : (*t.remote_management)(t.core, *request)) management_answers.push_back(std::move(answer));
      }
    }
  }
  if (t.discovery != nullptr && *t.discovery) {
    for (const NodeEvent& e : batch.events) {
      if (const auto* announce = std::get_if<ev::AnnounceReceived>(&e)) (*t.discovery)(t.core, *announce, t.ifac);
    }
  }

  NodeOutput processor_output;
  if (t.processor != nullptr && *t.processor) {
    processor_output = run_processor_events(*t.processor, t.core, dropped_events, batch.events);
  }

  bool backlog_waiting = false;
  if (t.delivery != nullptr) {
    // Older events waiting in the backlog go first to keep their order. When events are being
    // held, deliver_held_events does this flush instead.
    if (t.held == nullptr) flush_event_backlog(*t.delivery);
    auto hand_over = [&t](NodeEvent&& e) {
      if (t.held != nullptr) {
        t.held->push_back(std::move(e));
      } else {
        deliver_event(*t.delivery, std::move(e));
      }
    };
    for (NodeEvent& e : dropped_events) hand_over(std::move(e));
    for (NodeEvent& e : batch.events) {
      if (const auto* established = std::get_if<ev::LinkEstablished>(&e);
          established != nullptr && log::enabled(DISPATCH_LOG, log::Level::Debug)) {
        log::messagef(DISPATCH_LOG, log::Level::Debug, "Link established: {}", dispatch_link_hex(established->link_id));
      }
      hand_over(std::move(e));
    }
    backlog_waiting = !t.delivery->backlog.empty();
  }

  for (NodeOutput& answer : management_answers) dispatch_node_output(std::move(answer), t);

  std::optional<std::uint64_t> processor_wake = processor_output.next_wake_ms;
  if (!processor_output.actions.empty() || !processor_output.events.empty()) {
    // The processor's own output is dispatched without the three hooks, so its events are not fed
    // back to it and the recursion ends.
    DispatchTargets plain = t;
    plain.processor = nullptr;
    plain.discovery = nullptr;
    plain.remote_management = nullptr;
    dispatch_node_output(std::move(processor_output), plain);
  }

  std::optional<std::chrono::milliseconds> wake;
  // Turns the absolute time into a delay. At 5000 a wake at 5200 gives 200 ms, while one at 4900
  // gives 0 instead of wrapping around in unsigned arithmetic.
  if (processor_wake) wake = std::chrono::milliseconds(*processor_wake > now ? *processor_wake - now : 0);
  // A waiting backlog shortens the sleep but never lengthens it: an earlier processor wake stands.
  if (backlog_waiting && (!wake || *wake > BACKLOG_RETRY_DELAY)) wake = BACKLOG_RETRY_DELAY;
  return wake;
}

// Delivers the events a dispatch put aside in `held`, after any older backlog, and leaves `held`
// empty for reuse. Returns true while events still wait in the backlog, so the caller knows to try
// again.
bool deliver_held_events(EventDelivery& delivery, std::vector<NodeEvent>& held) {
  flush_event_backlog(delivery);
  for (NodeEvent& e : held) deliver_event(delivery, std::move(e));
  held.clear();
  return !delivery.backlog.empty();
}

}  // namespace quonet_std::driver
