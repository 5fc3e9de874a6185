#include "quonet_std/driver/segment_ahead.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "quonet_core/random.h"
#include "quonet_std/iface/bounded_queue.h"
#include "quonet_std/thread.h"

namespace quonet_std::driver {

namespace segment_ahead_detail {

// A segment the link waited for goes to the event loop's queue; a full queue
// is tried again for this long before its frames are left to the resource's
// own retries (the advertisement is sent again when nobody answers it).
constexpr auto HAND_OVER_LIMIT = std::chrono::seconds(2);
constexpr auto HAND_OVER_RETRY = std::chrono::milliseconds(1);
constexpr auto IDLE_RECHECK = std::chrono::milliseconds(500);

std::size_t worker_count(std::size_t asked) {
  return asked == 0 ? default_segment_workers() : std::min(asked, MAX_SEGMENT_WORKERS);
}

// Every worker busy, and two segments ready beyond them: enough that a
// link faster than the builders never waits for one that could have run,
// few enough that memory stays at a handful of segments.
std::uint32_t depth_for(std::size_t workers) {
  return static_cast<std::uint32_t>(std::min(workers + 2, quonet_core::link::MAX_SEGMENTS_AHEAD));
}

}  // namespace segment_ahead_detail

std::size_t default_segment_workers() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t processors = 0;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    processors = static_cast<std::size_t>(CPU_COUNT(&set));
  } else {
    processors = std::thread::hardware_concurrency();
  }
  return std::clamp<std::size_t>(processors, 1, MAX_SEGMENT_WORKERS);
}

SegmentAhead::SegmentAhead(std::shared_ptr<SharedCore> core, std::size_t workers)
    : core_(std::move(core)),
      limit_(segment_ahead_detail::worker_count(workers)),
      depth_(segment_ahead_detail::depth_for(limit_)) {}

SegmentAhead::~SegmentAhead() { close(); }

void SegmentAhead::watch(const quonet_core::link::LinkId& link_id) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    links_.insert(link_id);
    ++generation_;
    // Workers that found nothing left have ended or are ending; they touch
    // nothing of this object any more.
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    while (running_ < limit_) {
      Worker& worker = workers_.emplace_back();
      try {
        worker.thread = std::thread([this, &worker] {
          ::pthread_setname_np(::pthread_self(), "quonet-segment");
          // A poke wakes a worker on the node thread's processor, and a
          // woken thread of the normal policy takes that processor at once:
          // the node thread, which has just advanced a transfer and has its
          // frames to write, then waited runnable behind a build of several
          // milliseconds, once per segment. A batch thread does not preempt
          // on waking; it runs when the node thread waits or elsewhere. A
          // refusal leaves the normal policy.
          const sched_param batch{};
          (void)::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &batch);
          run_thread_top_level("quonet-segment", [this, &worker] { run(worker); });
        });
      } catch (const std::system_error&) {
        workers_.pop_back();
        break;
      }
      ++running_;
    }
    // Without a worker every segment is built after its proof, as it would
    // be anyway.
    if (running_ == 0) {
      links_.clear();
      return;
    }
  }
  wake_.notify_all();
}

void SegmentAhead::poke() {
  {
    std::lock_guard lock(mutex_);
    if (links_.empty()) return;
    ++generation_;
  }
  // One builder looks, and one that finds a segment to build wakes the next
  // (run): a link that moved on by a segment, the usual poke, has one
  // segment to build, and waking every builder to ask the core for it held
  // the node thread off the core lock once per builder, right when it sends
  // the next segment.
  wake_.notify_one();
}

void SegmentAhead::open(std::shared_ptr<BoundedQueue<quonet_core::node::NodeOutput>> dispatch) {
  std::lock_guard lock(mutex_);
  closed_ = false;
  dispatch_ = std::move(dispatch);
}

void SegmentAhead::close() {
  std::list<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    links_.clear();
    dispatch_.reset();
    workers.swap(workers_);
  }
  wake_.notify_all();
  for (Worker& worker : workers) worker.thread.join();
  std::lock_guard lock(mutex_);
  running_ = 0;
}

