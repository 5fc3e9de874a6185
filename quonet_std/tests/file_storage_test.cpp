// The storage directory: loads of odd files written by Python's MessagePack,
// the exact layouts written back, generations and dirty flags across saves,
// the ratchet directories and the table-size rows.

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "quonet_core/announce.h"
#include "quonet_core/destination.h"
#include "quonet_core/identity.h"
#include "quonet_core/packet.h"
#include "quonet_core/random.h"
#include "quonet_std/clock.h"
#include "quonet_std/storage/file_storage.h"
#include "quonet_std/storage/storage_flush.h"
#include "support/record_capture.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

using namespace quonet_std::storage;
using quonet_core::Bytes;
using quonet_core::Hash16;
using quonet_core::Hash32;
using quonet_core::transport::KnownIdentity;
using quonet_core::transport::Storage;
using quonet_core::transport::StorageCaps;
using quonet_std_test::RecordCapture;
using quonet_std_test::TempDir;

Hash16 dest(std::uint8_t i) {
  Hash16 h;
  h.fill(i);
  return h;
}

Hash32 hash32(std::uint8_t i) {
  Hash32 h;
  h.fill(i);
  return h;
}

Hash16 text_key(std::string_view text) {
  Hash16 h{};
  std::copy(text.begin(), text.end(), h.begin());
  return h;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void put_file(const std::filesystem::path& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

KnownIdentity known_identity(quonet_core::RandomSource& random) {
  KnownIdentity record;
  record.public_key = quonet_core::get_public_key(quonet_core::generate_identity(random));
  return record;
}

FileStorage::Opened open_storage(const std::filesystem::path& dir) {
  return FileStorage::open(dir, StorageCaps::default_caps()).value();
}

std::size_t row(const Storage& tables, std::string_view name, std::uint64_t* cap = nullptr) {
  for (const auto& r : tables.storage_table_sizes()) {
    if (r.name == name) {
      if (cap != nullptr) *cap = r.cap;
      return r.entries;
    }
  }
  ADD_FAILURE() << "no row " << name;
  return 0;
}

std::size_t messages_with(const RecordCapture& log, std::string_view text) {
  return log.messages_containing(text).size();
}

nlohmann::json python_json(const std::vector<std::string>& args) {
  auto result = quonet_std_test::run_python_script("storage_oracle.py", args);
  EXPECT_EQ(result.status, 0) << result.err;
  return nlohmann::json::parse(result.out);
}

// A core as the driver will hold it behind its lock.
struct StorageCore {
  FileStorage::Opened opened;
  FileStorage& file_storage() { return *opened.persistence; }
  Storage& storage_tables() { return opened.tables; }
};

TEST(StorageFilesOracle, OddEntriesLoadAsTheFormatSaysAndSaveInTheExactLayout) {
  TempDir dir;
  nlohmann::json written = python_json({"write-odd", dir.path().string()});
  auto pk = [&](int i) { return written["keys"][std::to_string(i)].get<std::string>(); };

  RecordCapture log;
  auto opened = open_storage(dir.path());
  FileStorage& files = *opened.persistence;
  Storage& tables = opened.tables;
  const KnownDestinationMap& records = files.known_destinations();

  // Skipped: a 63-byte key, a 15-byte destination, three elements, a text
  // time, an integer key. Kept: the rest, the invalid point too.
  EXPECT_EQ(records.size(), 8u);
  for (int skipped : {3, 7, 9, 10}) EXPECT_FALSE(records.contains(dest(skipped))) << skipped;
  EXPECT_EQ(messages_with(log, "Loaded 8 known destinations from storage"), 1u);

  const auto& d1 = records.at(dest(1));
  EXPECT_EQ(d1.time, 1700000000.5);
  EXPECT_EQ(d1.use_marker.state, UseMarker::State::Marked);
  EXPECT_EQ(d1.app_data, bytes_of("app"));
  EXPECT_EQ(quonet_core::to_hex(d1.public_key), pk(1));
  EXPECT_EQ(records.at(dest(2)).time, 6.0) << "a later entry with the same key wins";
  EXPECT_EQ(records.at(dest(2)).use_marker.state, UseMarker::State::Empty);
  const auto& d4 = records.at(dest(4));
  EXPECT_EQ(d4.packet_hash, Bytes(32, 0)) << "an integer packet hash";
  EXPECT_FALSE(d4.app_data.has_value()) << "an empty bin is no app data";
  EXPECT_EQ(d4.use_marker, (UseMarker{UseMarker::State::Positive, 2.5}));
  EXPECT_EQ(records.at(dest(5)).time, 3.0);
  EXPECT_EQ(records.at(dest(5)).app_data, bytes_of("x"));
  EXPECT_EQ(records.at(dest(6)).time, 1.5) << "float32 time";
  const auto& text = records.at(text_key("abcdefghijklmnop"));
  EXPECT_EQ(text.packet_hash, bytes_of("short"));
  EXPECT_EQ(text.use_marker.state, UseMarker::State::Empty) << "NaN";
  EXPECT_EQ(records.at(dest(12)).app_data, bytes_of("late"));

  // The invalid point stays on record but makes no known identity.
  ASSERT_FALSE(quonet_core::identity_from_public_key(records.at(dest(11)).public_key));
  EXPECT_EQ(tables.get_known_identity(dest(11)), nullptr);
  for (int known : {1, 2, 4, 5, 6, 12}) EXPECT_NE(tables.get_known_identity(dest(known)), nullptr) << known;
  EXPECT_EQ(tables.get_known_identity(dest(1))->app_data, bytes_of("app"));

  // A duplicated hash loads once, a 16-byte one not at all.
  EXPECT_EQ(messages_with(log, "Loaded 2 packet hashes from storage"), 1u);
  EXPECT_TRUE(tables.has_packet_hash(hash32(1)));
  EXPECT_TRUE(tables.has_packet_hash(hash32(2)));
  EXPECT_EQ(row(tables, "packet_cache"), 2u);

  // Ratchets: the upper-case name loads, ".tmp" is left alone, an extra key
  // or a short ratchet deletes the file. An empty key file is deleted.
  const auto ratchets = dir / "ratchets";
  EXPECT_EQ(row(tables, "known_ratchets"), 1u);
  EXPECT_TRUE(std::filesystem::exists(ratchets / quonet_core::to_hex(dest(0xAC)).append(".tmp")));
  EXPECT_FALSE(std::filesystem::exists(ratchets / quonet_core::to_hex(dest(0xAD))));
  EXPECT_FALSE(std::filesystem::exists(ratchets / quonet_core::to_hex(dest(0xAE))));
  EXPECT_FALSE(std::filesystem::exists(dir / "ratchetkeys" / quonet_core::to_hex(dest(0xBA))));
  EXPECT_EQ(tables.ratchet_key_entries(dest(0xBB)), (Bytes{1, 2, 3}));
  EXPECT_EQ(tables.ratchet_key_entries(dest(0xBA)), std::nullopt);
  // Received long before this start: due for expiry at the clock's start.
  EXPECT_EQ(tables.expire_known_ratchets(1, 1), 1u);

  // Nothing loaded counts as a change.
  EXPECT_FALSE(files.snapshot_dirty_tables(tables).has_value());

  // A new identity with a cached announce, a packet hash and a ratchet.
  quonet_core::SeededRandom random(7);
  auto destination = quonet_core::create_destination(quonet_core::generate_identity(random),
                                                     quonet_core::Direction::In,
                                                     quonet_core::DestinationType::Single, "quonet", {"store"})
                         .value();
  Bytes app = bytes_of("fresh app data");
  auto announce = quonet_core::build_announce(destination, quonet_core::ByteView(app), random, 0, 1).value();
  tables.insert_cached_announce(destination.destination_hash, quonet_core::pack_packet(announce).value());
  KnownIdentity fresh;
  fresh.public_key = quonet_core::get_public_key(*destination.identity);
  tables.insert_known_identity(destination.destination_hash, fresh);
  tables.add_packet_hash(hash32(9));
  tables.insert_known_ratchet(dest(0xCC), hash32(0x55), 2500);

  quonet_std::TrackedMutex<StorageCore> core(StorageCore{std::move(opened)});
  const double before = quonet_std::wall_unix_secs_float();
  flush_storage_now(core);
  {
    auto guard = quonet_std::lock_or_recover(core);
    EXPECT_FALSE(guard->file_storage().known_destinations_dirty());
    EXPECT_FALSE(guard->storage_tables().packet_hashes_changed());
  }

  nlohmann::json layout = python_json({"layout", dir.path().string()});
  EXPECT_TRUE(layout["known_roundtrip"]) << "Python's writer gives the same bytes";
  EXPECT_TRUE(layout["hashes_roundtrip"]);
  const auto& known = layout["known"];
  EXPECT_EQ(known.size(), 9u);
  for (const auto& [key, entry] : known.items()) {
    EXPECT_EQ(entry["key_kind"], "bin") << key;
    ASSERT_EQ(entry["kinds"].size(), 5u) << key;
    EXPECT_EQ(entry["kinds"][0], "float") << key;
    EXPECT_EQ(entry["kinds"][1], "bin") << key;
    EXPECT_EQ(entry["kinds"][2], "bin") << key;
    EXPECT_TRUE(entry["kinds"][3] == "bin" || entry["kinds"][3] == "nil") << key;
  }
  auto entry = [&](const Hash16& key) { return known[quonet_core::to_hex(key)]; };
  EXPECT_EQ(entry(dest(1))["kinds"][4], "int");
  EXPECT_EQ(entry(dest(1))["values"][4], -1) << "the fifth element -3 comes back as -1";
  EXPECT_EQ(entry(dest(2))["kinds"][4], "int");
  EXPECT_EQ(entry(dest(2))["values"][4], 0);
  EXPECT_EQ(entry(dest(4))["kinds"][4], "float");
  EXPECT_EQ(entry(dest(4))["values"][4], 2.5);
  EXPECT_EQ(entry(dest(4))["values"][1], std::string(64, '0'));
  EXPECT_EQ(entry(dest(11))["values"][0], 11.0) << "a record the core does not know is left as it was";
  EXPECT_EQ(entry(text_key("abcdefghijklmnop"))["values"][1], quonet_core::to_hex(bytes_of("short")));
  EXPECT_GE(entry(dest(1))["values"][0].get<double>(), before) << "refreshed from the core";
  const auto& made = entry(destination.destination_hash);
  EXPECT_EQ(made["values"][1], std::string(64, '0'));
  EXPECT_EQ(made["values"][2], quonet_core::to_hex(fresh.public_key));
  EXPECT_EQ(made["values"][3], quonet_core::to_hex(app)) << "app data parsed from the cached announce";
  EXPECT_EQ(made["values"][4], 0);
  EXPECT_GE(made["values"][0].get<double>(), before);

  EXPECT_EQ(layout["hash_kinds"], nlohmann::json::array({"bin"}));
  EXPECT_EQ(layout["hashes"].size(), 3u);

  const auto& ratchet = layout["ratchets"][quonet_core::to_hex(dest(0xCC))];
  EXPECT_EQ(ratchet["keys"], nlohmann::json::array({"ratchet", "received"}));
  EXPECT_EQ(ratchet["kinds"], nlohmann::json::array({"bin", "float"}));
  EXPECT_TRUE(ratchet["roundtrip"]);
  auto guard = quonet_std::lock_or_recover(core);
  EXPECT_DOUBLE_EQ(ratchet["values"][1].get<double>(),
                   static_cast<double>(guard->file_storage().clock_epoch_ms() + 2500) / 1000.0);
}

TEST(FileStorageLoad, FortyUnreadableEntriesNameThirtyTwoAndOneSummary) {
  TempDir dir;
  std::filesystem::create_directories(dir / "ratchets");
  std::filesystem::create_directories(dir / "ratchetkeys");
  for (int i = 0; i < 20; ++i) {
    put_file(dir / "ratchets" / ("not-a-hash-" + std::to_string(i)), {1});
    put_file(dir / "ratchetkeys" / ("abcd" + std::to_string(i)), {1});
  }
  put_file(dir / "ratchets" / std::string("\xff\xfe-bad-text"), {1});
  RecordCapture log;
  UnreadableEntryReports reports;
  ASSERT_TRUE(FileStorage::open(dir.path(), StorageCaps::default_caps(), reports));
  EXPECT_EQ(messages_with(log, "Skipping unreadable storage entry: "), 32u);
  EXPECT_EQ(messages_with(log, "32 unreadable storage entries named; further ones are skipped silently"), 1u);
  // A second open of the same process names nothing again.
  ASSERT_TRUE(FileStorage::open(dir.path(), StorageCaps::default_caps(), reports));
  EXPECT_EQ(messages_with(log, "unreadable storage entr"), 33u);
}

TEST(FileStorageLoad, MissingDirectoryAndFilesGiveEmptyTablesSilently) {
  TempDir dir;
  RecordCapture log;
  auto opened = FileStorage::open(dir / "a/b/storage", StorageCaps::default_caps());
  ASSERT_TRUE(opened);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/storage"));
  EXPECT_TRUE(opened->persistence->known_destinations().empty());
  for (const auto& entry : log.entries()) EXPECT_GT(entry.level, quonet_core::log::Level::Info) << entry.message;

  // A file where the directory should be is the one failure of the open.
  put_file(dir / "plain", {1});
  auto failed = FileStorage::open(dir / "plain" / "storage", StorageCaps::default_caps());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("storage error: Failed to create storage dir: ")) << failed.error().text();
}

// Records whose Ed25519 half is no curve point stay in the file but not in
// the core, wherever they lie among records of identities that share one
// key (which are checked once per run of equal keys).
TEST(FileStorageLoad, RecordsOfKeysThatMakeNoIdentityStayOutOfTheCore) {
  TempDir dir;
  quonet_core::SeededRandom random(43);
  const KnownIdentity first = known_identity(random);
  const KnownIdentity second = known_identity(random);
  KnownIdentity no_point = first;
  // y = 2^255 - 1 is past the field's prime.
  std::fill(no_point.public_key.begin() + 32, no_point.public_key.end(), 0xFF);
  no_point.public_key[63] = 0x7F;
  // Names in file order: runs of the first identity, broken by a bad key,
  // by the second identity, and by a bad key right after a good one.
  const std::vector<const KnownIdentity*> order{&first, &first, &no_point, &first, &second, &first,
                                                &first, &no_point, &no_point, &second, &second, &first};
  {
    auto opened = open_storage(dir.path());
    for (std::size_t i = 0; i < order.size(); ++i) {
      opened.tables.insert_known_identity(dest(static_cast<std::uint8_t>(i + 1)), *order[i]);
    }
    auto result = save_storage_tables(*opened.persistence->snapshot_dirty_tables(opened.tables));
    ASSERT_TRUE(result.known_destinations.written);
  }
  auto again = open_storage(dir.path());
  EXPECT_EQ(again.persistence->known_destinations().size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(i);
    const KnownIdentity* held = again.tables.get_known_identity(dest(static_cast<std::uint8_t>(i + 1)));
    if (order[i] == &no_point) {
      EXPECT_EQ(held, nullptr);
    } else {
      ASSERT_NE(held, nullptr);
      EXPECT_EQ(held->public_key, order[i]->public_key);
    }
  }
}

TEST(FileStorageLoad, UndecodableFilesFallBackToEmptyTablesWithAWarning) {
  Bytes deep(1100, 0x91);
  deep.push_back(0xC0);
  struct Case {
    const char* file;
    Bytes content;
    const char* warning;
  } cases[] = {
      {"known_destinations", {0x93, 0x01}, "Failed to load known_destinations: serialization error: "},
      {"known_destinations", {0x90}, "Failed to load known_destinations: serialization error: known_destinations: expected map"},
      {"known_destinations", deep, "Failed to load known_destinations: serialization error: "},
      {"known_destinations", {}, "Failed to load known_destinations: serialization error: "},
      {"packet_hashlist", {0x80}, "Failed to load packet_hashlist: serialization error: packet_hashlist: expected array"},
      {"packet_hashlist", {0xC1}, "Failed to load packet_hashlist: serialization error: "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    put_file(dir / c.file, c.content);
    RecordCapture log;
    auto opened = FileStorage::open(dir.path(), StorageCaps::default_caps());
    ASSERT_TRUE(opened);
    EXPECT_EQ(messages_with(log, c.warning), 1u) << c.warning;
  }
  // A directory in the file's place is a read error, not an empty file.
  TempDir dir;
  std::filesystem::create_directories(dir / "known_destinations");
  RecordCapture log;
  ASSERT_TRUE(FileStorage::open(dir.path(), StorageCaps::default_caps()));
  EXPECT_EQ(messages_with(log, "Failed to load known_destinations: storage error: Is a directory"), 1u);
}

TEST(PacketHashGenerations, TheFiftyThousandFirstHashRotates) {
  TempDir dir;
  auto opened = open_storage(dir.path());
  Storage& tables = opened.tables;
  std::uint64_t cap = 0;
  row(tables, "packet_cache", &cap);
  EXPECT_EQ(cap, 50000u);

  auto nth = [](std::uint32_t n) {
    Hash32 h{};
    h[0] = 0xEE;
    std::memcpy(h.data() + 1, &n, sizeof n);
    return h;
  };
  const Hash32 first = nth(0);
  std::uint32_t n = 0;
  for (; n < 50000; ++n) tables.add_packet_hash(nth(n));
  EXPECT_EQ(row(tables, "packet_cache_prev"), 0u);
  tables.add_packet_hash(nth(n++));  // the 50,001st
  EXPECT_EQ(row(tables, "packet_cache"), 0u);
  EXPECT_EQ(row(tables, "packet_cache_prev"), 50001u);
  EXPECT_TRUE(tables.has_packet_hash(first)) << "one rotation ago";
  for (std::uint32_t i = 0; i < 50001; ++i) tables.add_packet_hash(nth(n++));
  EXPECT_FALSE(tables.has_packet_hash(first)) << "two rotations ago";
  EXPECT_TRUE(tables.has_packet_hash(nth(50001)));
  EXPECT_EQ(tables.packet_hash_generation(), 100002u);
}

TEST(FileStorageFlush, AChangeDuringASaveKeepsItsDirtyFlag) {
  TempDir dir;
  quonet_core::SeededRandom random(3);
  quonet_std::TrackedMutex<StorageCore> core(StorageCore{open_storage(dir.path())});
  {
    auto guard = quonet_std::lock_or_recover(core);
    guard->storage_tables().insert_known_identity(dest(1), known_identity(random));
    guard->storage_tables().add_packet_hash(hash32(1));
  }
  // The worker runs the job only when told to, so the change below lands
  // while the save is in flight.
  std::function<void()> parked;
  auto job = begin_storage_flush(core, [&](std::function<void()> f) { parked = std::move(f); });
  ASSERT_TRUE(job);
  {
    auto guard = quonet_std::lock_or_recover(core);
    guard->storage_tables().insert_known_identity(dest(2), known_identity(random));
  }
  std::thread worker(parked);
  worker.join();
  complete_storage_flush(core, std::move(*job));
  {
    auto guard = quonet_std::lock_or_recover(core);
    EXPECT_TRUE(guard->file_storage().known_destinations_dirty()) << "changed while saving";
    EXPECT_FALSE(guard->storage_tables().packet_hashes_changed()) << "unchanged while saving";
  }
  EXPECT_EQ(read_known_destinations(dir / "known_destinations")->size(), 1u);

  // A job the worker dropped failed: both flags stay set.
  {
    auto guard = quonet_std::lock_or_recover(core);
    guard->storage_tables().add_packet_hash(hash32(2));
  }
  RecordCapture log;
  auto dropped = begin_storage_flush(core, [](std::function<void()>) {});
  ASSERT_TRUE(dropped);
  complete_storage_flush(core, std::move(*dropped));
  EXPECT_EQ(messages_with(log, "Storage flush write task failed: "), 1u);
  {
    auto guard = quonet_std::lock_or_recover(core);
    EXPECT_TRUE(guard->file_storage().known_destinations_dirty());
    EXPECT_TRUE(guard->storage_tables().packet_hashes_changed());
  }

  // The next flush saves everything and clears both.
  auto next = begin_storage_flush(core, [](std::function<void()> f) { f(); });
  ASSERT_TRUE(next);
  complete_storage_flush(core, std::move(*next));
  auto guard = quonet_std::lock_or_recover(core);
  EXPECT_FALSE(guard->file_storage().known_destinations_dirty());
  EXPECT_FALSE(guard->storage_tables().packet_hashes_changed());
  EXPECT_EQ(read_known_destinations(dir / "known_destinations")->size(), 2u);
  EXPECT_EQ(read_packet_hashlist(dir / "packet_hashlist")->size(), 2u);
}

// Announces of one identity, one for each app data, to be cached for many
// destinations: the storage files an announce under the key it is given.
struct AnnouncePool {
  KnownIdentity identity;
  std::vector<Bytes> packets;
  // What each announce gives a record: an empty app data is none.
  std::vector<std::optional<Bytes>> app_data;
};

AnnouncePool announce_pool(quonet_core::RandomSource& random, const std::vector<std::string>& payloads) {
  auto destination = quonet_core::create_destination(quonet_core::generate_identity(random), quonet_core::Direction::In,
                                                     quonet_core::DestinationType::Single, "quonet", {"pool"})
                         .value();
  AnnouncePool pool;
  pool.identity.public_key = quonet_core::get_public_key(*destination.identity);
  for (const std::string& payload : payloads) {
    const Bytes app = bytes_of(payload);
    auto announce = quonet_core::build_announce(destination, quonet_core::ByteView(app), random, 0, 1).value();
    pool.packets.push_back(quonet_core::pack_packet(announce).value());
    pool.app_data.push_back(payload.empty() ? std::nullopt : std::optional<Bytes>(app));
  }
  return pool;
}

// What a fresh open of the directory loads is what the flushes left in
// memory, record by record, and what the test put into the core: the
// snapshot copies announces over several holds of the lock, the writer
// merges them, and a change made while it writes waits for the next flush.
// A flush whose job never ran leaves its announces to the next one.
TEST(FileStorageFlush, AFreshOpenLoadsExactlyWhatTheFlushesSaved) {
  TempDir dir;
  quonet_core::SeededRandom random(21);
  const AnnouncePool pool = announce_pool(random, {"alpha", "", "a longer app data", "z"});
  // More announces than one hold copies.
  const std::uint32_t count = static_cast<std::uint32_t>(FileStorage::ANNOUNCES_PER_HOLD) + 300;
  auto name = [](std::uint32_t i) {
    Hash16 h{};
    h[0] = 0x5e;
    std::memcpy(h.data() + 1, &i, sizeof i);
    return h;
  };
  // The app data each destination's record must carry; every fifth has no
  // cached announce.
  std::vector<std::optional<Bytes>> expected(count + 2);
  quonet_std::TrackedMutex<StorageCore> core(StorageCore{open_storage(dir.path())});
  auto announce = [&](std::uint32_t i, std::size_t which) {
    auto guard = quonet_std::lock_or_recover(core);
    guard->storage_tables().insert_cached_announce(name(i), pool.packets[which]);
    guard->storage_tables().insert_known_identity(name(i), pool.identity);
  };
  for (std::uint32_t i = 0; i < count; ++i) {
    if (i % 5 == 4) {
      auto guard = quonet_std::lock_or_recover(core);
      guard->storage_tables().insert_known_identity(name(i), pool.identity);
    } else {
      announce(i, i % pool.packets.size());
      expected[i] = pool.app_data[i % pool.packets.size()];
    }
  }
  {
    auto guard = quonet_std::lock_or_recover(core);
    for (std::uint8_t i = 1; i <= 3; ++i) guard->storage_tables().add_packet_hash(hash32(i));
  }

  // A fresh open loads every record the flushes made and nothing else.
  auto expect_loaded = [&](std::uint32_t known, double after) {
    auto again = open_storage(dir.path());
    const KnownDestinationMap& loaded = again.persistence->known_destinations();
    auto guard = quonet_std::lock_or_recover(core);
    const KnownDestinationMap& saved = guard->file_storage().known_destinations();
    ASSERT_EQ(loaded.size(), known);
    ASSERT_EQ(saved.size(), known);
    for (std::uint32_t i = 0; i < known; ++i) {
      SCOPED_TRACE(i);
      const auto found = loaded.find(name(i));
      ASSERT_NE(found, loaded.end());
      const KnownDestinationRecord& record = found->second;
      EXPECT_TRUE(record == saved.at(name(i))) << "loaded other than what was in memory";
      EXPECT_EQ(record.app_data, expected[i]);
      EXPECT_EQ(record.public_key, pool.identity.public_key);
      EXPECT_EQ(record.packet_hash, Bytes(32, 0));
      EXPECT_EQ(record.use_marker.state, UseMarker::State::Empty);
      EXPECT_GE(record.time, after);
      const KnownIdentity* identity = again.tables.get_known_identity(name(i));
      ASSERT_NE(identity, nullptr);
      EXPECT_EQ(identity->app_data, expected[i].value_or(Bytes{}));
    }
    for (std::uint8_t i = 1; i <= 3; ++i) EXPECT_TRUE(again.tables.has_packet_hash(hash32(i)));
  };

  const double before = quonet_std::wall_unix_secs_float();
  std::function<void()> parked;
  auto job = begin_storage_flush(core, [&](std::function<void()> f) { parked = std::move(f); });
  ASSERT_TRUE(job);
  // While the save is in flight: a new destination, and another announced
  // again with other app data.
  announce(count, 0);
  announce(0, 2);
  std::thread(parked).join();
  ASSERT_TRUE(complete_storage_flush(core, std::move(*job)));
  EXPECT_TRUE(quonet_std::lock_or_recover(core)->file_storage().known_destinations_dirty());
  expect_loaded(count, before);

  // The next flush writes both changes.
  expected[count] = pool.app_data[0];
  expected[0] = pool.app_data[2];
  const double second = quonet_std::wall_unix_secs_float();
  ASSERT_TRUE(flush_storage_now(core));
  EXPECT_FALSE(quonet_std::lock_or_recover(core)->file_storage().known_destinations_dirty());
  expect_loaded(count + 1, second);

  // A job that never ran took the only note of the new announce with it.
  announce(count + 1, 3);
  expected[count + 1] = pool.app_data[3];
  auto dropped = begin_storage_flush(core, [](std::function<void()>) {});
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(complete_storage_flush(core, std::move(*dropped)));
  const double third = quonet_std::wall_unix_secs_float();
  ASSERT_TRUE(flush_storage_now(core));
  expect_loaded(count + 2, third);
}

// Two saves in flight, the older finishing after the newer snapshot was
// taken (before or after the newer's own save): the older one's refreshed
// records lack what only the newer copied (the app data of a destination
// announced between the two), so they are passed over whatever the order,
// and that app data survives every later flush.
TEST(FileStorageFlush, AnOlderSnapshotsLateSaveIsNotTaken) {
  const struct {
    const char* name;
    bool older_first;
  } cases[] = {{"the older save finishes first", true}, {"the older save finishes last", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    quonet_core::SeededRandom random(22);
    const AnnouncePool pool = announce_pool(random, {"first", "second", "third"});
    auto opened = open_storage(dir.path());
    Storage& tables = opened.tables;
    FileStorage& files = *opened.persistence;
    auto announce = [&](std::uint8_t i, std::size_t which) {
      tables.insert_cached_announce(dest(i), pool.packets[which]);
      tables.insert_known_identity(dest(i), pool.identity);
    };
    announce(1, 0);
    auto older = files.snapshot_dirty_tables(tables);
    ASSERT_TRUE(older);
    announce(2, 1);
    auto newer = files.snapshot_dirty_tables(tables);
    ASSERT_TRUE(newer);

    std::optional<StorageSaveResult> newer_result;
    if (!c.older_first) newer_result = save_storage_tables(std::move(*newer));
    const StorageSaveResult older_result = save_storage_tables(std::move(*older));
    ASSERT_TRUE(older_result.refreshed_known_destinations);
    ASSERT_EQ(older_result.refreshed_known_destinations->size(), 1u) << "the older snapshot knew one destination";
    if (!newer_result) {
      const auto before = files.known_destinations().size();
      files.clear_after_save(tables, older_result);
      EXPECT_EQ(files.known_destinations().size(), before) << "an older snapshot's records taken";
      newer_result = save_storage_tables(std::move(*newer));
      files.clear_after_save(tables, *newer_result);
    } else {
      files.clear_after_save(tables, *newer_result);
      files.clear_after_save(tables, older_result);
    }
    const KnownDestinationMap& records = files.known_destinations();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records.at(dest(1)).app_data, pool.app_data[0]);
    EXPECT_EQ(records.at(dest(2)).app_data, pool.app_data[1]);

    // The next flush, then a fresh open: every app data is still there.
    announce(3, 2);
    auto next = files.snapshot_dirty_tables(tables);
    ASSERT_TRUE(next);
    const StorageSaveResult next_result = save_storage_tables(std::move(*next));
    ASSERT_TRUE(next_result.known_destinations.written);
    files.clear_after_save(tables, next_result);
    auto again = open_storage(dir.path());
    const KnownDestinationMap& loaded = again.persistence->known_destinations();
    ASSERT_EQ(loaded.size(), 3u);
    for (std::uint8_t i = 1; i <= 3; ++i) {
      SCOPED_TRACE(static_cast<int>(i));
      EXPECT_EQ(loaded.at(dest(i)).app_data, pool.app_data[i - 1]);
      EXPECT_EQ(again.tables.get_known_identity(dest(i))->app_data, pool.app_data[i - 1].value_or(Bytes{}));
    }
  }
}

// A save that ends without a result failed, whether its job threw or the
// worker never ran it: it is reported and counted as failed, and both flags
// stay set for the next flush.
TEST(FileStorageFlush, ASaveJobThatEndsWithoutAResultCountsAsFailed) {
  using Core = quonet_std::TrackedMutex<StorageCore>;
  struct Case {
    const char* name;
    // Runs the flush; true when it counted as a success.
    std::function<bool(Core&)> flush;
    const char* error;
  };
  const std::vector<Case> cases{
      {"the job threw",
       [](Core& core) {
         auto job = begin_storage_flush(core, [](std::function<void()>) {});
         StorageFlushJob threw = std::async(
             std::launch::async, []() -> StorageSaveResult { throw std::runtime_error("the disk went away"); });
         return complete_storage_flush(core, std::move(threw)).has_value();
       },
       "Storage flush write task failed: the disk went away"},
      {"the worker dropped the job", [](Core& core) { return flush_storage_now(core, [](std::function<void()>) {}); },
       "Storage flush write task failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    quonet_core::SeededRandom random(8);
    Core core(StorageCore{open_storage(dir.path())});
    {
      auto guard = quonet_std::lock_or_recover(core);
      guard->storage_tables().insert_known_identity(dest(1), known_identity(random));
      guard->storage_tables().add_packet_hash(hash32(1));
    }
    RecordCapture log;
    EXPECT_FALSE(c.flush(core));
    EXPECT_EQ(messages_with(log, c.error), 1u);
    {
      auto guard = quonet_std::lock_or_recover(core);
      EXPECT_TRUE(guard->file_storage().known_destinations_dirty());
      EXPECT_TRUE(guard->storage_tables().packet_hashes_changed());
    }
    EXPECT_TRUE(flush_storage_now(core));
    EXPECT_EQ(read_known_destinations(dir / "known_destinations")->size(), 1u);
    EXPECT_EQ(read_packet_hashlist(dir / "packet_hashlist")->size(), 1u);
  }
}

TEST(FileStorageFlush, NothingDirtyIsSkippedAndAFailedSaveKeepsTheFlags) {
  TempDir dir;
  quonet_core::SeededRandom random(4);
  auto opened = open_storage(dir.path());
  RecordCapture log;
  EXPECT_FALSE(opened.persistence->snapshot_dirty_tables(opened.tables));
  EXPECT_EQ(messages_with(log, "Flush skipped \u2014 nothing dirty"), 1u);

  opened.tables.insert_known_identity(dest(1), known_identity(random));
  opened.tables.add_packet_hash(hash32(1));
  auto snapshot = opened.persistence->snapshot_dirty_tables(opened.tables);
  ASSERT_TRUE(snapshot);
  // The targets cannot be replaced: directories stand in their place.
  std::filesystem::create_directories(dir / "known_destinations" / "x");
  std::filesystem::create_directories(dir / "packet_hashlist" / "x");
  StorageSaveResult result = save_storage_tables(std::move(*snapshot));
  EXPECT_FALSE(result.known_destinations.written);
  EXPECT_FALSE(result.packet_hashes.written);
  // A directory is not a file to read or replace: it stays.
  EXPECT_EQ(messages_with(log, "Failed to save known_destinations: storage error: "), 1u);
  EXPECT_EQ(messages_with(log, "Failed to save packet_hashlist: storage error: Failed to rename temp file: "), 1u);
  opened.persistence->clear_after_save(opened.tables, result);
  EXPECT_TRUE(opened.persistence->known_destinations_dirty());
  EXPECT_TRUE(opened.tables.packet_hashes_changed());
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
  }
}

TEST(FileStorageFlush, ASaveKeepsRecordsAnotherWriterSavedAndItsOwnWin) {
  TempDir dir;
  quonet_core::SeededRandom random(5);
  auto first = open_storage(dir.path());
  auto second = open_storage(dir.path());
  KnownIdentity shared = known_identity(random);
  first.tables.insert_known_identity(dest(1), known_identity(random));
  first.tables.insert_known_identity(dest(3), shared);
  second.tables.insert_known_identity(dest(2), known_identity(random));
  KnownIdentity replaced = known_identity(random);
  second.tables.insert_known_identity(dest(3), replaced);

  auto flush = [](FileStorage::Opened& o) {
    auto result = save_storage_tables(*o.persistence->snapshot_dirty_tables(o.tables));
    o.persistence->clear_after_save(o.tables, result);
    EXPECT_FALSE(o.persistence->known_destinations_dirty());
  };
  flush(first);
  flush(second);
  auto on_disk = read_known_destinations(dir / "known_destinations").value();
  ASSERT_EQ(on_disk.size(), 3u);
  EXPECT_EQ(on_disk.at(dest(3)).public_key, replaced.public_key) << "the saving snapshot wins";
  EXPECT_EQ(on_disk.at(dest(1)).public_key, first.tables.get_known_identity(dest(1))->public_key);
}

// One peer announcing one identity under ever new names: the core holds its
// cap, and the records, the file and the set of names inserted between two
// flushes hold theirs; what the core still holds is never what goes.
TEST(FileStorageFlush, AFloodOfNewNamesKeepsRecordsWithinTheirCap) {
  TempDir dir;
  StorageCaps caps = StorageCaps::default_caps();
  caps.known_identities = 100;
  auto opened = FileStorage::open(dir.path(), caps).value();
  ASSERT_EQ(opened.persistence->known_destinations_cap(), 200u);
  KnownIdentity identity;
  identity.public_key.fill(9);
  std::uint32_t next = 0;
  for (std::size_t round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // Records made by different flushes differ in time.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    for (int i = 0; i < 500; ++i, ++next) {
      Hash16 name{};
      std::memcpy(name.data(), &next, sizeof next);
      opened.tables.insert_known_identity(name, identity);
      ASSERT_LE(opened.persistence->inserted_since_snapshot(), 100u);
    }
    auto result = save_storage_tables(*opened.persistence->snapshot_dirty_tables(opened.tables));
    ASSERT_TRUE(result.known_destinations.written);
    opened.persistence->clear_after_save(opened.tables, result);
    const KnownDestinationMap& records = opened.persistence->known_destinations();
    // Each flush adds the 100 the core holds.
    const std::size_t expected = std::min<std::size_t>(100 * (round + 1), 200);
    EXPECT_EQ(records.size(), expected);
    EXPECT_EQ(read_known_destinations(dir / "known_destinations")->size(), expected);
    std::size_t held = 0;
    opened.tables.for_each_known_identity([&](const Hash16& name, const KnownIdentity&) {
      ++held;
      EXPECT_TRUE(records.contains(name)) << "a name the core holds was dropped";
    });
    EXPECT_EQ(held, 100u);
  }
  // A restart with a smaller cap keeps the most recently heard.
  auto again = FileStorage::open(dir.path(), caps, UnreadableEntryReports::process_wide(), 50).value();
  EXPECT_EQ(again.persistence->known_destinations().size(), 50u);
}

// A file cut short (or not MessagePack at all) loses nothing at the next
// save: the complete records before the damage are loaded and written back,
// and the damaged bytes stay beside the new file under a name of their own.
TEST(FileStorageFlush, ADamagedFileKeepsItsCompleteRecordsAndACopy) {
  KnownDestinationMap five_hundred;
  for (std::uint16_t i = 0; i < 500; ++i) {
    Hash16 key{};
    key[0] = static_cast<std::uint8_t>(i >> 8);
    key[1] = static_cast<std::uint8_t>(i);
    KnownDestinationRecord record;
    record.time = 1.7e9 + i;
    record.packet_hash = Bytes(32, 0);
    record.public_key.fill(static_cast<std::uint8_t>(i));
    five_hundred.emplace(key, record);
  }
  const Bytes whole = encode_known_destinations(five_hundred);
  struct Case {
    std::string name;
    Bytes content;
    std::size_t complete;
  };
  const std::vector<Case> cases{
      {"one byte short", Bytes(whole.begin(), whole.end() - 1), 499},
      {"cut inside the tenth record", Bytes(whole.begin(), whole.begin() + 3 + 9 * 130 + 40), 9},
      {"not MessagePack", Bytes{0xc1, 0x00, 0x01}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir / "known_destinations";
    put_file(file, c.content);
    bool damaged = false;
    auto tolerant = read_known_destinations(file, nullptr, &damaged);
    if (c.complete > 0) {
      ASSERT_TRUE(tolerant);
      EXPECT_TRUE(damaged);
      EXPECT_EQ(tolerant->size(), c.complete);
      EXPECT_FALSE(read_known_destinations(file)) << "a strict read still refuses it";
    }

    RecordCapture log;
    quonet_core::SeededRandom random(6);
    auto opened = open_storage(dir.path());
    opened.tables.insert_known_identity(dest(0xee), known_identity(random));
    auto result = save_storage_tables(*opened.persistence->snapshot_dirty_tables(opened.tables));
    ASSERT_TRUE(result.known_destinations.written);

    auto saved = read_known_destinations(file).value();
    EXPECT_EQ(saved.size(), c.complete + 1);
    for (const auto& [key, record] : saved) {
      // Records whose key makes an identity were refreshed by the save.
      if (key != dest(0xee)) {
        EXPECT_EQ(record.public_key, five_hundred.at(key).public_key);
        EXPECT_EQ(record.packet_hash, five_hundred.at(key).packet_hash);
      }
    }
    std::vector<std::filesystem::path> copies;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (entry.path().filename().string().starts_with("known_destinations.damaged-")) copies.push_back(entry.path());
    }
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(file_bytes(copies[0]), c.content);
    EXPECT_EQ(messages_with(log, file.string() + " cannot be read whole"), 1u);
    EXPECT_EQ(messages_with(log, "kept as " + copies[0].string() + " before saving over it"), 1u);

    // The next save finds a whole file and keeps no second copy.
    opened.persistence->clear_after_save(opened.tables, result);
    opened.tables.insert_known_identity(dest(0xef), known_identity(random));
    save_storage_tables(*opened.persistence->snapshot_dirty_tables(opened.tables));
    EXPECT_EQ(read_known_destinations(file)->size(), c.complete + 2);
    EXPECT_EQ(messages_with(log, "cannot be read whole"), 1u);
  }
}

TEST(RatchetFiles, TheObserverWritesAndRemovesThemAndAFailureOnlyWarns) {
  TempDir dir;
  auto opened = open_storage(dir.path());
  Storage& tables = opened.tables;
  tables.insert_known_ratchet(dest(1), hash32(0x41), 5000);
  tables.insert_ratchet_keys(dest(2), Bytes{9, 8, 7});
  const auto ratchet_file = dir / "ratchets" / quonet_core::to_hex(dest(1));
  ASSERT_TRUE(std::filesystem::exists(ratchet_file));
  EXPECT_EQ(file_bytes(dir / "ratchetkeys" / quonet_core::to_hex(dest(2))), (Bytes{9, 8, 7}));

  // A fresh open reads the ratchet back at the time it was received.
  {
    auto again = open_storage(dir.path());
    EXPECT_EQ(row(again.tables, "known_ratchets"), 1u);
    EXPECT_EQ(again.tables.ratchet_key_entries(dest(2)), (Bytes{9, 8, 7}));
  }

  EXPECT_EQ(tables.expire_known_ratchets(5000 + 1000, 1000), 1u);
  EXPECT_FALSE(std::filesystem::exists(ratchet_file));

  // A file in the directory's place: the write fails, the core keeps the ratchet.
  std::filesystem::remove_all(dir / "ratchets");
  put_file(dir / "ratchets", {0});
  RecordCapture log;
  tables.insert_known_ratchet(dest(3), hash32(0x42), 0);
  EXPECT_EQ(messages_with(log, "Failed to persist known ratchet: storage error: "), 1u);
  EXPECT_EQ(row(tables, "known_ratchets"), 1u);
}

TEST(StorageTableSizes, KnownDestinationRecordsHaveARowWithoutCap) {
  TempDir dir;
  quonet_core::SeededRandom random(6);
  auto opened = open_storage(dir.path());
  opened.tables.insert_known_identity(dest(1), known_identity(random));
  auto result = save_storage_tables(*opened.persistence->snapshot_dirty_tables(opened.tables));
  opened.persistence->clear_after_save(opened.tables, result);
  std::uint64_t cap = 1;
  EXPECT_EQ(row(opened.tables, "known_dest_entries", &cap), 1u);
  EXPECT_EQ(cap, 0u);
}

}  // namespace
