#include "quonet_std/driver/segment_ahead.h"

#include <pthread.h>
#include <sched.h>

#include <system_error>
#include <utility>
#include <vector>

#include "quonet_core/random.h"
#include "quonet_std/thread.h"

namespace quonet_std::driver {

SegmentAhead::SegmentAhead(std::shared_ptr<SharedCore> core) : core_(std::move(core)) {}

SegmentAhead::~SegmentAhead() { close(); }

void SegmentAhead::watch(const quonet_core::link::LinkId& link_id) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    links_.insert(link_id);
    poked_ = true;
    if (!worker_.joinable()) {
      try {
        worker_ = std::thread([this] {
          ::pthread_setname_np(::pthread_self(), "quonet-segment");
          // A poke wakes the worker on the node thread's processor, and a
          // woken thread of the normal policy takes that processor at once:
          // the node thread, which has just advanced a transfer and has its
          // frames to write, then waited runnable behind a build of several
          // milliseconds, once per segment. A batch thread does not preempt
          // on waking; it runs when the node thread waits or elsewhere. A
          // refusal leaves the normal policy.
          const sched_param batch{};
          (void)::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &batch);
          run_thread_top_level("quonet-segment", [this] { run(); });
        });
      } catch (const std::system_error&) {
        // Without the worker every segment is built after its proof, as it
        // would be anyway.
        links_.clear();
        return;
      }
    }
  }
  wake_.notify_one();
}

void SegmentAhead::poke() {
  {
    std::lock_guard lock(mutex_);
    if (links_.empty()) return;
    poked_ = true;
  }
  wake_.notify_one();
}

void SegmentAhead::open() {
  std::lock_guard lock(mutex_);
  closed_ = false;
}

void SegmentAhead::close() {
  std::thread worker;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    links_.clear();
    worker = std::move(worker_);
  }
  wake_.notify_one();
  if (worker.joinable()) worker.join();
}

void SegmentAhead::run() {
  using State = quonet_core::node::NodeCore::SegmentAheadState;
  for (;;) {
    std::vector<quonet_core::link::LinkId> links;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return closed_ || poked_; });
      if (closed_) return;
      poked_ = false;
      links.assign(links_.begin(), links_.end());
    }
    for (const auto& link_id : links) {
      auto query = lock_or_recover(*core_)->segment_ahead_job(link_id);
      if (query.state == State::Finished) {
        std::lock_guard lock(mutex_);
        links_.erase(link_id);
        continue;
      }
      if (!query.job) continue;
      // Off the lock, so the build draws from the process's source: the
      // node's own may only be used by whoever holds the core.
      auto built = quonet_core::node::NodeCore::build_segment_ahead(*query.job, quonet_core::system_random());
      // A failed build is left to the proof handler, which builds the
      // segment again and reports what went wrong.
      if (built && lock_or_recover(*core_)->store_segment_ahead(link_id, std::move(*built))) {
        stored_.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
}

}  // namespace quonet_std::driver
