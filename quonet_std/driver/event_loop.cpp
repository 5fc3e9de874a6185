#include "quonet_std/driver/event_loop.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "quonet_core/announce.h"
#include "quonet_core/destination.h"
#include "quonet_core/log.h"
#include "quonet_core/packet.h"
#include "quonet_core/transport/jobs.h"
#include "quonet_core/transport/operations.h"
#include "quonet_core/transport/query.h"
#include "quonet_std/clock.h"
#include "quonet_std/driver/interface_attach.h"
#include "quonet_std/driver/interface_policy.h"
#include "quonet_std/driver/loop_discovery.h"
#include "quonet_std/driver/service_threads.h"
#include "quonet_std/iface/source_poller.h"
#include "quonet_std/storage/storage_flush.h"
#include "quonet_std/thread.h"

namespace quonet_std::driver {

namespace event_loop_detail {

namespace log = quonet_core::log;
namespace ev = quonet_core::node::event;
using Steady = std::chrono::steady_clock;
using quonet_core::node::NodeOutput;

constexpr std::size_t LOOP_SOURCE_COUNT = 14;

// ---- core-lock hold timing (benchmarks) ----

std::atomic<bool> hold_recording{false};
std::mutex hold_samples_mutex;
std::vector<std::uint64_t> hold_samples;

// The core lock as the loop takes it: a tracked guard, timed only when a
// benchmark asked for it.
class LoopCoreHold {
 public:
  explicit LoopCoreHold(SharedCore& core) : guard_(lock_or_recover(core)) {
    if (hold_recording.load(std::memory_order_relaxed)) start_ = Steady::now();
  }
  ~LoopCoreHold() {
    if (start_) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - *start_).count();
      std::lock_guard lock(hold_samples_mutex);
      hold_samples.push_back(static_cast<std::uint64_t>(ns));
    }
  }
  LoopCoreHold(const LoopCoreHold&) = delete;
  LoopCoreHold& operator=(const LoopCoreHold&) = delete;
  StdNodeCore* operator->() const { return &*guard_; }
  StdNodeCore& operator*() const { return *guard_; }

 private:
  TrackedGuard<StdNodeCore> guard_;
  std::optional<Steady::time_point> start_;
};

using iface::SourcePoller;
using iface::SourceSlot;

// ---- pre-decryption outside the lock ----

// A copy of a local destination's keys. The identity's key objects are
// shared with the destination; the ratchet private keys are raw bytes and
// are wiped when the context leaves the cache.
struct DecryptionContext {
  quonet_core::DestinationSnapshot snapshot;
  explicit DecryptionContext(quonet_core::DestinationSnapshot s) : snapshot(std::move(s)) {}
  ~DecryptionContext() {
    for (auto& ratchet : snapshot.ratchets) OPENSSL_cleanse(ratchet.private_key.data(), ratchet.private_key.size());
  }
  DecryptionContext(const DecryptionContext&) = delete;
  DecryptionContext& operator=(const DecryptionContext&) = delete;
};

struct HashKeyHasher {
  std::size_t operator()(const Hash16& h) const noexcept {
    std::size_t v = 0;
    std::memcpy(&v, h.data(), sizeof v);
    return v;
  }
};

// ---- the loop ----

template <typename T>
using SlotOf = std::shared_ptr<SourceSlot<T>>;
using PollSlots = LoopChannelSet<SlotOf>;

class EventLoop {
 public:
  EventLoop(EventLoopState state, asio::any_io_executor executor)
      : s_(std::move(state)),
        executor_(std::move(executor)),
        core_(s_.holder->core),
        poller_(executor_) {}

  ~EventLoop() {
    for (auto& [queue, slot] : inbound_slots_) slot->stop();
    slots_.each([](auto& slot) {
      if (slot) slot->stop();
    });
    // Waiters must not wait for a node that no longer runs, whether the loop
    // finished or its task was dropped.
    if (s_.mirror) s_.mirror->close();
  }

