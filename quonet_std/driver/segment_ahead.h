#pragma once
// Builds the next segment of the node's outgoing transfers of several
// segments on a thread of its own, while the segment before it is in flight.
// Without it the sender cut, encrypted and hashed each segment only after the
// receiver's proof of the one before had come back, and every other hop of
// the path waited for that.
//
// The worker takes the core lock only to copy a job (the source's data is
// shared, not copied) and to store the result; the build runs outside it.
// The core keeps a segment only while it still fits the link, and builds one
// itself when none fits, so a late or lost build changes nothing but time.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "quonet_core/link_id.h"
#include "quonet_std/driver/node_types.h"

namespace quonet_std::driver {

class SegmentAhead {
 public:
  explicit SegmentAhead(std::shared_ptr<SharedCore> core);
  ~SegmentAhead();
  SegmentAhead(const SegmentAhead&) = delete;
  SegmentAhead& operator=(const SegmentAhead&) = delete;

  // A transfer of several segments was offered on the link; the worker
  // starts with its first call.
  void watch(const quonet_core::link::LinkId& link_id);
  // A watched transfer may have moved on to its next segment. Cheap and
  // safe from any thread, the core lock held or not.
  void poke();
  // While the node runs; closing ends the worker after its current build
  // and forgets the links, and a watch while closed starts nothing.
  void open();
  void close();

  // Segments the core took from the worker, since the node was made.
  std::uint64_t segments_stored() const { return stored_.load(std::memory_order_relaxed); }

 private:
  void run();

  std::shared_ptr<SharedCore> core_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::set<quonet_core::link::LinkId> links_;
  bool poked_ = false;
  bool closed_ = true;
  std::atomic<std::uint64_t> stored_{0};
  std::thread worker_;
};

}  // namespace quonet_std::driver
