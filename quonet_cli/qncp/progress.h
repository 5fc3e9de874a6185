#pragma once
// What a transfer's progress line is made of: the rates over the most recent
// samples, and the texts for sizes and rates. Sizes here are binary and
// unspaced ("1.5KB"), unlike the status tool's.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

namespace quonet_cli::qncp {

// Rates over a sliding window of samples: the span from the oldest kept
// sample to the newest, so that a stall shows within the window instead of
// being averaged over the whole transfer.
class RateTracker {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Keeps at most `limit` samples (at least two); the clock is the steady
  // clock unless a test gives its own.
  explicit RateTracker(std::size_t limit = 32, Clock clock = {});

  // A sample taken now: bytes of data done, bytes on the link done.
  void add_sample(double data_done, double link_done);
  // Bytes per second; 0 with fewer than two samples or no time between them.
  double data_rate() const;
  double link_rate() const;
  std::size_t size() const { return samples_.size(); }

 private:
  struct Sample {
    std::chrono::steady_clock::time_point at;
    double data = 0;
    double link = 0;
  };
  double rate(double Sample::*amount) const;

  std::size_t limit_;
  Clock clock_;
  std::deque<Sample> samples_;
};

// "1023B", "1.5KB", "5120.0MB".
std::string format_size(std::uint64_t bytes);
// The rate truncated to whole bytes, as a size, with "/s".
std::string format_data_rate(double bytes_per_second);
// Bits per second in decimal units: "800 b/s", "1.00 Kb/s", "1.60 Gb/s".
std::string format_bit_rate(double bytes_per_second);

}  // namespace quonet_cli::qncp