  asio::awaitable<void> run() {
    start();
    // A wait keeps its retry deadline until a source was handled; waking
    // without anything handled polls the same wait again.
    bool new_wait = true;
    for (;;) {
      if (new_wait) compute_retry_deadline();
      // One reading of the clock serves every timer's due check of this
      // pass; a deadline is still set from a fresh reading.
      pass_now_ = Steady::now();
      const bool handled = poller_.poll_fair(LOOP_SOURCE_COUNT, [this](std::size_t i) { return poll_source(i); });
      if (shutting_down_) {
        co_await shutdown_sequence();
        co_return;
      }
      new_wait = handled;
      if (!handled) co_await wait_for_wake();
    }
  }

 private:
  void start() {
    if (s_.watchdog) {
      watchdog_ = start_core_stall_watchdog(std::weak_ptr<TrackedMutexBase>(std::shared_ptr<TrackedMutexBase>(
          s_.holder, static_cast<TrackedMutexBase*>(&s_.holder->core))));
    }
    ifac_ = LoopCoreHold(core_)->transport.ifac_table();
    const auto now = Steady::now();
    node_deadline_ = now;
    flush_deadline_ = now + s_.flush_interval;
    start_discovery_deadlines(now);
    slots_.each([this](auto& slot, const auto& receiver) { slot = poller_.watch(receiver); }, s_.channels);
    for (InterfaceEntry& entry : s_.entries.list) watch_inbound(entry);
  }

  void watch_inbound(InterfaceEntry& entry) {
    if (!entry.inbound || !*entry.inbound) return;
    auto slot = poller_.watch(*entry.inbound);
    inbound_slots_[entry.inbound->shared_queue().get()] = std::move(slot);
  }

  // Forgets the pumps of entries no longer in the list.
  void prune_inbound_slots() {
    std::set<const void*> live;
    for (const InterfaceEntry& e : s_.entries.list) {
      if (e.inbound && *e.inbound) live.insert(e.inbound->shared_queue().get());
    }
    std::erase_if(inbound_slots_, [&](auto& item) {
      if (live.contains(item.first)) return false;
      item.second->stop();
      return true;
    });
  }

  SourceSlot<Bytes>* inbound_slot(const InterfaceEntry& entry) {
    if (!entry.inbound || !*entry.inbound) return nullptr;
    auto it = inbound_slots_.find(entry.inbound->shared_queue().get());
    return it == inbound_slots_.end() ? nullptr : it->second.get();
  }

  asio::awaitable<void> wait_for_wake() {
    Steady::time_point deadline = node_deadline_;
    deadline = std::min(deadline, flush_deadline_);
    if (retry_deadline_) deadline = std::min(deadline, *retry_deadline_);
    if (discovery_job_deadline_) deadline = std::min(deadline, *discovery_job_deadline_);
    if (advertise_deadline_) deadline = std::min(deadline, *advertise_deadline_);
    co_await poller_.wait(deadline);
  }

  DispatchTargets targets(bool with_handlers, bool with_processor) {
    return DispatchTargets{s_.entries,
                           s_.delivery ? &*s_.delivery : nullptr,
                           core_,
                           s_.retries,
                           ifac_,
                           with_handlers ? &s_.remote_management : nullptr,
                           with_handlers ? &s_.discovery : nullptr,
                           with_processor ? &s_.processor : nullptr,
                           *s_.mirror};
  }

  std::optional<std::chrono::milliseconds> dispatch(NodeOutput output, bool with_handlers = true,
                                                    bool with_processor = true) {
    DispatchTargets t = targets(with_handlers, with_processor);
    return dispatch_node_output(std::move(output), t);
  }

  void update_next_wakeup(std::optional<std::chrono::milliseconds> delay) {
    if (delay) node_deadline_ = std::min(node_deadline_, Steady::now() + *delay);
  }

  void dispatch_and_update(NodeOutput output) { update_next_wakeup(dispatch(std::move(output))); }

  void compute_retry_deadline() {
    retry_deadline_.reset();
    // Nothing waiting, nothing to time: the common case takes neither the
    // core lock nor the clock.
    if (std::all_of(s_.retries.queues.begin(), s_.retries.queues.end(),
                    [](const auto& item) { return item.second.empty(); })) {
      return;
    }
    const std::uint64_t now_ms = LoopCoreHold(core_)->transport.clock.now_ms();
    std::optional<std::uint64_t> earliest;
    for (auto& [id, queue] : s_.retries.queues) {
      if (queue.empty()) continue;
      InterfaceEntry* entry = find_interface_entry(s_.entries, id);
      if (entry == nullptr) continue;
      const std::uint64_t ready = entry->airtime_allowance(queue.front().frame.size(), now_ms);
      if (ready <= now_ms) return;
      earliest = earliest ? std::min(*earliest, ready) : ready;
    }
    if (earliest) retry_deadline_ = Steady::now() + std::chrono::milliseconds(*earliest - now_ms);
  }

