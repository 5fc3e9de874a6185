#pragma once
// The fair poll of a task that serves several sources: it tries them from a
// random start each time, so no always-ready source starves the others.
// Without Asio, for the blocking waits too (the daemon's signal wait).

#include <cstddef>
#include <random>
#include <utility>

namespace quonet_std::iface {

class FairPoll {
 public:
  FairPoll() : rng_(std::random_device{}()) {}

  // The source to try first, for a task whose polls are waits of their own.
  std::size_t start(std::size_t count) { return rng_() % count; }

  // Tries `poll(i)` for each of `count` sources from a random start, until
  // one is handled; true when one was.
  template <typename Poll>
  bool operator()(std::size_t count, Poll&& poll) {
    const std::size_t first = start(count);
    for (std::size_t k = 0; k < count; ++k) {
      if (poll((first + k) % count)) return true;
    }
    return false;
  }

 private:
  std::minstd_rand rng_;
};

}  // namespace quonet_std::iface
