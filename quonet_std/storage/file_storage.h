#pragma once
// Persistence of the storage directory beside the core's tables: the
// known-destination records, the dirty flags and generations that tell a
// flush what to write and when it may forget that it had to, the ratchet
// files kept in step with the core through its observer, and the load of
// everything when the node is built.
//
// The core's tables stay the one table store; its duplicate-packet cache is
// the packet-hash set that `packet_hashlist` persists. Everything here runs
// under the core lock except `save_storage_tables`, which works on a copy.

#include <cstdint>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "quonet_core/transport/storage.h"
#include "quonet_std/runtime_error.h"
#include "quonet_std/storage/ratchet_store.h"
#include "quonet_std/storage/storage_files.h"

namespace quonet_std::storage {

// What a flush carries from the locked core to the writer. The tables are
// shared with the storage rather than copied under the lock; the storage
// changes them again only once the writer has let go (or copies them first).
struct StorageSnapshot {
  std::shared_ptr<const KnownDestinationMap> known_destinations;
  std::uint64_t known_destinations_generation = 0;
  // How many records the file may hold after the merge with what is on disk.
  std::size_t known_destinations_cap = SIZE_MAX;
  std::shared_ptr<const std::vector<quonet_core::Hash32>> packet_hashes;
  std::uint64_t packet_hash_generation = 0;
  std::filesystem::path directory;
};

struct TableSaveResult {
  // The snapshot held the table.
  bool due = false;
  bool written = false;
  // The generation the written table carried.
  std::uint64_t generation = 0;
};

struct StorageSaveResult {
  TableSaveResult known_destinations;
  TableSaveResult packet_hashes;

  bool all_written() const {
    return (!known_destinations.due || known_destinations.written) && (!packet_hashes.due || packet_hashes.written);
  }
};

// Writes what the snapshot holds; needs no lock. `known_destinations` is
// merged with the file under the directory lock, so that records another
// process saved meanwhile are kept.
StorageSaveResult save_storage_tables(StorageSnapshot snapshot);

class FileStorage final : public quonet_core::transport::StorageObserver {
 public:
  // Both packet-hash generations together.
  static constexpr std::uint64_t PACKET_CACHE_CAP = 100000;
  // Known-destination records kept (in memory and in the file) for each
  // identity the core holds: records outlive the core's entries, but a peer
  // announcing fresh names must not grow them without end.
  static constexpr std::uint64_t KNOWN_DESTINATIONS_PER_IDENTITY = 2;

  struct Opened {
    // Observes `tables`; it must outlive them wherever they are moved.
    std::unique_ptr<FileStorage> persistence;
    quonet_core::transport::Storage tables;
  };

  // Creates the directory (0700) and loads it into new core tables built
  // with `caps` (the packet cache cap is always PACKET_CACHE_CAP). Fails only
  // when the directory cannot be created; unreadable content is skipped.
  // `known_destinations_cap`: the records kept, KNOWN_DESTINATIONS_PER_IDENTITY
  // times the core's identity cap when not given.
  static std::expected<Opened, RuntimeError> open(
      const std::filesystem::path& directory, quonet_core::transport::StorageCaps caps,
      UnreadableEntryReports& reports = UnreadableEntryReports::process_wide(),
      std::optional<std::size_t> known_destinations_cap = std::nullopt);

  FileStorage(const FileStorage&) = delete;
  FileStorage& operator=(const FileStorage&) = delete;

  // Under the core lock: the dirty tables, with the known-destination
  // records refreshed from the core first; none when nothing is dirty.
  std::optional<StorageSnapshot> snapshot_dirty_tables(const quonet_core::transport::Storage& tables);
  // Under the core lock: forgets a table's dirty flag only when nothing
  // changed it since the saved snapshot was taken.
  void clear_after_save(quonet_core::transport::Storage& tables, const StorageSaveResult& result);

  const std::filesystem::path& directory() const { return directory_; }
  const KnownDestinationMap& known_destinations() const { return *known_destinations_; }
  std::uint64_t known_destinations_generation() const { return known_destinations_generation_; }
  bool known_destinations_dirty() const { return known_destinations_dirty_; }
  std::size_t known_destinations_cap() const { return known_destinations_cap_; }
  // How many inserted destinations the next snapshot looks at one by one
  // (capped; past the cap it looks at all of them).
  std::size_t inserted_since_snapshot() const { return inserted_since_snapshot_.size(); }
  // Wall-clock Unix milliseconds when the storage was opened.
  std::uint64_t clock_epoch_ms() const { return clock_epoch_ms_; }
  const RatchetStore& ratchet_store() const { return ratchets_; }

  void known_identity_inserted(const quonet_core::Hash16& destination,
                               const quonet_core::transport::KnownIdentity& record) override;
  void known_ratchet_inserted(const quonet_core::Hash16& destination, const quonet_core::Hash32& ratchet,
                              std::uint64_t time) override;
  void ratchet_keys_inserted(const quonet_core::Hash16& destination, quonet_core::ByteView keys) override;
  void known_ratchets_expired(std::span<const quonet_core::Hash16> destinations) override;
  void append_table_sizes(std::vector<quonet_core::transport::StorageTableSize>& rows) const override;
  std::string memory_report() const override;

 private:
  explicit FileStorage(std::filesystem::path directory);

  void load(quonet_core::transport::Storage& tables, UnreadableEntryReports& reports);

  std::filesystem::path directory_;
  RatchetStore ratchets_;
  std::shared_ptr<KnownDestinationMap> known_destinations_ = std::make_shared<KnownDestinationMap>();
  // The packet-hash list of the last snapshot, refilled by the next one.
  std::shared_ptr<std::vector<quonet_core::Hash32>> packet_hash_buffer_ =
      std::make_shared<std::vector<quonet_core::Hash32>>();
  // Destinations whose identity was inserted since the last snapshot: only
  // their cached announces can carry app data the records lack, so only
  // theirs are parsed under the lock.
  std::set<quonet_core::Hash16, quonet_core::transport::storage_detail::KeyLess> inserted_since_snapshot_;
  // Set when more were inserted than the core holds: the set was let go and
  // the next snapshot treats every identity as inserted.
  bool inserted_overflow_ = false;
  std::size_t inserted_cap_ = 0;
  std::size_t known_destinations_cap_ = SIZE_MAX;
  std::uint64_t known_destinations_generation_ = 0;
  std::uint64_t clock_epoch_ms_ = 0;
  bool known_destinations_dirty_ = false;
};

}  // namespace quonet_std::storage
