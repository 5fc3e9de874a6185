// The transport identity file and the safe file writing under it: what counts
// as absent, what is never overwritten, and the modes of what is created.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "quonet_core/identity.h"
#include "quonet_core/random.h"
#include "quonet_std/atomic_file.h"
#include "quonet_std/storage/file_storage.h"
#include "quonet_std/storage/identity_file.h"
#include "support/record_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace quonet_std::storage;
using quonet_core::Bytes;
using quonet_std_test::RecordCapture;
using quonet_std_test::TempDir;

Bytes read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::filesystem::path& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(TransportIdentityFile, GeneratedOnceThenLoaded) {
  TempDir dir;
  quonet_core::SeededRandom random(1);
  RecordCapture log;
  auto made = load_or_create_transport_identity(dir.path(), random);
  ASSERT_TRUE(made);
  const std::string hex = quonet_core::to_hex(made->hash());
  EXPECT_EQ(log.messages_containing("Generated new transport identity: " + hex).size(), 1u);
  Bytes on_disk = read_bytes(dir / TRANSPORT_IDENTITY_FILE);
  const auto private_key = quonet_core::get_private_key(*made).value();
  EXPECT_EQ(on_disk, Bytes(private_key.begin(), private_key.end()));

  auto loaded = load_or_create_transport_identity(dir.path(), random);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->hash(), made->hash());
  EXPECT_EQ(log.messages_containing("Loaded transport identity: " + hex).size(), 1u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{TRANSPORT_IDENTITY_FILE});
}

TEST(TransportIdentityFile, AFileThatHoldsNoIdentityIsNeverReplaced) {
  TempDir dir;
  quonet_core::SeededRandom random(2);
  const auto path = dir / TRANSPORT_IDENTITY_FILE;

  write_bytes(path, Bytes(63, 0x5A));
  auto short_file = load_or_create_transport_identity(dir.path(), random);
  ASSERT_FALSE(short_file);
  EXPECT_EQ(short_file.error().text(),
            "storage error: failed to load identity: " + path.string() +
                " has wrong size: 63 (expected 64); refusing to replace it, restore a backup or move the file aside");
  EXPECT_EQ(read_bytes(path), Bytes(63, 0x5A));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{TRANSPORT_IDENTITY_FILE});

  // Any other failure to read is no "absent" either.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  auto directory = load_or_create_transport_identity(dir.path(), random);
  ASSERT_FALSE(directory);
  EXPECT_TRUE(directory.error().text().starts_with("storage error: failed to load identity: Is a directory"))
      << directory.error().text();
  EXPECT_TRUE(std::filesystem::is_empty(path));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{TRANSPORT_IDENTITY_FILE});
}

TEST(TransportIdentityFile, AGivenIdentityIsPlacedOnlyWhereNoFileIs) {
  TempDir dir;
  quonet_core::SeededRandom random(3);
  const auto path = dir / TRANSPORT_IDENTITY_FILE;
  quonet_core::Identity given = quonet_core::generate_identity(random);
  EXPECT_EQ(place_identity_file(path, given), true);
  EXPECT_EQ(read_identity_file(path).value()->hash(), given.hash());

  // A key file that is there already is never replaced.
  quonet_core::Identity other = quonet_core::generate_identity(random);
  EXPECT_EQ(place_identity_file(path, other), false);
  EXPECT_EQ(read_identity_file(path).value()->hash(), given.hash());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{TRANSPORT_IDENTITY_FILE});

  auto missing = place_identity_file(dir / "missing" / TRANSPORT_IDENTITY_FILE, given);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("Failed to write temp file: ")) << missing.error().text();
}

TEST(SafeFiles, CreatedPrivateWhateverTheUmask) {
  TempDir dir;
  const mode_t previous = ::umask(022);
  quonet_core::SeededRandom random(4);
  const auto storage = dir / "config/storage";
  auto opened = FileStorage::open(storage, quonet_core::transport::StorageCaps::default_caps());
  ASSERT_TRUE(opened);
  ASSERT_TRUE(load_or_create_transport_identity(storage, random));
  quonet_core::Hash16 d{};
  opened->tables.insert_known_ratchet(d, quonet_core::Hash32{}, 0);
  opened->tables.insert_ratchet_keys(d, Bytes{1});
  opened->tables.add_packet_hash(quonet_core::Hash32{1});
  auto result = save_storage_tables(*opened->persistence->snapshot_dirty_tables(opened->tables));
  ::umask(previous);
  ASSERT_TRUE(result.packet_hashes.written);

  for (const char* sub : {"config", "config/storage", "config/storage/ratchets", "config/storage/ratchetkeys"}) {
    EXPECT_EQ(mode_of(dir / sub), 0700u) << sub;
  }
  for (const char* file : {"transport_identity", "packet_hashlist", ".lock", "ratchets/00000000000000000000000000000000",
                           "ratchetkeys/00000000000000000000000000000000"}) {
    EXPECT_EQ(mode_of(storage / file), 0600u) << file;
  }
}

TEST(SafeFiles, WritesLeaveNoTemporaryFileAndPlacingNeverReplaces) {
  TempDir dir;
  const auto target = dir / "file";
  ASSERT_TRUE(quonet_std::write_file_atomic(target, Bytes{1, 2}));
  ASSERT_TRUE(quonet_std::write_file_atomic(target, Bytes{3}));
  EXPECT_EQ(read_bytes(target), Bytes{3});

  auto placed = quonet_std::place_new_file(target, Bytes{4});
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().step, quonet_std::WriteStep::Rename);
  EXPECT_TRUE(placed.error().error.already_exists());
  EXPECT_EQ(read_bytes(target), Bytes{3});
  ASSERT_TRUE(quonet_std::place_new_file(dir / "new", Bytes{5}));

  // A rename that fails removes its temporary sibling.
  std::filesystem::create_directories(dir / "busy" / "inside");
  auto failed = quonet_std::write_file_atomic(dir / "busy", Bytes{6});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("Failed to rename temp file: ")) << failed.error().text();
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"busy", "file", "new"}));

  // Only "does not exist" is absent.
  EXPECT_EQ(quonet_std::read_file(dir / "nothing").value(), std::nullopt);
  EXPECT_FALSE(quonet_std::read_file(dir / "busy"));
  EXPECT_EQ(quonet_std::read_file(dir / "new").value(), Bytes{5});
}

}  // namespace
