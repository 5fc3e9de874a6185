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

// Where the segment under way of a transfer stands.
struct SegmentProgress {
  // Counted from 1.
  std::uint32_t index = 1;
  std::uint32_t count = 1;
  // Of this segment alone, 0 to 1.
  double fraction = 0;
  // Bytes this segment takes on the link.
  std::uint64_t transfer_size = 0;
};

// The progress line of one file that travels in segments: the bytes of the
// segments before the one under way and that segment's share, so that the
// percentage only grows and the rate counts real bytes over time. A
// segment's exact size is known only once it is whole, so each takes an
// even share of what is left: every segment but the last is full, and none
// is shown further along than it is. A segment position that goes back, or
// another size or count, starts a new file.
class ProgressLine {
 public:
  explicit ProgressLine(std::size_t rate_samples = 32, RateTracker::Clock clock = {});

  // "{} / {} ({:.1f}%)" of the whole file of `total_size` bytes with the
  // rate suffix " - {}" and, with `phy_rates`, " ({} at physical layer)",
  // each once its rate is above zero.
  std::string text(std::uint64_t total_size, const SegmentProgress& segment, bool phy_rates);
  // The same line for the whole file done, once it has arrived: progress
  // that came once per segment, or not for the last parts, stops short of
  // it. Empty when no line was made for this file.
  std::string finished_text(bool phy_rates);
  bool started() const { return started_; }

  // The next file starts from nothing, its rates too.
  void reset();

 private:
  std::string line(double percent, bool phy_rates) const;

  RateTracker::Clock clock_;
  std::size_t rate_samples_;
  RateTracker tracker_;
  bool started_ = false;
  std::uint64_t total_ = 0;
  std::uint32_t index_ = 1;
  std::uint32_t count_ = 1;
  // Data and link bytes of the segments before the one under way.
  double earlier_data_ = 0;
  double earlier_link_ = 0;
  // The one under way's share of the data, and its link bytes.
  double share_ = 0;
  double link_size_ = 0;
  double shown_ = 0;
};

// "1023B", "1.5KB", "5120.0MB".
std::string format_size(std::uint64_t bytes);
// The rate truncated to whole bytes, as a size, with "/s".
std::string format_data_rate(double bytes_per_second);
// Bits per second in decimal units: "800 b/s", "1.00 Kb/s", "1.60 Gb/s".
std::string format_bit_rate(double bytes_per_second);

}  // namespace quonet_cli::qncp
