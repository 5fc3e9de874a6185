#pragma once
// Builds the later segments of the node's outgoing transfers of several
// segments on threads of their own, while the segments before them are in
// flight. A segment's build is mostly its compression: bzip2 takes about a
// tenth of a second per segment on one processor, ten times what the
// segment takes over a fast link. Built one at a time after the receiver's
// proof (or one ahead, with the proof handler building the same segment
// again when it was not ready) the link idled for all of it.
//
// A few builders at most, each on the next segment not yet built or under
// way, a few segments ahead of the link and never more: a large file costs
// a few segments of memory, not the whole of it. A proof whose next segment
// is under way waits for that build, and the builder that stores it sends
// it. The workers take the core lock only to take a job (the source's data
// is shared, not copied) and to store the result; the build runs outside
// it. The core keeps a segment only while it still fits the link and builds
// one itself when none fits or is under way, so a late or lost build changes
// nothing but time, and the receiver cannot tell which thread built what.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "quonet_core/link_id.h"
#include "quonet_core/node/node_event.h"
#include "quonet_std/driver/node_types.h"

namespace quonet_std::driver {

// iface/bounded_queue.h brings in Asio; only the .cpp needs it.
template <typename T>
class BoundedQueue;

// The most builders one node runs at once.
inline constexpr std::size_t MAX_SEGMENT_WORKERS = 6;

// One builder per processor this process may run on (its affinity mask, so
// that `taskset` counts), between 1 and MAX_SEGMENT_WORKERS.
std::size_t default_segment_workers();

class SegmentAhead {
 public:
  // `workers` 0 takes default_segment_workers().
  explicit SegmentAhead(std::shared_ptr<SharedCore> core, std::size_t workers = 0);
  ~SegmentAhead();
  SegmentAhead(const SegmentAhead&) = delete;
  SegmentAhead& operator=(const SegmentAhead&) = delete;

  // A transfer of several segments was offered on the link; the workers
  // start with the first call and end once no watched transfer has a
  // segment left to build.
  void watch(const quonet_core::link::LinkId& link_id);
  // A watched transfer may have moved on to its next segment. Cheap and
  // safe from any thread, the core lock held or not.
  void poke();
  // While the node runs. What a worker's store sends (a segment the link
  // waited for) goes to `dispatch`, the event loop's queue. Closing ends
  // the workers after their current builds and forgets the links, and a
  // watch while closed starts nothing.
  void open(std::shared_ptr<BoundedQueue<quonet_core::node::NodeOutput>> dispatch);
  void close();

  // Segments the core took from the workers, since the node was made.
  std::uint64_t segments_stored() const { return stored_.load(std::memory_order_relaxed); }
  // Worker threads alive now.
  std::size_t workers_running() const;
  std::size_t worker_limit() const { return limit_; }
  // Segments of a link built or under way ahead of its link at most.
  std::uint32_t depth() const { return depth_; }

 private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  void run(Worker& self);
  void hand_over(quonet_core::node::NodeOutput output);

  std::shared_ptr<SharedCore> core_;
  const std::size_t limit_;
  const std::uint32_t depth_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::set<quonet_core::link::LinkId> links_;
  // Bumped whenever a transfer may have moved on: a worker that found
  // nothing to build waits for the next bump.
  std::uint64_t generation_ = 0;
  bool closed_ = true;
  std::shared_ptr<BoundedQueue<quonet_core::node::NodeOutput>> dispatch_;
  std::atomic<std::uint64_t> stored_{0};
  // A list: a worker keeps a reference to its own entry.
  std::list<Worker> workers_;
  std::size_t running_ = 0;
};

}  // namespace quonet_std::driver
