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

// A path that cannot be opened gives empty Bytes and no error, so a comparison with expected
// content fails instead of throwing.
Bytes read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Replaces any content already there. The stream flushes and closes as the function returns, so
// the code under test sees the whole file on its next read.
void write_bytes(const std::filesystem::path& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Masks off the file type and keeps the permission, set-id and sticky bits: a regular file with
// st_mode 0100600 gives 0600. A failed stat fails the test and returns 0, which matches none of
// the expected modes.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sorted, because directory_iterator gives no fixed order. Dot files and leftovers are listed too,
// so comparing the whole list shows that nothing unexpected stayed behind.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Both calls share one generator. Making a second identity would draw fresh random bytes, so an
// equal hash shows that the second call read the file. The log capture spans both calls and ties
// each message to the same hash.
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
  // The file is the bare private key, with no header or encoding around it.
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

  // One byte short of the 64 expected. The fill byte makes it possible to check afterwards that
  // the same content is still there.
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
  // A directory in the file's place exists but cannot be read as a file, so the failure is a
  // different one from "does not exist". Treating every failed read as absence would lead to
  // generating a new key here.
  std::filesystem::create_directory(path);
  auto directory = load_or_create_transport_identity(dir.path(), random);
  ASSERT_FALSE(directory);
  EXPECT_TRUE(directory.error().text().starts_with("storage error: failed to load identity: Is a directory"))
      << directory.error().text();
  // The directory must survive untouched, with nothing written into it and no temporary file next
  // to it.
  EXPECT_TRUE(std::filesystem::is_empty(path));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{TRANSPORT_IDENTITY_FILE});
}

TEST(TransportIdentityFile, AGivenIdentityIsPlacedOnlyWhereNoFileIs) {
  TempDir dir;
  quonet_core::SeededRandom random(3);
  const auto path = dir / TRANSPORT_IDENTITY_FILE;
  quonet_core::Identity given = quonet_core::generate_identity(random);
  // The result has three outcomes: true for placed, false for a file that was already there, and
  // an error. Comparing the expected with a bool also fails on an error, so neither check needs a
  // separate one for success.
  EXPECT_EQ(place_identity_file(path, given), true);
  EXPECT_EQ(read_identity_file(path).value()->hash(), given.hash());

  // A key file that is there already is never replaced.
  quonet_core::Identity other = quonet_core::generate_identity(random);
  EXPECT_EQ(place_identity_file(path, other), false);
  EXPECT_EQ(read_identity_file(path).value()->hash(), given.hash());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{TRANSPORT_IDENTITY_FILE});

  // The parent directory is not created on the way, so the call already fails at the temporary
  // file, before anything could be put in place.
  auto missing = place_identity_file(dir / "missing" / TRANSPORT_IDENTITY_FILE, given);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("Failed to write temp file: ")) << missing.error().text();
}

