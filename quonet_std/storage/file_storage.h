#pragma once
// Persistence of the storage directory beside the core's tables: the
// known-destination records, the dirty flags and generations that tell a
// flush what to write and when it may forget that it had to, the ratchet
// files kept in step with the core through its observer, and the load of
// everything when the node is built.
//
// The core's tables stay the one table store; its duplicate-packet cache is
// the packet-hash set that `packet_hashlist` persists. Everything here runs
// under the core lock except `save_storage_tables` and
// `refresh_known_destinations`, which work on the snapshot: the lock is held
// only for flat copies, so a node that knows many destinations keeps
// forwarding while the records are merged, trimmed and encoded.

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

// A known identity of the core as the snapshot copies it: plain bytes, so
// that the copy under the lock is a few stores per identity.
struct CoreIdentityCopy {
  quonet_core::Hash16 destination{};
  quonet_core::IdentityKey public_key{};
};

// A cached announce copied for its app data, which the writer parses.
struct CachedAnnounceCopy {
  quonet_core::Hash16 destination{};
  // Which of the byte segments holds it, and where.
  std::size_t segment = 0;
  std::size_t at = 0;
  std::size_t size = 0;
};

using DestinationSet = std::set<quonet_core::Hash16, quonet_core::transport::storage_detail::KeyLess>;

// What the writer refreshes the known-destination records with: the core's
// identities in the table's own order (the writer sorts them) and the
// cached announces of those inserted since the last snapshot, their bytes
// in one segment per hold of the lock, sized before it is filled so that no
// hold copies what an earlier one copied. Every buffer keeps its memory from
// one flush to the next: a large allocation under the lock can cost
// milliseconds when it makes the allocator sort the small blocks the
// writer freed.
struct CoreIdentityTables {
  // Wall-clock Unix seconds when the snapshot was taken.
  double time = 0;
  std::vector<CoreIdentityCopy> identities;
  std::vector<CachedAnnounceCopy> announces;
  std::vector<quonet_core::Bytes> announce_segments;
  std::size_t segments_used = 0;
  // The announces one hold copies, found before the segment is sized.
  std::vector<const quonet_core::Bytes*> held_announces;
  // Whose announces are still to be copied: every identity's from
  // `next_identity` on, or the inserted destinations from `next_inserted`
  // on. The set was moved here whole and is freed by the writer.
  bool every_announce = false;
  std::size_t next_identity = 0;
  DestinationSet inserted;
  DestinationSet::const_iterator next_inserted;

  bool announces_pending() const {
    return every_announce ? next_identity < identities.size() : next_inserted != inserted.end();
  }
};

// What a flush carries from the locked core to the writer. Nothing in it is
// merged, sorted or encoded under the lock: the tables are copied flat or
// shared, and the storage changes a shared one again only once the writer
// has let go (or fills a new one).
struct StorageSnapshot {
  // The records as the last completed flush left them; never changed while
  // shared.
  std::shared_ptr<const KnownDestinationMap> known_destinations;
  // With the records: the writer merges them into a copy of the records
  // (and so owns them while it runs).
  std::shared_ptr<CoreIdentityTables> core_identities;
  std::uint64_t known_destinations_generation = 0;
  // Tells the storage which snapshot a refreshed map came from.
  std::uint64_t snapshot_number = 0;
  // How many records the refreshed map may hold, and the file after the
  // merge with what is on disk.
  std::size_t known_destinations_cap = SIZE_MAX;
  std::shared_ptr<const std::vector<quonet_core::Hash32>> packet_hashes;
  std::uint64_t packet_hash_generation = 0;
  // The packet hashes are dirty and not copied yet.
  bool packet_hashes_due = false;
  std::filesystem::path directory;

  // Nothing is left to copy under the lock.
  bool complete() const { return !packet_hashes_due && (!core_identities || !core_identities->announces_pending()); }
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
  // The records refreshed from the snapshot's identities, written or not:
  // they become the storage's records once the save is completed.
  std::shared_ptr<const KnownDestinationMap> refreshed_known_destinations;
  std::uint64_t snapshot_number = 0;

  bool all_written() const {
    return (!known_destinations.due || known_destinations.written) && (!packet_hashes.due || packet_hashes.written);
  }
};

// The snapshot's records refreshed from its identities and trimmed to its
// cap, as the next save writes them; the snapshot's identities end sorted.
KnownDestinationMap refresh_known_destinations(const StorageSnapshot& snapshot);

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

  // Cached announces copied in one hold of the core lock: a few
  // milliseconds, however many destinations announced since the last flush.
  static constexpr std::size_t ANNOUNCES_PER_HOLD = 4096;

  // Under the core lock: the dirty tables, with what the writer refreshes
  // the known-destination records with; none when nothing is dirty. Taken
  // whole, or `in_steps`: then this takes the core's identities and
  // `continue_snapshot` the rest, until the snapshot is complete.
  std::optional<StorageSnapshot> snapshot_dirty_tables(const quonet_core::transport::Storage& tables,
                                                       bool in_steps = false);
  // Under the core lock, in holds of its own after the snapshot's first:
  // the packet hashes, or else up to `announces` more cached announces. An
  // announce replaced meanwhile is copied as it now is, as the next
  // snapshot would take it; each table's generation is taken with its copy.
  void continue_snapshot(const quonet_core::transport::Storage& tables, StorageSnapshot& snapshot,
                         std::size_t announces = ANNOUNCES_PER_HOLD);
  // Under the core lock: takes the refreshed records of the latest snapshot
  // and forgets a table's dirty flag only when nothing changed it since the
  // saved snapshot was taken. Returns the records it replaced, for the
  // caller to let go once the lock is free: a large map takes milliseconds
  // to free.
  std::shared_ptr<const KnownDestinationMap> clear_after_save(quonet_core::transport::Storage& tables,
                                                              const StorageSaveResult& result);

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
  static void copy_cached_announces(const quonet_core::transport::Storage& tables, StorageSnapshot& snapshot,
                                    std::size_t most);

  std::filesystem::path directory_;
  RatchetStore ratchets_;
  std::shared_ptr<const KnownDestinationMap> known_destinations_ = std::make_shared<KnownDestinationMap>();
  // Refilled by each snapshot rather than allocated anew.
  std::shared_ptr<CoreIdentityTables> core_identity_buffer_ = std::make_shared<CoreIdentityTables>();
  // The packet-hash list of the last snapshot, refilled by the next one.
  std::shared_ptr<std::vector<quonet_core::Hash32>> packet_hash_buffer_ =
      std::make_shared<std::vector<quonet_core::Hash32>>();
  // Destinations whose identity was inserted since the last snapshot: only
  // their cached announces can carry app data the records lack, so only
  // theirs are parsed under the lock.
  DestinationSet inserted_since_snapshot_;
  // Set when more were inserted than the core holds: the set was let go and
  // the next snapshot treats every identity as inserted.
  bool inserted_overflow_ = false;
  // The latest snapshot that carried identities, and whether its refreshed
  // records are still to come: until they are, its announces are merged
  // nowhere, so the next snapshot takes every announce again.
  std::uint64_t snapshot_number_ = 0;
  bool refresh_pending_ = false;
  std::size_t inserted_cap_ = 0;
  std::size_t known_destinations_cap_ = SIZE_MAX;
  std::uint64_t known_destinations_generation_ = 0;
  std::uint64_t clock_epoch_ms_ = 0;
  bool known_destinations_dirty_ = false;
};

}  // namespace quonet_std::storage