  bool poll_source(std::size_t source) {
    switch (source) {
      case 0: return poll_retry_timer();
      case 1: return poll_inbound();
      case 2:
        if (!slots_.dispatch || !slots_.dispatch->ready()) return false;
        update_next_wakeup(dispatch(slots_.dispatch->take()));
        return true;
      case 3: return poll_node_timer();
      case 4:
        if (!slots_.shutdown) return false;
        if (slots_.shutdown->ready()) {
          if (slots_.shutdown->take()) shutting_down_ = true;
          return true;
        }
        // A shutdown sender that has gone can never say true: that is a
        // request to finish too, not a source that is ready forever.
        if (slots_.shutdown->closed) {
          shutting_down_ = true;
          return true;
        }
        return false;
      case 5:
        if (!slots_.new_interface || !slots_.new_interface->ready()) return false;
        handle_new_interface(slots_.new_interface->take());
        return true;
      case 6:
        if (!slots_.reconnected || !slots_.reconnected->ready()) return false;
        handle_reconnected(slots_.reconnected->take());
        return true;
      case 7:
        if (!slots_.shared_instance_lost || !slots_.shared_instance_lost->ready()) return false;
        handle_shared_instance_lost(slots_.shared_instance_lost->take());
        return true;
      case 8:
        if (!slots_.peer_events || !slots_.peer_events->ready()) return false;
        handle_peer_event(slots_.peer_events->take());
        return true;
      case 9:
        if (!slots_.tunnel_synthesis || !slots_.tunnel_synthesis->ready()) return false;
        handle_tunnel_synthesis(slots_.tunnel_synthesis->take());
        return true;
      case 10: return poll_flush_timer();
      case 11: return poll_flush_job();
      case 12: return poll_discovery_job();
      case 13: return poll_self_advertise();
      default: return false;
    }
  }

  // ---- source 0 ----
  bool poll_retry_timer() {
    if (!retry_deadline_ || pass_now_ < *retry_deadline_) return false;
    const std::uint64_t now_ms = LoopCoreHold(core_)->transport.clock.now_ms();
    drain_retry_queues(s_.retries, s_.entries, now_ms);
    update_interface_budgets(s_.entries, core_);
    retry_deadline_.reset();
    return true;
  }