TEST(SafeFiles, CreatedPrivateWhateverTheUmask) {
  TempDir dir;
  // With this umask a plain create would typically leave files at 0644 and directories at 0755.
  // The 0600 and 0700 below therefore have to come from the code itself. The umask belongs to the
  // whole process, so the old value is put back afterwards.
  const mode_t previous = ::umask(022);
  quonet_core::SeededRandom random(4);
  const auto storage = dir / "config/storage";
  auto opened = FileStorage::open(storage, quonet_core::transport::StorageCaps::default_caps());
  ASSERT_TRUE(opened);
  ASSERT_TRUE(load_or_create_transport_identity(storage, random));
  quonet_core::Hash16 d{};
  // One entry in each of three tables gives the save something to write in each place checked
  // below. The 16-byte hash becomes a file name of 32 hex digits in both ratchet directories.
  opened->tables.insert_known_ratchet(d, quonet_core::Hash32{}, 0);
  opened->tables.insert_ratchet_keys(d, Bytes{1});
  opened->tables.add_packet_hash(quonet_core::Hash32{1});
  auto result = save_storage_tables(*opened->persistence->snapshot_dirty_tables(opened->tables));
  ::umask(previous);
  ASSERT_TRUE(result.packet_hashes.written);

  // Parents made on the way count as well: "config" must be as private as the storage directory
  // inside it.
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
  // Writing atomically replaces an existing file, so the second call leaves only the 3. Placing,
  // further down, must refuse the same target.
  ASSERT_TRUE(quonet_std::write_file_atomic(target, Bytes{1, 2}));
  ASSERT_TRUE(quonet_std::write_file_atomic(target, Bytes{3}));
  EXPECT_EQ(read_bytes(target), Bytes{3});

  auto placed = quonet_std::place_new_file(target, Bytes{4});
  ASSERT_FALSE(placed);
  // The refusal is reported for the last step, after the temporary file was written, so there is a
  // temporary file to clean up on this path too.
  EXPECT_EQ(placed.error().step, quonet_std::WriteStep::Rename);
  EXPECT_TRUE(placed.error().error.already_exists());
  EXPECT_EQ(read_bytes(target), Bytes{3});
  ASSERT_TRUE(quonet_std::place_new_file(dir / "new", Bytes{5}));

  // A rename that fails removes its temporary sibling.
  std::filesystem::create_directories(dir / "busy" / "inside");
  // A file cannot be renamed over a directory, so the write gets as far as its temporary file and
  // fails only then. The listing below would show a leftover from this call or from the refused
  // placing above.
  auto failed = quonet_std::write_file_atomic(dir / "busy", Bytes{6});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("Failed to rename temp file: ")) << failed.error().text();
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"busy", "file", "new"}));

  // Only "does not exist" is absent.
  EXPECT_EQ(quonet_std::read_file(dir / "nothing").value(), std::nullopt);
  EXPECT_FALSE(quonet_std::read_file(dir / "busy"));
  EXPECT_EQ(quonet_std::read_file(dir / "new").value(), Bytes{5});
}

// What stands in a kept file's place decides the read within its limits:
// never a wait for a FIFO's writer, never an endless device.
TEST(AtomicFile, ReadsStayInsideTheirLimits) {
  using quonet_std::ReadLimits;
  TempDir dir;
  // Nothing ever opens the writing end, so a plain blocking open for reading would hang the test
  // here.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_TRUE(quonet_std::write_file_atomic(dir / "small", Bytes(100, 7)));
  // 70000 bytes lie above the 65536 of the key limits but within the storage limits, so one file
  // shows both results.
  ASSERT_TRUE(quonet_std::write_file_atomic(dir / "large", Bytes(70000, 7)));
  std::filesystem::create_symlink(dir / "small", dir / "link");
  std::filesystem::create_symlink("/dev/urandom", dir / "random");
  const ReadLimits storage = quonet_std::STORAGE_FILE_LIMITS;
  const ReadLimits keys = quonet_std::KEY_FILE_LIMITS;
  const ReadLimits config = quonet_std::CONFIG_FILE_LIMITS;
  // Sets the size bound alone and leaves the other limits at their defaults, which let a device
  // through.
  const ReadLimits small_cap{.max_size = 1000};
  struct Case {
    std::string name;
    ReadLimits limits;
    std::string error;  // empty: read whole
  };
  // Storage limits refuse a symbolic link itself, whatever it points to, while config limits
  // follow it and judge the target. So "link" reads under config and fails under storage, and
  // "random" fails under both but with different messages.
  const std::vector<Case> cases{
      {"fifo", config, "fifo is not a regular file"},
      {"fifo", storage, "fifo is not a regular file"},
      {"/dev/urandom", keys, "/dev/urandom is not a regular file"},
      {"random", config, "random is not a regular file"},
      {"random", storage, "random is a symbolic link, not a regular file"},
      {"link", storage, "link is a symbolic link, not a regular file"},
      {"link", config, ""},
      {"large", keys, "large is larger than 65536 bytes"},
      {"large", storage, ""},
      // A device without a type check still stops at the size bound.
      {"/dev/urandom", small_cap, "/dev/urandom is larger than 1000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path path = c.name.starts_with("/") ? std::filesystem::path(c.name) : dir / c.name;
    const auto read = quonet_std::read_file(path, c.limits);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().message;
      // A successful read may still hold nullopt, which means absent, so the inner optional is
      // checked as well.
      EXPECT_TRUE(read->has_value());
    } else {
      ASSERT_FALSE(read);
      // Only the end is compared, because the message starts with a path that differs from run to
      // run.
      EXPECT_TRUE(read.error().message.ends_with(c.error)) << read.error().message;
      EXPECT_NE(read.error().message.find(path.string()), std::string::npos) << "names the path";
    }
  }
}

}  // namespace