std::size_t SegmentAhead::workers_running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void SegmentAhead::hand_over(quonet_core::node::NodeOutput output) {
  const auto until = std::chrono::steady_clock::now() + segment_ahead_detail::HAND_OVER_LIMIT;
  for (;;) {
    std::shared_ptr<BoundedQueue<quonet_core::node::NodeOutput>> dispatch;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      dispatch = dispatch_;
    }
    // A full queue leaves the value where it was.
    if (!dispatch || dispatch->try_send(std::move(output)) != TrySend::Full) return;
    if (std::chrono::steady_clock::now() > until) return;
    std::this_thread::sleep_for(segment_ahead_detail::HAND_OVER_RETRY);
  }
}

void SegmentAhead::run(Worker& self) {
  using State = quonet_core::node::NodeCore::SegmentAheadState;
  using Store = quonet_core::node::NodeCore::SegmentAheadStore;
  std::uint64_t seen = 0;
  for (;;) {
    std::vector<quonet_core::link::LinkId> links;
    {
      std::unique_lock lock(mutex_);
      // A transfer that ends other than by its last segment's advance (its
      // link closed or timed out, the peer cancelled) pokes nobody: an idle
      // worker looks again now and then, and ends once nothing is left.
      wake_.wait_for(lock, segment_ahead_detail::IDLE_RECHECK,
                     [&] { return closed_ || links_.empty() || generation_ != seen; });
      if (closed_ || links_.empty()) {
        // close() joins whatever is still listed; watch() joins the ones
        // marked done.
        if (!closed_) self.done = true;
        if (running_ > 0) --running_;
        return;
      }
      seen = generation_;
      links.assign(links_.begin(), links_.end());
    }
    // Round the links until none has a segment left to build now; a build
    // taken is always stored or reported, closed or not, so that no link
    // waits for a segment nobody builds.
    for (bool built_one = true; built_one;) {
      built_one = false;
      for (const auto& link_id : links) {
        {
          std::lock_guard lock(mutex_);
          if (closed_) break;
        }
        auto query = lock_or_recover(*core_)->segment_ahead_job(link_id, depth_);
        if (query.state == State::Finished) {
          bool none_left = false;
          {
            std::lock_guard lock(mutex_);
            links_.erase(link_id);
            none_left = links_.empty();
          }
          // The idle workers end too, rather than wait for the node's stop.
          if (none_left) wake_.notify_all();
          continue;
        }
        if (!query.job) continue;
        built_one = true;
        // More may be left to build: the next idle builder looks too.
        wake_.notify_one();
        std::optional<quonet_core::node::NodeOutput> output;
        {
          // Off the lock, so the build draws from the process's source: the
          // node's own may only be used by whoever holds the core.
          // A build that throws (memory ran out) counts as failed: the
          // segment must not stay under way with nobody building it.
          std::optional<quonet_core::link::SegmentAhead> built;
          try {
            if (auto made =
                    quonet_core::node::NodeCore::build_segment_ahead(*query.job, quonet_core::system_random())) {
              built = std::move(*made);
            }
          } catch (const std::exception&) {
            built.reset();
          }
          // The core is released before a refused segment in `built` is
          // freed.
          auto core = lock_or_recover(*core_);
          bool sent = false;
          if (built) {
            const Store stored = core->store_segment_ahead(link_id, std::move(*built));
            if (stored == Store::Kept || stored == Store::Sent) stored_.fetch_add(1, std::memory_order_relaxed);
            sent = stored == Store::Sent || stored == Store::Replaced;
          } else {
            // The core builds it again itself when the link waits for it,
            // and reports what went wrong.
            sent = core->segment_ahead_failed(*query.job);
          }
          if (sent) output = core->take_transport_output();
        }
        if (output) {
          hand_over(std::move(*output));
          // The link moved on: the others may build further.
          poke();
        }
      }
      std::lock_guard lock(mutex_);
      if (closed_) break;
    }
  }
}

}  // namespace quonet_std::driver
