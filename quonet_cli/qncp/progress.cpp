/*
 * Turns reports of a segment's position into one line of text with size done, percentage and
 * rates. ProgressLine::text() converts the position to data and link bytes for the whole file,
 * feeds both to its RateTracker, then formats the line from what the tracker gives back. Its
 * running totals carry over between calls, so calls must come in transfer order, with reset()
 * between files that look alike.
 */
#include "quonet_cli/qncp/progress.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace quonet_cli::qncp {

RateTracker::RateTracker(std::size_t limit, Clock clock)
    : limit_(std::max<std::size_t>(limit, 2)), clock_(std::move(clock)) {
  // An empty clock is replaced here, so ProgressLine can keep its own clock empty and pass it on
  // again at each reset().
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

void RateTracker::add_sample(double data_done, double link_done) {
  // With a limit of 32, the 33rd sample pushes out the first, and the rate then spans 31
  // intervals.
  samples_.push_back(Sample{clock_(), data_done, link_done});
  while (samples_.size() > limit_) samples_.pop_front();
}

double RateTracker::rate(double Sample::*amount) const {
  if (samples_.size() < 2) return 0;
  const auto elapsed = std::chrono::duration<double>(samples_.back().at - samples_.front().at).count();
  if (elapsed == 0) return 0;
  return (samples_.back().*amount - samples_.front().*amount) / elapsed;
}

double RateTracker::data_rate() const { return rate(&Sample::data); }
double RateTracker::link_rate() const { return rate(&Sample::link); }

// The tracker copies clock_ and not the moved-from parameter, which relies on clock_ being
// declared before tracker_.
ProgressLine::ProgressLine(std::size_t rate_samples, RateTracker::Clock clock)
    : clock_(std::move(clock)), rate_samples_(rate_samples), tracker_(rate_samples, clock_) {}

void ProgressLine::reset() {
  tracker_ = RateTracker(rate_samples_, clock_);
  started_ = false;
}

std::string ProgressLine::text(std::uint64_t total_size, const SegmentProgress& segment, bool phy_rates) {
  // Position 0 counts as 1 and a count below the position is raised to it, so the divisors below
  // are at least 1.
  const std::uint32_t index = std::max<std::uint32_t>(segment.index, 1);
  const std::uint32_t count = std::max(segment.count, index);
  const double total = static_cast<double>(total_size);
  if (started_ && (total_size != total_ || count != count_ || index < index_)) reset();
  if (!started_) {
    started_ = true;
    total_ = total_size;
    count_ = count;
    // Seen first part-way through: the segments before count as whole.
    index_ = index;
    // For 1000 bytes first seen at segment 3 of 4, 500 bytes count as earlier and the share is 500
    // / 2 = 250; half of that segment then shows 625 bytes, 62.5%.
    earlier_data_ = total * static_cast<double>(index - 1) / static_cast<double>(count);
    earlier_link_ = 0;
    share_ = (total - earlier_data_) / static_cast<double>(count - index + 1);
    shown_ = 0;
  }
  while (index_ < index) {
    earlier_data_ += share_;
    // Still the size of the segment last reported, so this loop must run before link_size_ takes
    // the new one; skipped segments count at that size too.
    earlier_link_ += link_size_;
    ++index_;
    share_ = (total - earlier_data_) / static_cast<double>(count - index_ + 1);
  }
  link_size_ = static_cast<double>(segment.transfer_size);
  const double fraction = std::clamp(segment.fraction, 0.0, 1.0);
  // The lower bound keeps the shown bytes from falling when a fraction goes back.
  shown_ = std::clamp(earlier_data_ + fraction * share_, shown_, total);
  tracker_.add_sample(shown_, earlier_link_ + fraction * link_size_);
  // An empty file would divide zero by zero, so its percentage is the segment's own fraction.
  return line(total_size == 0 ? fraction * 100.0 : shown_ / total * 100.0, phy_rates);
}

std::string ProgressLine::finished_text(bool phy_rates) {
  if (!started_) return {};
  shown_ = static_cast<double>(total_);
  // The segments not seen take as much on the link as the last one seen.
  tracker_.add_sample(shown_, earlier_link_ + link_size_ * static_cast<double>(count_ - index_ + 1));
  return line(100.0, phy_rates);
}

std::string ProgressLine::line(double percent, bool phy_rates) const {
  std::string text =
      fmt::format("{} / {} ({:.1f}%)", format_size(static_cast<std::uint64_t>(shown_)), format_size(total_), percent);
  if (const double rate = tracker_.data_rate(); rate > 0) text += fmt::format(" - {}", format_data_rate(rate));
  if (phy_rates) {
    if (const double rate = tracker_.link_rate(); rate > 0) {
      text += fmt::format(" ({} at physical layer)", format_bit_rate(rate));
    }
  }
  return text;
}

std::string format_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{}B", bytes);
  // The unit is chosen before rounding: 1048575 bytes give "1024.0KB".
  if (bytes < 1024 * 1024) return fmt::format("{:.1f}KB", static_cast<double>(bytes) / 1024.0);
  return fmt::format("{:.1f}MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

std::string format_data_rate(double bytes_per_second) {
  // Negative and non-finite rates (a counter that went back) show as 0.
  const double whole = std::isfinite(bytes_per_second) ? std::max(0.0, std::trunc(bytes_per_second)) : 0.0;
  // Converting a double beyond the 64-bit range is undefined, so rates near 2^64 stop at the
  // maximum.
  const auto bytes = whole >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(whole);
  return format_size(bytes) + "/s";
}

std::string format_bit_rate(double bytes_per_second) {
  const double bits = bytes_per_second * 8.0;
  if (bits >= 1e9) return fmt::format("{:.2f} Gb/s", bits / 1e9);
  if (bits >= 1e6) return fmt::format("{:.2f} Mb/s", bits / 1e6);
  if (bits >= 1e3) return fmt::format("{:.2f} Kb/s", bits / 1e3);
  return fmt::format("{:.0f} b/s", bits);
}

}  // namespace quonet_cli::qncp
