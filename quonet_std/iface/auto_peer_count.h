#pragma once
// The number of peers an auto-interface orchestrator has, published to the
// runtime driver for its status replies. The orchestrator holds the only
// writer; the driver holds readers and adds up their values.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>

namespace quonet_std::interfaces {

class AutoPeerCountReader;

class AutoPeerCountWriter {
 public:
  // Stores the count while a reader exists; with nobody reading it is
  // dropped.
  void publish(std::size_t count);
  // A new reader of this count.
  AutoPeerCountReader reader() const;

 private:
  friend AutoPeerCountWriter make_auto_peer_count();
  struct Shared;
  friend class AutoPeerCountReader;
  explicit AutoPeerCountWriter(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

class AutoPeerCountReader {
 public:
  AutoPeerCountReader(const AutoPeerCountReader& other);
  AutoPeerCountReader& operator=(const AutoPeerCountReader& other);
  AutoPeerCountReader(AutoPeerCountReader&& other) noexcept;
  AutoPeerCountReader& operator=(AutoPeerCountReader&& other) noexcept;
  ~AutoPeerCountReader();

  std::uint64_t value() const;

 private:
  friend class AutoPeerCountWriter;
  explicit AutoPeerCountReader(std::shared_ptr<AutoPeerCountWriter::Shared> shared);
  std::shared_ptr<AutoPeerCountWriter::Shared> shared_;
};

// A count of 0 with its writer; readers come from the writer.
AutoPeerCountWriter make_auto_peer_count();

}  // namespace quonet_std::interfaces
