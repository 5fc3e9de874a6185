/*
 * Shares one peer count between a writer and its readers through a jointly owned block that also
 * counts the live readers, so publishing skips the lock when nobody reads.
 */
#include "quonet_std/iface/auto_peer_count.h"

#include <mutex>

namespace quonet_std::interfaces {

struct AutoPeerCountWriter::Shared {
  mutable std::shared_mutex mutex;
  std::uint64_t value = 0;
  std::atomic<std::size_t> readers{0};
};

AutoPeerCountWriter make_auto_peer_count() { return AutoPeerCountWriter(std::make_shared<AutoPeerCountWriter::Shared>()); }

void AutoPeerCountWriter::publish(std::size_t count) {
  // A reader made later doesn't see a skipped count: on a fresh writer, publish(5) and then
  // reader() gives value() 0 until the next publish.
  if (shared_->readers.load(std::memory_order_acquire) == 0) return;
  std::unique_lock lock(shared_->mutex);
  shared_->value = count;
}

AutoPeerCountReader AutoPeerCountWriter::reader() const { return AutoPeerCountReader(shared_); }

AutoPeerCountReader::AutoPeerCountReader(std::shared_ptr<AutoPeerCountWriter::Shared> shared)
    : shared_(std::move(shared)) {
  shared_->readers.fetch_add(1, std::memory_order_acq_rel);
}

AutoPeerCountReader::AutoPeerCountReader(const AutoPeerCountReader& other) : AutoPeerCountReader(other.shared_) {}

AutoPeerCountReader& AutoPeerCountReader::operator=(const AutoPeerCountReader& other) {
  if (this != &other) *this = AutoPeerCountReader(other);
  return *this;
}

// Moving empties the source's pointer, so its destructor skips the decrement and the pair stays
// counted as one reader.
AutoPeerCountReader::AutoPeerCountReader(AutoPeerCountReader&& other) noexcept = default;

AutoPeerCountReader& AutoPeerCountReader::operator=(AutoPeerCountReader&& other) noexcept {
  if (this != &other) {
    // Leaves the old count only; the registration of `other` comes along with its pointer, so
    // nothing is added.
    if (shared_) shared_->readers.fetch_sub(1, std::memory_order_acq_rel);
    shared_ = std::move(other.shared_);
  }
  return *this;
}

AutoPeerCountReader::~AutoPeerCountReader() {
  if (shared_) shared_->readers.fetch_sub(1, std::memory_order_acq_rel);
}

std::uint64_t AutoPeerCountReader::value() const {
  // A moved-from reader has no shared state and reads as 0.
  if (!shared_) return 0;
  std::shared_lock lock(shared_->mutex);
  return shared_->value;
}

}  // namespace quonet_std::interfaces
