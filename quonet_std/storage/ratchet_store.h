#pragma once
// The two ratchet directories of the storage: `ratchets` (one file per peer
// destination: the ratchet public key last heard and when) and `ratchetkeys`
// (one file per local destination: its ratchet key bytes as the core hands
// them over). Files are named by the lower-case hex of the destination hash.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_std/runtime_error.h"

namespace quonet_std::storage {

inline constexpr const char* RATCHETS_DIR = "ratchets";
inline constexpr const char* RATCHET_KEYS_DIR = "ratchetkeys";

// Names the first unreadable storage entries once each and then falls
// silent, so a directory full of junk cannot flood the log.
class UnreadableEntryReports {
 public:
  static constexpr std::size_t MAX_NAMED = 32;

  // The one set of the process.
  static UnreadableEntryReports& process_wide();

  void report(const std::filesystem::path& path);

 private:
  std::mutex mutex_;
  std::set<std::string> named_;
};

struct StoredRatchet {
  quonet_core::Hash16 destination{};
  quonet_core::Hash32 ratchet{};
  // Wall-clock Unix seconds.
  double received = 0;
};

struct StoredRatchetKeys {
  quonet_core::Hash16 destination{};
  quonet_core::Bytes keys;
};

// The MessagePack map {"ratchet": bin 32, "received": float 64}.
quonet_core::Bytes encode_ratchet_file(const quonet_core::Hash32& ratchet, double received);

class RatchetStore {
 public:
  explicit RatchetStore(const std::filesystem::path& storage_dir)
      : ratchets_(storage_dir / RATCHETS_DIR), ratchet_keys_(storage_dir / RATCHET_KEYS_DIR) {}

  const std::filesystem::path& ratchets_dir() const { return ratchets_; }
  const std::filesystem::path& ratchet_keys_dir() const { return ratchet_keys_; }

  // A missing directory is an empty list; another failure to list it the
  // storage error "ratchets dir: {}" / "ratchetkeys dir: {}". Invalid ratchet
  // files and empty key files are deleted; badly named entries are reported.
  std::expected<std::vector<StoredRatchet>, RuntimeError> load_ratchets(UnreadableEntryReports& reports) const;
  std::expected<std::vector<StoredRatchetKeys>, RuntimeError> load_ratchet_keys(
      UnreadableEntryReports& reports) const;

  std::expected<void, RuntimeError> write_ratchet(const quonet_core::Hash16& destination,
                                                  const quonet_core::Hash32& ratchet, double received) const;
  std::expected<void, RuntimeError> write_ratchet_keys(const quonet_core::Hash16& destination,
                                                       quonet_core::ByteView keys) const;
  // Removes the destination's ratchet file when there is one; failures are
  // of no consequence and ignored.
  void remove_ratchet(const quonet_core::Hash16& destination) const;

 private:
  std::filesystem::path ratchets_;
  std::filesystem::path ratchet_keys_;
};

}  // namespace quonet_std::storage