  // ---- source 1 ----
  bool poll_inbound() {
    if (slots_.interface_notice && slots_.interface_notice->ready()) {
      handle_interface_gone(slots_.interface_notice->take());
      return true;
    }
    const std::size_t n = s_.entries.list.size();
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t index = (s_.entries.cursor + k) % n;
      InterfaceEntry& entry = s_.entries.list[index];
      SourceSlot<Bytes>* slot = inbound_slot(entry);
      if (slot == nullptr) continue;
      if (slot->ready()) {
        s_.entries.cursor = (index + 1) % n;
        const InterfaceId id = entry.interface_id;
        handle_frame(id, slot->take());
        return true;
      }
      if (slot->closed) {
        s_.entries.cursor = (index + 1) % n;
        handle_interface_gone(entry.interface_id);
        return true;
      }
    }
    return false;
  }

  void handle_frame(InterfaceId id, Bytes frame) {
    if (log::enabled(DRIVER_LOG, log::Level::Debug)) {
      log::messagef(DRIVER_LOG, log::Level::Debug, "driver: received {} bytes from iface {} ({})", frame.size(), id,
                    interface_name_by_id(s_.entries, id));
    }
    quonet_core::node::ReceiveInfo info;
    std::optional<Hash16> evict;
    if (!ifac_.contains(id)) {
      auto packet = quonet_core::unpack_packet(frame);
      if (packet) {
        // The hops byte is left out of this hash, so duplicates and proofs
        // still match after a relay.
        info.frame_hash = quonet_core::packet_hash(frame);
        if (packet->packet_type == quonet_core::PacketType::Announce) {
          info.announce_verified = quonet_core::is_valid_announce(*packet);
        } else if (packet->packet_type == quonet_core::PacketType::Data &&
                   packet->header_type == quonet_core::HeaderType::Header1 &&
                   packet->destination_type == quonet_core::DestinationType::Single &&
                   packet->context == quonet_core::PacketContext::None) {
          info.precomputed_delivery = predecrypt(*packet, evict);
        }
      }
    }
    if (evict) decryption_cache_.erase(*evict);

    NodeOutput out;
    std::uint64_t now_ms = 0;
    {
      LoopCoreHold core(core_);
      core->data_channel_free_slots =
          s_.delivery ? std::optional<std::uint64_t>(channel_free_slots(*s_.delivery)) : std::nullopt;
      out = core->handle_packet(id, frame, std::move(info));
      now_ms = core->transport.clock.now_ms();
    }
    if (out.next_wake_ms) {
      const std::uint64_t delay = *out.next_wake_ms > now_ms ? *out.next_wake_ms - now_ms : 0;
      node_deadline_ = std::min(node_deadline_, Steady::now() + std::chrono::milliseconds(delay));
    }
    dispatch_and_update(std::move(out));
  }

  std::optional<quonet_core::node::PrecomputedDelivery> predecrypt(const quonet_core::Packet& packet,
                                                                   std::optional<Hash16>& evict) {
    const Hash16& destination = packet.destination_hash;
    std::shared_ptr<DecryptionContext> context;
    if (auto it = decryption_cache_.find(destination); it != decryption_cache_.end()) {
      context = it->second;
    } else {
      std::optional<quonet_core::DestinationSnapshot> snapshot;
      {
        LoopCoreHold core(core_);
        auto found = core->destinations.find(destination);
        if (found != core->destinations.end() &&
            found->second.destination_type == quonet_core::DestinationType::Single) {
          snapshot = quonet_core::snapshot_destination(found->second);
        }
      }
      if (!snapshot) return std::nullopt;
      context = std::make_shared<DecryptionContext>(std::move(*snapshot));
      decryption_cache_[destination] = context;
    }
    auto decrypted = quonet_core::decrypt_with_destination_keys(context->snapshot, quonet_core::packet_payload(packet));
    if (!decrypted) {
      evict = destination;
      return std::nullopt;
    }
    return quonet_core::node::PrecomputedDelivery{std::move(decrypted->plaintext), destination,
                                                  decrypted->ratchet_used};
  }

  void handle_interface_gone(InterfaceId id) {
    log::messagef(DRIVER_LOG, log::Level::Warn, "Interface {} ({}) disconnected", id,
                  interface_name_by_id(s_.entries, id));
    auto [queued, removed] = detach_interface(id);
    if (!removed) early_gone_.insert(id);
    if (!queued.empty()) {
      const std::uint64_t count = queued.size();
      log::messagef(DRIVER_LOG, log::Level::Warn,
                    "Interface {} destroyed {} queued frame(s) on disconnect — the sender MUST re-send on a fresh "
                    "link",
                    id, count);
      NodeOutput dropped;
      dropped.events.emplace_back(ev::FramesDropped{id, count});
      update_next_wakeup(dispatch(std::move(dropped), false, true));
    }
    if (s_.discovery_services) forget_autoconnect_interface(*s_.discovery_services, id);
  }

  // Takes the interface out of the node, the loop and the status tables:
  // the frames still waiting to be retried on it, and whether the loop had
  // an entry for it.
  std::pair<RetryQueue, bool> detach_interface(InterfaceId id) {
    peer_counts_.erase(id);
    NodeOutput down = LoopCoreHold(core_)->handle_interface_down(id);
    dispatch_and_update(std::move(down));
    RetryQueue queued = s_.retries.take_interface(id);
    const bool removed = remove_interface_entries(s_.entries, id);
    prune_inbound_slots();
    if (s_.registry && s_.interface_stats) s_.registry->unregister_interface_info(id, *s_.interface_stats);
    if (s_.interface_stats) lock_or_recover(*s_.interface_stats)->erase(id);
    // The id never comes back: its access code must not count as one this
    // node runs.
    ifac_.erase(id);
    return {std::move(queued), removed};
  }

  // ---- source 3 ----
  bool poll_node_timer() {
    if (pass_now_ < node_deadline_) return false;
    NodeOutput tick;
    NodeOutput hook;
    std::uint64_t now_ms = 0;
    {
      LoopCoreHold core(core_);
      tick = core->handle_timeout();
      quonet_core::transport::expire_blackholes(core->transport, wall_unix_secs_float());
      quonet_core::transport::expire_tunnels(core->transport);
      now_ms = core->transport.clock.now_ms();
      if (s_.processor) hook = run_processor_tick(s_.processor, *core, now_ms);
    }
    std::optional<std::uint64_t> wake = tick.next_wake_ms;
    if (hook.next_wake_ms) wake = wake ? std::min(*wake, *hook.next_wake_ms) : *hook.next_wake_ms;
    auto delay = dispatch(std::move(tick));
    if (hook.next_wake_ms || !hook.actions.empty() || !hook.events.empty()) {
      dispatch(std::move(hook), false, false);
    }
    std::chrono::milliseconds d = NODE_TICK_MAX;
    if (wake) {
      d = *wake > now_ms ? std::min(std::chrono::milliseconds(*wake - now_ms), NODE_TICK_MAX)
                         : std::chrono::milliseconds(1);
    }
    node_deadline_ = Steady::now() + d;
    update_next_wakeup(delay);
    return true;
  }

  // ---- source 5 ----
  void handle_new_interface(InterfaceEntry entry) {
    const InterfaceId id = entry.interface_id;
    if (early_gone_.erase(id) > 0) return;
    log::messagef(DRIVER_LOG, log::Level::Info, "New connection: {} ({})", entry.name_text, id);
    // A connection or peer that declares nothing runs without ingress
    // control: it came in through a server that already holds back bursts.
    if (!entry.ingress_control) entry.ingress_control = false;
    {
      LoopCoreHold core(core_);
      attach_interface(*core, entry, s_.interface_stats.get());
      if (s_.discovery_services) {
        if (const config::InterfaceConfig* bootstrap = bootstrap_config_for(*s_.discovery_services, id)) {
          (void)log_interface_setup(core->transport, id, *bootstrap);
        }
      }
    }
    if (entry.ifac) ifac_.insert_or_assign(id, *entry.ifac);
    const bool local_client = entry.local_client;
    s_.entries.list.push_back(std::move(entry));
    watch_inbound(s_.entries.list.back());
    if (!local_client) {
      NodeOutput up = LoopCoreHold(core_)->handle_interface_up(id);
      dispatch_and_update(std::move(up));
    }
  }

  // ---- sources 6 to 9 ----
  void handle_reconnected(InterfaceId id) {
    log::messagef(DRIVER_LOG, log::Level::Info, "Interface {} reconnected, re-announcing destinations", id);
    if (auto it = ifac_.find(id); it != ifac_.end()) LoopCoreHold(core_)->configure_interface(id, it->second);
    NodeOutput up = LoopCoreHold(core_)->handle_interface_up(id);
    dispatch_and_update(std::move(up));
  }

  void handle_shared_instance_lost(InterfaceId id) {
    log::messagef(DRIVER_LOG, log::Level::Warn, "Shared instance on interface {} ({}) disappeared, dropping its paths",
                  id, interface_name_by_id(s_.entries, id));
    NodeOutput out = LoopCoreHold(core_)->handle_shared_instance_lost(id);
    dispatch_and_update(std::move(out));
  }

  void handle_peer_event(const PeerEvent& event) {
    std::uint64_t& count = peer_counts_[event.interface];
    if (event.up) {
      ++count;
    } else if (count > 0) {
      --count;
    }
    NodeOutput out;
    {
      LoopCoreHold core(core_);
      auto& transport = core->transport;
      if (count != 0) {
        transport.set_interface_peer_count(event.interface, count);
      } else if (auto* record = transport.find_interface(event.interface)) {
        record->peer_count.reset();
      }
      if (!event.up) {
        out = core->handle_peer_lost(event.interface, event.peer);
      } else {
        out = core->handle_peer_up(event.interface, event.peer);
        const std::uint64_t now_ms = transport.clock.now_ms();
        NodeOutput gate =
            announce_on_peer_up(*core, peer_announces_, event.interface, event.peer, now_ms, node_has_clock(transport));
        for (auto& action : gate.actions) out.actions.push_back(std::move(action));
      }
    }
    dispatch_and_update(std::move(out));
  }

  void handle_tunnel_synthesis(InterfaceId id) {
    NodeOutput out = LoopCoreHold(core_)->send_tunnel_synthesize(id);
    dispatch_and_update(std::move(out));
  }

  // ---- sources 10 and 11 ----
  bool poll_flush_timer() {
    if (pass_now_ < flush_deadline_) return false;
    if (!flush_job_ && s_.holder->persistence) {
      std::optional<storage::StorageSnapshot> snapshot;
      {
        LoopCoreHold core(core_);
        snapshot = s_.holder->persistence->snapshot_dirty_tables(core->transport.storage);
      }
      if (snapshot) flush_job_ = storage::spawn_storage_save(std::move(*snapshot), blocking_spawn());
    }
    flush_deadline_ = Steady::now() + s_.flush_interval;
    return true;
  }

  bool poll_flush_job() {
    if (!flush_job_ || flush_job_->wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
    complete_flush();
    return true;
  }

  void complete_flush() {
    std::optional<storage::StorageSaveResult> result = storage::storage_flush_outcome(std::move(*flush_job_));
    flush_job_.reset();
    if (!result) return;
    LoopCoreHold core(core_);
    s_.holder->persistence->clear_after_save(core->transport.storage, *result);
  }

  // The save runs on a thread of its own and wakes the loop when done.
  storage::BlockingSpawn blocking_spawn() {
    std::weak_ptr<iface::TaskWakeup> weak = poller_.wakeup();
    asio::any_io_executor executor = executor_;
    return [weak, executor](std::function<void()> job) {
      auto body = [job = std::move(job), weak, executor]() {
        job();
        // A loop that has gone needs no waking (and its runtime may be gone).
        if (weak.expired()) return;
        asio::post(executor, [weak]() {
          if (auto waker = weak.lock()) waker->wake();
        });
      };
      if (spawn_detached_thread("varimesh-flush", body)) body();
    };
  }

  // ---- sources 12 and 13 ----
  void start_discovery_deadlines(Steady::time_point now) {
    if (!s_.discovery_services) return;
    if (s_.discovery_services->autoconnect) discovery_job_deadline_ = now + DISCOVERY_JOB_PERIOD;
    if (s_.discovery_services->advertiser) {
      advertise_deadline_ = now + std::chrono::seconds(s_.discovery_services->advertiser->check_period_secs);
    }
  }

  bool poll_discovery_job() {
    if (!discovery_job_deadline_ || pass_now_ < *discovery_job_deadline_) return false;
    if (s_.interface_stats) {
      const auto teardowns =
          run_discovery_job(s_.discovery_services, core_, ifac_, *s_.interface_stats, executor_);
      for (const services::AutoconnectTeardown& t : teardowns) tear_down_interface(t.id, t.reason);
    }
    discovery_job_deadline_ = Steady::now() + DISCOVERY_JOB_PERIOD;
    return true;
  }

  // Frames still queued go with the interface, without a drop event: the
  // interface was taken away on purpose.
  void tear_down_interface(InterfaceId id, std::string_view reason) {
    log::messagef(DRIVER_LOG, log::Level::Info, "discovery: tearing down {} interface {} ({})", reason, id,
                  interface_name_by_id(s_.entries, id));
    (void)detach_interface(id);
  }

  bool poll_self_advertise() {
    if (!advertise_deadline_ || pass_now_ < *advertise_deadline_) return false;
    services::DiscoveryAdvertiser& advertiser = *s_.discovery_services->advertiser;
    if (auto out = services::discovery_advertise_tick(advertiser, core_, Steady::now())) {
      dispatch_and_update(std::move(*out));
    }
    advertise_deadline_ = Steady::now() + std::chrono::seconds(advertiser.check_period_secs);
    return true;
  }

  // ---- shutdown ----
  std::size_t queued_outbound() const {
    std::size_t count = 0;
    for (const InterfaceEntry& e : s_.entries.list) {
      if (e.outbound) count += e.outbound->capacity() - e.outbound->free_slots();
    }
    return count;
  }

  // Dispatches what can be taken now, in the order it was sent. Stops while
  // the pump waits on the channel: it may hold the next batch already.
  void drain_dispatch_channel() {
    SourceSlot<NodeOutput>& slot = *slots_.dispatch;
    for (;;) {
      // take() moves the next buffered batch up into the slot.
      if (slot.ready()) {
        dispatch(slot.take());
        continue;
      }
      if (slot.receiving) return;
      auto batch = slot.queue->try_receive();
      if (!batch) return;
      dispatch(std::move(*batch));
    }
  }

  asio::awaitable<void> shutdown_sequence() {
    log::message(DRIVER_LOG, log::Level::Info, "Node shutdown requested");
    if (slots_.dispatch) {
      // Every batch sent before the shutdown leaves, in the order sent:
      // the one parked in the slot, one the pump has been handed but not
      // parked yet (the channel still counts it), and those buffered
      // behind it, which must wait for it.
      BoundedQueue<NodeOutput>& queue = *slots_.dispatch->queue;
      const auto bound = Steady::now() + SHUTDOWN_FLUSH_BOUND;
      for (;;) {
        drain_dispatch_channel();
        if (queue.free_slots() == queue.capacity() || Steady::now() >= bound) break;
        co_await asio::post(executor_, asio::use_awaitable);
      }
    }
    asio::steady_timer sleeper(executor_);
    auto sleep = [&](std::chrono::milliseconds d) {
      sleeper.expires_after(d);
      return sleeper.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    };
    if (queued_outbound() != 0) {
      const auto bound = Steady::now() + SHUTDOWN_FLUSH_BOUND;
      for (;;) {
        const std::size_t count = queued_outbound();
        if (count == 0) {
          co_await sleep(SHUTDOWN_FLUSH_SETTLE);
          break;
        }
        if (Steady::now() >= bound) {
          log::messagef(DRIVER_LOG, log::Level::Warn, "shutdown flush bound ({} ms) reached with {} packet(s) still queued",
                        SHUTDOWN_FLUSH_BOUND.count(), count);
          break;
        }
        co_await sleep(std::chrono::milliseconds(1));
      }
    }
    if (flush_job_) {
      // The save runs elsewhere; wait for it without holding the node thread.
      while (flush_job_->wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        co_await sleep(std::chrono::milliseconds(1));
      }
      complete_flush();
    }
  }

  EventLoopState s_;
  asio::any_io_executor executor_;
  SharedCore& core_;
  SourcePoller poller_;
  PollSlots slots_;
  std::map<const void*, std::shared_ptr<SourceSlot<Bytes>>> inbound_slots_;
  quonet_core::transport::IfacTable ifac_;
  std::set<InterfaceId> early_gone_;
  std::map<InterfaceId, std::uint64_t> peer_counts_;
  std::unordered_map<Hash16, std::shared_ptr<DecryptionContext>, HashKeyHasher> decryption_cache_;
  PeerAnnounceTable peer_announces_;
  Steady::time_point node_deadline_;
  Steady::time_point flush_deadline_;
  std::optional<Steady::time_point> retry_deadline_;
  std::optional<Steady::time_point> discovery_job_deadline_;
  std::optional<Steady::time_point> advertise_deadline_;
  // The clock at the start of the current pass over the sources.
  Steady::time_point pass_now_;
  std::optional<storage::StorageFlushJob> flush_job_;
  StopHandle watchdog_;
  bool shutting_down_ = false;
};

}  // namespace event_loop_detail

asio::awaitable<void> run_event_loop(EventLoopState state) {
  auto executor = co_await asio::this_coro::executor;
  event_loop_detail::EventLoop loop(std::move(state), executor);
  co_await loop.run();
}

void set_core_hold_recording(bool on) {
  event_loop_detail::hold_recording.store(on, std::memory_order_relaxed);
}

std::vector<std::uint64_t> take_core_hold_samples() {
  std::lock_guard lock(event_loop_detail::hold_samples_mutex);
  return std::exchange(event_loop_detail::hold_samples, {});
}

}  // namespace quonet_std::driver
