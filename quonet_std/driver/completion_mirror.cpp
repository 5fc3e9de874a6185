/*
 * Matches node events to the callers waiting for them. Each wait function makes a reply queue and
 * registers it as a waiter under a key; record_event later takes the matching waiters out of the
 * shared state, notes the outcome and answers them. Waiters are taken under the state lock but
 * answered after it is released, and since a waiter leaves the map before its answer, it is
 * answered at most once. close() fails whatever is still waiting and makes later registrations
 * fail at once, until reopen() lifts that.
 */
#include "quonet_std/driver/completion_mirror.h"

#include <algorithm>

#include "quonet_core/log.h"
#include "quonet_std/iface/bounded_queue.h"
#include "quonet_std/driver/completion_wait.h"

namespace quonet_std::driver {

namespace {

constexpr std::string_view MIRROR_LOG_TARGET = "quonet_std::driver::completion";

using LinkQueue = std::shared_ptr<BoundedQueue<LinkReply>>;
using ResourceQueue = std::shared_ptr<BoundedQueue<ResourceReply>>;
using ResponseQueue = std::shared_ptr<BoundedQueue<ResponseReply>>;

// A waiter of another kind than the answer is released: its caller sees
// the end of its reply stream rather than a value of the wrong kind.
template <typename Queue>
void mirror_release(const Queue& queue) {
  // Finishing without sending a value is what lets the caller tell a release from an answer.
  if (queue) queue->finish();
}

// Answers a waiter of the queue kind `Wanted`; a waiter of another kind is
// released instead.
template <typename Wanted, typename Reply>
void answer_waiter(CompletionWaiter& w, const Reply& reply) {
  std::visit(
      [&](auto& q) {
        // q is a reference to the shared pointer, so its type is decayed before it can equal the
        // queue alias.
        if constexpr (std::is_same_v<std::decay_t<decltype(q)>, Wanted>) {
          // One reply may serve several waiters, so each queue is given its own copy and the
          // original stays intact for the next.
          Reply copy = reply;
          q->try_send(std::move(copy));
        } else {
          mirror_release(q);
        }
      },
      w.reply);
}

void answer_link(CompletionWaiter& w, const LinkReply& reply) { answer_waiter<LinkQueue>(w, reply); }
void answer_resource(CompletionWaiter& w, const ResourceReply& reply) { answer_waiter<ResourceQueue>(w, reply); }
void answer_response(CompletionWaiter& w, const ResponseReply& reply) { answer_waiter<ResponseQueue>(w, reply); }

// A failure reaches every kind of waiter.
void answer_failure(CompletionWaiter& w, CompletionFailure failure) {
  // std::unexpected converts to whichever expected type the queue carries, so one lambda serves
  // all three kinds of reply.
  std::visit([&](auto& q) { q->try_send(std::unexpected(failure)); }, w.reply);
}

// CompletionRecord keeps ids of 16 bytes, so a 32-byte resource hash is stored as two: bytes 0 to
// 15 here and 16 to 31 in second_half. Joined in that order they give the hash back.
Hash16 first_half(const Hash32& h) {
  Hash16 out{};
  std::copy_n(h.begin(), 16, out.begin());
  return out;
}
Hash16 second_half(const Hash32& h) {
  Hash16 out{};
  std::copy_n(h.begin() + 16, 16, out.begin());
  return out;
}

std::string hex16(const Hash16& h) {
  std::string out;
  out.reserve(32);
  for (auto b : h) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

// Removes the key together with its whole list, so a repeated event for the same key finds nobody
// to answer. The list is moved out before the erase, which would destroy it. An unknown key gives
// an empty result. Like the other State methods, it expects the caller to hold the lock.
std::vector<CompletionWaiter> CompletionMirror::State::take(const CompletionKey& key) {
  auto it = waiters.find(key);
  if (it == waiters.end()) return {};
  std::vector<CompletionWaiter> out = std::move(it->second);
  waiters.erase(it);
  return out;
}

// Collects the waiters of one link whatever key they wait under, or only those under a resource
// key. This walks the whole map, as the keys are not ordered by link.
std::vector<CompletionWaiter> CompletionMirror::State::take_pending_link_waiters(const LinkId& link_id,
                                                                                 bool resources_only) {
  std::vector<CompletionWaiter> out;
  for (auto it = waiters.begin(); it != waiters.end();) {
    const bool key_matches = !resources_only || std::holds_alternative<ResourceKey>(it->first);
    auto& list = it->second;
    if (key_matches) {
      for (std::size_t i = 0; i < list.size();) {
        if (list[i].link_id == link_id) {
          out.push_back(std::move(list[i]));
          // The last element fills the gap, and i stays put because that element has not been
          // checked yet. With links [L1, L2, L1] and L1 wanted, the first is taken, the third
          // moves to index 0 and is taken next, and L2 remains. The test avoids moving the last
          // element onto itself. Waiters left behind may change order.
          if (i + 1 != list.size()) list[i] = std::move(list.back());
          list.pop_back();
        } else {
          ++i;
        }
      }
    }
    // No key is left with an empty list; erase returns the next iterator, so the walk goes on.
    it = list.empty() ? waiters.erase(it) : std::next(it);
  }
  return out;
}

// Keeps the newest RECENT_OUTCOME_CAP records: once 256 are held, the oldest makes room first.
void CompletionMirror::State::append(CompletionRecord record) {
  if (recent.size() >= RECENT_OUTCOME_CAP) recent.pop_front();
  recent.push_back(std::move(record));
}

// Counts one finished resource against those noted by count_reply_resource. With a count of 3 the
// first two calls leave 2 and then 1 and return false; the third erases the entry and returns
// true. A link without an entry is settled from the start, and a stored count is never 0.
bool CompletionMirror::State::settle_resource_count(const LinkId& link_id) {
  auto it = resource_counts.find(link_id);
  if (it == resource_counts.end()) return true;
  if (it->second >= 2) {
    --it->second;
    return false;
  }
  resource_counts.erase(it);
  return true;
}

std::uint8_t resource_error_code(const quonet_core::ResourceError& error) {
  using Kind = quonet_core::ResourceError::Kind;
  if (error.kind == Kind::SourceFailed) return error.source == quonet_core::SourceError::Unavailable ? 0 : 1;
  // The code follows the enum's numeric value, so a kind of value 3 is reported as 5. Reordering
  // the kinds would change the codes that callers see.
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(error.kind) + 2);
}

CompletionMirror::CompletionMirror() = default;

// Copies the event to the tap subscribers first, then handles it by type; a type with no branch
// below goes no further than the tap. The order inside each branch matters: state changes and the
// taking of waiters share one lock, so a registration on another thread falls wholly before or
// after them.
void CompletionMirror::record_event(const NodeEvent& event) {
  namespace ev = quonet_core::node::event;
  namespace log = quonet_core::log;

  // The flag spares the lock for each event while nobody subscribes. The guard ends with this
  // block, because the branches below lock the state again.
  if (tap_enabled_.load(std::memory_order_acquire)) {
    auto state = lock_or_recover(state_);
    std::erase_if(state->tap, [](const auto& q) { return !q->is_open(); });
    for (auto& q : state->tap) {
      NodeEvent copy = event;
      // The result is not looked at, so the dispatcher never waits for a slow subscriber and an
      // event its queue refuses is not offered again.
      q->try_send(std::move(copy));
    }
    // Cleared while the lock is held, so it cannot overwrite the flag set by a subscriber being
    // added at the same moment.
    if (state->tap.empty()) tap_enabled_.store(false, std::memory_order_release);
  }

  if (const auto* e = std::get_if<ev::LinkEstablished>(&event)) {
    std::vector<CompletionWaiter> taken;
    std::optional<LinkId> evicted;
    {
      auto state = lock_or_recover(state_);
      taken = state->take(LinkEstablishedKey{e->link_id});
      // live_ring holds the links of live_links in order of arrival. The insert result keeps a
      // repeated establishment from entering the ring twice.
      if (state->live_links.insert(e->link_id).second) {
        state->live_ring.push_back(e->link_id);
        // The 1025th link pushes out the oldest one, which cannot be the link just added.
        if (state->live_links.size() > LIVE_LINK_CAP) {
          evicted = state->live_ring.front();
          state->live_ring.pop_front();
          state->live_links.erase(*evicted);
        }
      }
    }
    // The id was copied out, so the log line is written without holding the lock.
    if (evicted) {
      log::messagef(MIRROR_LOG_TARGET, log::Level::Warn,
                    "completion mirror evicted live link {} at cap {} — an await_link_established for it now "
                    "resolves only at LinkClosed or node stop",
                    hex16(evicted->bytes), LIVE_LINK_CAP);
    }
    for (auto& w : taken) answer_link(w, LinkReply{});
    return;
  }

  if (const auto* e = std::get_if<ev::LinkClosed>(&event)) {
    const auto reason = static_cast<std::uint8_t>(e->reason);
    std::vector<CompletionWaiter> taken;
    {
      auto state = lock_or_recover(state_);
      // The link may be missing here, either never established or evicted earlier; the linear
      // search of the ring is then skipped.
      if (state->live_links.erase(e->link_id) > 0) {
        std::erase(state->live_ring, e->link_id);
      }
      state->append(CompletionRecord{OutcomeCategory::Link, e->link_id.bytes, {}, Outcome::LinkClosed, reason, {}});
      state->resource_counts.erase(e->link_id);
      // A closed link ends every kind of wait on it, including requests and resources still under
      // way.
      taken = state->take_pending_link_waiters(e->link_id, false);
    }
    for (auto& w : taken) answer_failure(w, {CompletionCause::LinkClosed, reason});
    return;
  }

  if (const auto* e = std::get_if<ev::ResourceCompleted>(&event)) {
    // Incoming resources have no waiter here, and of a segmented one only the last segment counts:
    // with 3 segments, 1 and 2 return here and 3 goes on.
    if (!e->outgoing || e->segment_index != e->total_segments) return;
    const ResourceDelivered delivered{e->link_id, e->segment_index, e->total_segments};
    std::vector<CompletionWaiter> taken;
    {
      auto state = lock_or_recover(state_);
      const bool settled = state->settle_resource_count(e->link_id);
      // Waiters for this exact hash are answered in any case. Once the link is settled, the
      // resource waiters left on it are taken too, whatever their hash, and receive this event's
      // result.
      taken = state->take(ResourceKey{e->resource_hash});
      if (settled) {
        auto rest = state->take_pending_link_waiters(e->link_id, true);
        std::move(rest.begin(), rest.end(), std::back_inserter(taken));
      }
      state->append(CompletionRecord{OutcomeCategory::Resource, first_half(e->resource_hash),
                                     second_half(e->resource_hash), Outcome::ResourceCompleted, 0, delivered});
    }
    for (auto& w : taken) answer_resource(w, delivered);
    return;
  }

  if (const auto* e = std::get_if<ev::ResourceFailed>(&event)) {
    if (!e->outgoing) return;
    const std::uint8_t code = resource_error_code(e->error);
    std::vector<CompletionWaiter> taken;
    {
      auto state = lock_or_recover(state_);
      // A failure uses up one counted resource just as a completion does, so the count still
      // reaches its end when some of them fail.
      const bool settled = state->settle_resource_count(e->link_id);
      taken = state->take(ResourceKey{e->resource_hash});
      if (settled) {
        auto rest = state->take_pending_link_waiters(e->link_id, true);
        std::move(rest.begin(), rest.end(), std::back_inserter(taken));
      }
      state->append(CompletionRecord{OutcomeCategory::Resource, first_half(e->resource_hash),
                                     second_half(e->resource_hash), Outcome::ResourceFailed, code, {}});
    }
    for (auto& w : taken) answer_failure(w, {CompletionCause::ResourceFailed, code});
    return;
  }

  if (const auto* e = std::get_if<ev::ResponseReceived>(&event)) {
    std::vector<CompletionWaiter> taken;
    {
      auto state = lock_or_recover(state_);
      taken = state->take(RequestKey{e->request_id});
      // The record notes only that the response came; its data goes to the waiters alone.
      state->append(CompletionRecord{OutcomeCategory::Request, e->request_id, {}, Outcome::ResponseReceived, 0, {}});
    }
    for (auto& w : taken) answer_response(w, ResponseReply{e->data});
    return;
  }

  if (const auto* e = std::get_if<ev::RequestTimedOut>(&event)) {
    std::vector<CompletionWaiter> taken;
    {
      auto state = lock_or_recover(state_);
      taken = state->take(RequestKey{e->request_id});
      state->append(CompletionRecord{OutcomeCategory::Request, e->request_id, {}, Outcome::RequestTimedOut, 0, {}});
    }
    for (auto& w : taken) answer_failure(w, {CompletionCause::RequestTimedOut, 0});
  }
}

// Several callers may wait under one key; each is kept and gets its own answer.
void CompletionMirror::register_waiter(const CompletionKey& key, CompletionWaiter waiter) {
  {
    auto state = lock_or_recover(state_);
    if (!state->closed) {
      state->waiters[key].push_back(std::move(waiter));
      return;
    }
  }
  // Nothing would ever answer it after the node's end.
  answer_failure(waiter, {CompletionCause::NodeStopped, 0});
}

void CompletionMirror::register_link_waiter(CompletionWaiter waiter) {
  bool live = false;
  bool closed = false;
  {
    auto state = lock_or_recover(state_);
    live = state->live_links.contains(waiter.link_id);
    closed = state->closed;
    if (!live && !closed) {
      state->waiters[LinkEstablishedKey{waiter.link_id}].push_back(std::move(waiter));
      return;
    }
  }
  // Reached only when nothing was queued, so the waiter has not been moved from and can be
  // answered here, outside the lock.
  if (live) {
    answer_link(waiter, LinkReply{});
  } else {
    answer_failure(waiter, {CompletionCause::NodeStopped, 0});
  }
}

bool CompletionMirror::is_link_live(const LinkId& link_id) { return lock_or_recover(state_)->live_links.contains(link_id); }

// Returns a copy, oldest outcome first, which later events do not change.
std::vector<CompletionRecord> CompletionMirror::recent_outcomes() {
  auto state = lock_or_recover(state_);
  return {state->recent.begin(), state->recent.end()};
}

std::size_t CompletionMirror::waiter_count() {
  auto state = lock_or_recover(state_);
  std::size_t n = 0;
  for (const auto& [key, list] : state->waiters) n += list.size();
  return n;
}

// The first call for a link creates its entry at 0 and raises it to 1. After close() nothing is
// counted, as the counts were cleared there.
void CompletionMirror::count_reply_resource(const LinkId& link_id) {
  auto state = lock_or_recover(state_);
  if (state->closed) return;
  ++state->resource_counts[link_id];
}

// No entry gives nullopt rather than 0.
std::optional<std::uint32_t> CompletionMirror::reply_resource_count(const LinkId& link_id) {
  auto state = lock_or_recover(state_);
  auto it = state->resource_counts.find(link_id);
  if (it == state->resource_counts.end()) return std::nullopt;
  return it->second;
}

void CompletionMirror::add_tap_subscriber(std::shared_ptr<BoundedQueue<NodeEvent>> subscriber) {
  auto state = lock_or_recover(state_);
  state->tap.push_back(std::move(subscriber));
  // Set after the push and under the same lock, so once record_event sees the flag and gets the
  // lock, the subscriber is in the list.
  tap_enabled_.store(true, std::memory_order_release);
}

// Only lets new waiters in again; those failed by close() do not come back.
void CompletionMirror::reopen() { lock_or_recover(state_)->closed = false; }

void CompletionMirror::close() {
  std::map<CompletionKey, std::vector<CompletionWaiter>> taken;
  std::vector<std::shared_ptr<BoundedQueue<NodeEvent>>> tap;
  {
    auto state = lock_or_recover(state_);
    // Set under the lock that also empties the map, so no waiter can slip in between and be left
    // without an answer.
    state->closed = true;
    tap = std::move(state->tap);
    // A moved-from container is valid but its content is unspecified, so each is cleared to be
    // empty for certain.
    state->tap.clear();
    state->resource_counts.clear();
    tap_enabled_.store(false, std::memory_order_release);
    taken = std::move(state->waiters);
    state->waiters.clear();
  }
  for (auto& q : tap) q->finish();
  for (auto& [key, list] : taken) {
    for (auto& w : list) answer_failure(w, {CompletionCause::NodeStopped, 0});
  }
}

QueueReceiver<LinkReply> wait_link_established(CompletionMirror& mirror, const asio::any_io_executor& executor,
                                               const LinkId& link_id) {
  // Room for one reply is enough, since a waiter is answered at most once.
  auto [queue, receiver] = make_bounded_queue<LinkReply>(executor, 1);
  mirror.register_link_waiter(CompletionWaiter{link_id, queue});
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(receiver);
}

QueueReceiver<ResourceReply> wait_resource(CompletionMirror& mirror, const asio::any_io_executor& executor,
                                           const LinkId& link_id, const Hash32& resource_hash) {
  auto [queue, receiver] = make_bounded_queue<ResourceReply>(executor, 1);
  // The link id goes along with the key so that the closing of the link can also end this wait.
  mirror.register_waiter(ResourceKey{resource_hash}, CompletionWaiter{link_id, queue});
  return std::move(receiver);
}

QueueReceiver<ResponseReply> wait_response(CompletionMirror& mirror, const asio::any_io_executor& executor,
                                           const LinkId& link_id, const Hash16& request_id) {
  auto [queue, receiver] = make_bounded_queue<ResponseReply>(executor, 1);
  mirror.register_waiter(RequestKey{request_id}, CompletionWaiter{link_id, queue});
  return std::move(receiver);
}

QueueReceiver<NodeEvent> subscribe_event_tap(CompletionMirror& mirror, const asio::any_io_executor& executor,
                                             std::size_t capacity) {
  auto [queue, receiver] = make_bounded_queue<NodeEvent>(executor, capacity);
  mirror.add_tap_subscriber(queue);
  return std::move(receiver);
}

}  // namespace quonet_std::driver
