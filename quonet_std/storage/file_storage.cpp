#include "quonet_std/storage/file_storage.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "quonet_core/announce.h"
#include "quonet_core/log.h"
#include "quonet_std/atomic_file.h"
#include "quonet_std/clock.h"

namespace quonet_std::storage {

namespace {

constexpr std::string_view STORAGE_LOG = "quonet_std::storage::file_storage";

using quonet_core::log::Level;
using quonet_core::log::messagef;
namespace transport = quonet_core::transport;

// A ratchet received before this start counts as received at the clock's start.
std::uint64_t ratchet_time_ms(double received_secs, std::uint64_t epoch_ms) {
  double ms = received_secs * 1000.0 - static_cast<double>(epoch_ms);
  if (!(ms > 0)) return 0;
  if (ms >= 18446744073709549568.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

// A second name for a file that is about to be replaced:
// "{file}.damaged-{UTC time}", with "-{n}" when that is taken.
std::expected<std::filesystem::path, IoError> keep_damaged_copy(const std::filesystem::path& file) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = file.string() + ".damaged-" + stamp;
  for (int n = 0; n < 100; ++n) {
    std::filesystem::path aside = n == 0 ? base : fmt::format("{}-{}", base, n);
    // A hard link: the damaged bytes stay as they are under the new name
    // while the save renames a whole file over the old one.
    if (::link(file.c_str(), aside.c_str()) == 0) return aside;
    if (errno != EEXIST) return std::unexpected(IoError::from_errno(errno));
  }
  return std::unexpected(IoError::from_errno(EEXIST));
}

// The number of records written.
std::expected<std::size_t, RuntimeError> save_known_destinations_file(const std::filesystem::path& file,
                                                                       const KnownDestinationMap& records,
                                                                       std::size_t cap) {
  // Records on disk that this snapshot lacks were saved by another process
  // (or before a restart): keep them. The snapshot wins for the others, so
  // those are not even decoded.
  bool damaged = false;
  auto on_disk = read_known_destinations(file, &records, &damaged);
  if (!on_disk || damaged) {
    // What could not be read is not thrown away: a copy stays beside it.
    const std::string why = on_disk ? std::string("cut short or broken") : on_disk.error().text();
    auto aside = keep_damaged_copy(file);
    if (!aside) {
      return std::unexpected(RuntimeError::storage(fmt::format(
          "{} cannot be read whole ({}) and cannot be kept aside ({}); not replacing it", file.string(), why,
          aside.error().message)));
    }
    messagef(STORAGE_LOG, Level::Error, "{} cannot be read whole ({}); kept as {} before saving over it",
             file.string(), why, aside->string());
  }
  // The file stays within the cap too: of what only the disk holds, the
  // most recently heard fill what the snapshot leaves.
  if (on_disk) trim_known_destinations(*on_disk, cap > records.size() ? cap - records.size() : 0);
  quonet_core::Bytes encoded = encode_known_destinations(records, on_disk ? &*on_disk : nullptr);
  if (auto written = write_file_atomic(file, encoded, DirectorySync::ByCaller); !written) {
    return std::unexpected(RuntimeError::storage(written.error().text()));
  }
  return records.size() + (on_disk ? on_disk->size() : 0);
}

// A buffer a writer still reads is left to it and a new one is filled;
// once the writer has let go the buffer is refilled in place, so the copy
// under the lock touches no new memory.
template <typename T>
T& reusable_buffer(std::shared_ptr<T>& buffer) {
  if (buffer.use_count() > 1) {
    buffer = std::make_shared<T>();
  } else {
    // Pairs with the writer's release of its reference: what it read is
    // done before the buffer changes.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return *buffer;
}

std::expected<void, RuntimeError> save_packet_hashlist_file(const std::filesystem::path& file,
                                                             std::span<const quonet_core::Hash32> hashes) {
  quonet_core::Bytes encoded = encode_packet_hashlist(hashes);
  if (auto written = write_file_atomic(file, encoded, DirectorySync::ByCaller); !written) {
    return std::unexpected(RuntimeError::storage(written.error().text()));
  }
  return {};
}

}  // namespace

KnownDestinationMap refresh_known_destinations(const StorageSnapshot& snapshot) {
  KnownDestinationMap records = snapshot.known_destinations ? *snapshot.known_destinations : KnownDestinationMap{};
  if (!snapshot.core_identities) return records;
  CoreIdentityTables& core = *snapshot.core_identities;
  const transport::storage_detail::KeyLess less;
  std::sort(
      core.identities.begin(), core.identities.end(),
      [&less](const CoreIdentityCopy& a, const CoreIdentityCopy& b) { return less(a.destination, b.destination); });
  std::sort(
      core.announces.begin(), core.announces.end(),
      [&less](const CachedAnnounceCopy& a, const CachedAnnounceCopy& b) { return less(a.destination, b.destination); });
  auto hint = records.begin();
  auto announce = core.announces.begin();
  // The identities, the records and the announces all run in the same key
  // order, so each step moves the cursors a little.
  for (const CoreIdentityCopy& identity : core.identities) {
    const quonet_core::Hash16& destination = identity.destination;
    while (announce != core.announces.end() && less(announce->destination, destination)) ++announce;
    std::optional<quonet_core::Bytes> app_data;
    if (announce != core.announces.end() && announce->destination == destination) {
      app_data = quonet_core::announce_app_data(
          quonet_core::ByteView(core.announce_segments[announce->segment]).subspan(announce->at, announce->size));
      if (app_data && app_data->empty()) app_data.reset();
    }
    while (hint != records.end() && less(hint->first, destination)) ++hint;
    if (hint != records.end() && hint->first == destination) {
      KnownDestinationRecord& record = hint->second;
      record.time = core.time;
      record.public_key = identity.public_key;
      if (app_data) record.app_data = std::move(app_data);
    } else {
      hint = records.emplace_hint(
          hint, destination,
          KnownDestinationRecord{core.time, quonet_core::Bytes(32, 0), identity.public_key, std::move(app_data), {}});
    }
  }
  // Freed here rather than under the lock at the next snapshot.
  core.inserted.clear();
  core.next_inserted = core.inserted.end();
  // Every identity the core holds was refreshed just now, so the records
  // that go are those the core let go of longest ago: the node's own,
  // its links' and its paths' destinations stay.
  if (const std::size_t dropped = trim_known_destinations(records, snapshot.known_destinations_cap)) {
    messagef(STORAGE_LOG, Level::Debug, "Known destinations over their cap of {}: dropped the {} least recently heard",
             snapshot.known_destinations_cap, dropped);
  }
  return records;
}

StorageSaveResult save_storage_tables(StorageSnapshot snapshot) {
  StorageSaveResult result;
  if (!snapshot.known_destinations && !snapshot.packet_hashes) return result;
  std::shared_ptr<const KnownDestinationMap> records = snapshot.known_destinations;
  if (snapshot.core_identities) {
    // Refreshed whether or not the write succeeds, as the records in memory
    // follow the core either way.
    records = std::make_shared<const KnownDestinationMap>(refresh_known_destinations(snapshot));
    result.refreshed_known_destinations = records;
    result.snapshot_number = snapshot.snapshot_number;
  }
  // Held across the read-merge-write, so that a record another process
  // writes cannot fall between our read and our rename.
  auto lock = DirectoryLock::acquire(snapshot.directory);
  auto locked = [&]() -> std::expected<void, RuntimeError> {
    if (!lock) return std::unexpected(RuntimeError::storage("Failed to lock storage dir: " + lock.error().message));
    return {};
  };

  std::expected<void, RuntimeError> known = locked();
  std::size_t known_written = 0;
  if (records && known) {
    auto saved = save_known_destinations_file(snapshot.directory / KNOWN_DESTINATIONS_FILE, *records,
                                              snapshot.known_destinations_cap);
    if (saved) {
      known_written = *saved;
    } else {
      known = std::unexpected(saved.error());
    }
  }
  std::expected<void, RuntimeError> hashes = locked();
  if (snapshot.packet_hashes && hashes) {
    hashes = save_packet_hashlist_file(snapshot.directory / PACKET_HASHLIST_FILE, *snapshot.packet_hashes);
  }
  // One directory sync makes both renames durable.
  if ((snapshot.known_destinations && known) || (snapshot.packet_hashes && hashes)) {
    if (auto synced = sync_directory(snapshot.directory); !synced) {
      RuntimeError error = RuntimeError::storage("Failed to sync directory: " + synced.error().message);
      if (known) known = std::unexpected(error);
      if (hashes) hashes = std::unexpected(error);
    }
  }

  if (snapshot.known_destinations) {
    result.known_destinations.due = true;
    if (known) {
      messagef(STORAGE_LOG, Level::Debug, "Saved {} known destinations to storage", known_written);
      result.known_destinations.written = true;
      result.known_destinations.generation = snapshot.known_destinations_generation;
    } else {
      messagef(STORAGE_LOG, Level::Error, "Failed to save known_destinations: {}", known.error().text());
    }
  }
  if (snapshot.packet_hashes) {
    result.packet_hashes.due = true;
    if (hashes) {
      messagef(STORAGE_LOG, Level::Debug, "Saved {} packet hashes to storage", snapshot.packet_hashes->size());
      result.packet_hashes.written = true;
      result.packet_hashes.generation = snapshot.packet_hash_generation;
    } else {
      messagef(STORAGE_LOG, Level::Error, "Failed to save packet_hashlist: {}", hashes.error().text());
    }
  }
  return result;
}

FileStorage::FileStorage(std::filesystem::path directory)
    : directory_(std::move(directory)), ratchets_(directory_) {}

std::expected<FileStorage::Opened, RuntimeError> FileStorage::open(const std::filesystem::path& directory,
                                                                   transport::StorageCaps caps,
                                                                   UnreadableEntryReports& reports,
                                                                   std::optional<std::size_t> known_destinations_cap) {
  if (auto made = create_private_directories(directory); !made) {
    return std::unexpected(RuntimeError::storage("Failed to create storage dir: " + made.error().message));
  }
  caps.packet_cache = PACKET_CACHE_CAP;
  Opened opened{std::unique_ptr<FileStorage>(new FileStorage(directory)), transport::Storage(caps)};
  opened.persistence->inserted_cap_ = caps.known_identities;
  opened.persistence->known_destinations_cap_ = known_destinations_cap.value_or(
      caps.known_identities > SIZE_MAX / KNOWN_DESTINATIONS_PER_IDENTITY
          ? SIZE_MAX
          : static_cast<std::size_t>(caps.known_identities * KNOWN_DESTINATIONS_PER_IDENTITY));
  opened.persistence->load(opened.tables, reports);
  // Attached last: what the load puts into the core is on disk already.
  opened.tables.set_observer(opened.persistence.get());
  return opened;
}

void FileStorage::load(transport::Storage& tables, UnreadableEntryReports& reports) {
  bool damaged = false;
  if (auto records = read_known_destinations(directory_ / KNOWN_DESTINATIONS_FILE, nullptr, &damaged)) {
    if (damaged) {
      messagef(STORAGE_LOG, Level::Error,
               "known_destinations is cut short or broken: loaded the {} complete records before the damage",
               records->size());
    } else if (!records->empty()) {
      messagef(STORAGE_LOG, Level::Info, "Loaded {} known destinations from storage", records->size());
    }
    if (const std::size_t dropped = trim_known_destinations(*records, known_destinations_cap_)) {
      messagef(STORAGE_LOG, Level::Info, "Kept the {} most recently heard known destinations; {} older ones left out",
               records->size(), dropped);
    }
    known_destinations_ = std::make_shared<const KnownDestinationMap>(std::move(*records));
    // The destinations of one identity share its key, and a peer announcing
    // one identity under fresh names fills the file with them: each check
    // costs a modular square root, over a second for a full file, which
    // every attached program pays at its start. A key equal to the last one
    // found valid is not checked again.
    std::optional<quonet_core::Ed25519Key> last_valid;
    for (const auto& [destination, record] : *known_destinations_) {
      // Records whose key makes no identity stay in the file but not in the
      // core. Only the Ed25519 half can fail; checking it alone spares
      // building key objects that the core does not keep.
      quonet_core::Ed25519Key signing_half{};
      std::copy(record.public_key.begin() + 32, record.public_key.end(), signing_half.begin());
      if (signing_half != last_valid) {
        if (!quonet_core::ed25519_key_valid(signing_half)) continue;
        last_valid = signing_half;
      }
      transport::KnownIdentity identity;
      identity.public_key = record.public_key;
      if (record.app_data) identity.app_data = *record.app_data;
      if (record.packet_hash.size() == identity.packet_hash.size()) {
        std::copy(record.packet_hash.begin(), record.packet_hash.end(), identity.packet_hash.begin());
      }
      tables.insert_known_identity(destination, identity);
    }
  } else {
    messagef(STORAGE_LOG, Level::Warn, "Failed to load known_destinations: {}", records.error().text());
  }

  if (auto hashes = read_packet_hashlist(directory_ / PACKET_HASHLIST_FILE)) {
    if (!hashes->empty()) messagef(STORAGE_LOG, Level::Info, "Loaded {} packet hashes from storage", hashes->size());
    tables.restore_packet_hashes(*hashes);
  } else {
    messagef(STORAGE_LOG, Level::Warn, "Failed to load packet_hashlist: {}", hashes.error().text());
  }

  clock_epoch_ms_ = wall_unix_millis().value_or(0);

  // A directory that cannot be listed leaves its table empty; the node runs on.
  if (auto ratchets = ratchets_.load_ratchets(reports)) {
    for (const auto& stored : *ratchets) {
      tables.insert_known_ratchet(stored.destination, stored.ratchet,
                                  ratchet_time_ms(stored.received, clock_epoch_ms_));
    }
  }
  if (auto keys = ratchets_.load_ratchet_keys(reports)) {
    for (auto& stored : *keys) tables.insert_ratchet_keys(stored.destination, std::move(stored.keys));
  }
}

std::optional<StorageSnapshot> FileStorage::snapshot_dirty_tables(const transport::Storage& tables, bool in_steps) {
  const bool hashes_dirty = tables.packet_hashes_changed();
  if (!known_destinations_dirty_ && !hashes_dirty) {
    messagef(STORAGE_LOG, Level::Debug, "Flush skipped \u2014 nothing dirty");
    return std::nullopt;
  }
  StorageSnapshot snapshot;
  snapshot.directory = directory_;
  if (known_destinations_dirty_) {
    CoreIdentityTables& copy = reusable_buffer(core_identity_buffer_);
    copy.time = wall_unix_secs_float();
    copy.identities.clear();
    copy.announces.clear();
    copy.segments_used = 0;
    copy.identities.reserve(tables.known_identity_count());
    tables.for_each_known_identity_unordered(
        [&copy](const quonet_core::Hash16& destination, const transport::KnownIdentity& identity) {
          copy.identities.push_back({destination, identity.public_key});
        });
    // Only the cached announces of identities inserted since the last
    // snapshot can carry app data the records lack; the set goes whole.
    copy.every_announce = inserted_overflow_ || refresh_pending_;
    copy.next_identity = 0;
    copy.inserted = std::move(inserted_since_snapshot_);
    inserted_since_snapshot_.clear();
    copy.next_inserted = copy.inserted.begin();
    copy.announces.reserve(copy.every_announce ? copy.identities.size() : copy.inserted.size());
    inserted_overflow_ = false;
    refresh_pending_ = true;
    snapshot.known_destinations = known_destinations_;
    snapshot.core_identities = core_identity_buffer_;
    snapshot.snapshot_number = ++snapshot_number_;
    snapshot.known_destinations_cap = known_destinations_cap_;
    snapshot.known_destinations_generation = known_destinations_generation_;
  }
  snapshot.packet_hashes_due = hashes_dirty;
  if (!in_steps) {
    while (!snapshot.complete()) continue_snapshot(tables, snapshot, SIZE_MAX);
  }
  return snapshot;
}

void FileStorage::continue_snapshot(const transport::Storage& tables, StorageSnapshot& snapshot,
                                    std::size_t announces) {
  if (snapshot.packet_hashes_due) {
    std::vector<quonet_core::Hash32>& hashes = reusable_buffer(packet_hash_buffer_);
    hashes.clear();
    hashes.reserve(tables.packet_hash_count());
    tables.for_each_packet_hash([&hashes](const quonet_core::Hash32& hash) { hashes.push_back(hash); });
    snapshot.packet_hashes = packet_hash_buffer_;
    snapshot.packet_hash_generation = tables.packet_hash_generation();
    snapshot.packet_hashes_due = false;
    return;
  }
  copy_cached_announces(tables, snapshot, announces);
}

void FileStorage::copy_cached_announces(const transport::Storage& tables, StorageSnapshot& snapshot, std::size_t most) {
  if (!snapshot.core_identities || !snapshot.core_identities->announces_pending()) return;
  CoreIdentityTables& copy = *snapshot.core_identities;
  std::size_t bytes = 0;
  std::vector<const quonet_core::Bytes*>& held = copy.held_announces;
  held.clear();
  for (std::size_t n = 0; n < most && copy.announces_pending(); ++n) {
    const quonet_core::Hash16& destination =
        copy.every_announce ? copy.identities[copy.next_identity++].destination : *copy.next_inserted++;
    if (const quonet_core::Bytes* announce = tables.get_cached_announce(destination)) {
      copy.announces.push_back({destination, copy.segments_used, bytes, announce->size()});
      held.push_back(announce);
      bytes += announce->size();
    }
  }
  if (copy.segments_used == copy.announce_segments.size()) copy.announce_segments.emplace_back();
  quonet_core::Bytes& segment = copy.announce_segments[copy.segments_used++];
  segment.clear();
  segment.reserve(bytes);
  for (const quonet_core::Bytes* announce : held) segment.insert(segment.end(), announce->begin(), announce->end());
}

std::shared_ptr<const KnownDestinationMap> FileStorage::clear_after_save(transport::Storage& tables,
                                                                         const StorageSaveResult& result) {
  std::shared_ptr<const KnownDestinationMap> replaced;
  // Records refreshed from an older snapshot than the latest are passed
  // over: the latest one took every announce again.
  if (result.refreshed_known_destinations && refresh_pending_ && result.snapshot_number == snapshot_number_) {
    replaced = std::exchange(known_destinations_, result.refreshed_known_destinations);
    refresh_pending_ = false;
  }
  if (result.known_destinations.written &&
      result.known_destinations.generation == known_destinations_generation_) {
    known_destinations_dirty_ = false;
  }
  if (result.packet_hashes.written) tables.clear_packet_hashes_changed(result.packet_hashes.generation);
  return replaced;
}

void FileStorage::known_identity_inserted(const quonet_core::Hash16& destination, const transport::KnownIdentity&) {
  if (!inserted_overflow_) {
    if (inserted_since_snapshot_.size() < inserted_cap_) {
      inserted_since_snapshot_.insert(destination);
    } else {
      inserted_overflow_ = true;
      inserted_since_snapshot_.clear();
    }
  }
  ++known_destinations_generation_;
  known_destinations_dirty_ = true;
}

void FileStorage::known_ratchet_inserted(const quonet_core::Hash16& destination, const quonet_core::Hash32& ratchet,
                                         std::uint64_t time) {
  const double received = static_cast<double>(transport::storage_detail::saturating_add(time, clock_epoch_ms_)) / 1000.0;
  if (auto written = ratchets_.write_ratchet(destination, ratchet, received); !written) {
    messagef(STORAGE_LOG, Level::Warn, "Failed to persist known ratchet: {}", written.error().text());
  }
}

void FileStorage::ratchet_keys_inserted(const quonet_core::Hash16& destination, quonet_core::ByteView keys) {
  if (auto written = ratchets_.write_ratchet_keys(destination, keys); !written) {
    messagef(STORAGE_LOG, Level::Warn, "Failed to persist ratchet keys: {}", written.error().text());
  }
}

void FileStorage::known_ratchets_expired(std::span<const quonet_core::Hash16> destinations) {
  for (const auto& destination : destinations) ratchets_.remove_ratchet(destination);
}

void FileStorage::append_table_sizes(std::vector<transport::StorageTableSize>& rows) const {
  rows.push_back({"known_dest_entries", known_destinations_->size(), 0});
}

std::string FileStorage::memory_report() const {
  // A record's fixed part, then what its byte strings have allocated.
  constexpr std::uint64_t RECORD = 152;
  std::uint64_t raw = 0;
  for (const auto& [destination, record] : *known_destinations_) {
    raw += RECORD + record.packet_hash.capacity() + (record.app_data ? record.app_data->capacity() : 0);
  }
  return fmt::format("known_dest_entries: {} entries, raw {} bytes, estimated {} bytes (BTreeMap 1.5x)\n",
                     known_destinations_->size(), raw, raw * 3 / 2);
}

}  // namespace quonet_std::storage
