// The file transfer tool's building blocks: its wire records checked against
// Python's msgpack, received files saved into a real temporary directory
// (names from hostile metadata, links planted in the way, receivers racing
// for one name), the progress texts and rates, and the joining of segments.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quonet_cli/qncp/progress.h"
#include "quonet_cli/qncp/receive_buffer.h"
#include "quonet_cli/qncp/received_file.h"
#include "quonet_cli/qncp/wire_records.h"
#include "quonet_cli/tools/hex_decode.h"
#include "quonet_core/bytes.h"
#include "quonet_core/hash.h"
#include "support/run_program.h"

namespace {

namespace fs = std::filesystem;
namespace ev = quonet_core::node::event;
using namespace quonet_cli::qncp;
using quonet_core::Bytes;
using quonet_core::ByteView;

Bytes as_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Printable filler of a given length, so that the Python side can rebuild it.
std::string filler(std::size_t length) {
  std::string out(length, 'a');
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

// ---------------------------------------------------------------- records

TEST(QncpRecords, EncodingsMatchPythonMsgpack) {
  const std::vector<std::size_t> name_lengths{0, 31, 256, 70000};
  const std::vector<std::size_t> path_lengths{0, 31, 32, 255, 256, 65536};
  std::string mine;
  std::string input;
  for (std::size_t n : name_lengths) {
    mine += quonet_core::to_hex(encode_transfer_metadata(as_bytes(filler(n)))) + "\n";
    input += "name " + std::to_string(n) + "\n";
  }
  for (std::size_t n : path_lengths) {
    mine += quonet_core::to_hex(encode_fetch_path(filler(n))) + "\n";
    input += "path " + std::to_string(n) + "\n";
  }
  const auto python = quonet_std_test::run_python_code(R"(
import msgpack, sys
def filler(n):
    return "".join(chr(ord("a") + i % 26) for i in range(n))
for line in sys.stdin.read().splitlines():
    kind, n = line.split()
    text = filler(int(n))
    value = {"name": text.encode()} if kind == "name" else text
    print(msgpack.packb(value).hex())
)",
                                                       input);
  ASSERT_EQ(python.status, 0) << python.err;
  EXPECT_TRUE(mine == python.out) << "the encoders differ from msgpack.packb";
  EXPECT_EQ(quonet_core::to_hex(encode_fetch_not_allowed()), "ccf0");
  EXPECT_EQ(quonet_core::to_hex(encode_transfer_metadata(as_bytes("ab"))), "81a46e616d65c4026162");
}

TEST(QncpRecords, FetchReplies) {
  const struct {
    const char* hex;
    FetchReply reply;
  } cases[] = {
      {"c3", FetchReply::FileFollows},         {"c2", FetchReply::NotFound},
      {"ccf0", FetchReply::NotAllowed},        {"cd00f0", FetchReply::NotAllowed},
      {"ce000000f0", FetchReply::NotAllowed},  {"f0", FetchReply::RemoteError},
      {"01", FetchReply::RemoteError},         {"", FetchReply::RemoteError},
      {"a474727565", FetchReply::RemoteError},                                   // "true"
      {"d1ff10", FetchReply::RemoteError},                                       // -240
      {"ccf1", FetchReply::RemoteError},       {"cc", FetchReply::RemoteError},  // truncated
      {"c0", FetchReply::RemoteError},         {"91c3", FetchReply::RemoteError},
  };
  for (const auto& c : cases) {
    auto body = quonet_cli::tools::decode_hex(c.hex);
    ASSERT_TRUE(body) << c.hex;
    EXPECT_EQ(decode_fetch_reply(*body), c.reply) << c.hex;
  }
  // Deeper than the nesting limit: no value at all.
  Bytes deep(1025, 0x91);
  deep.push_back(0xC3);
  EXPECT_EQ(decode_fetch_reply(deep), FetchReply::RemoteError);
}

TEST(QncpRecords, DecodeHexIsStrict) {
  using quonet_cli::tools::decode_hex;
  EXPECT_EQ(decode_hex("0a1B"), (std::vector<std::uint8_t>{0x0A, 0x1B}));
  EXPECT_EQ(decode_hex(""), std::vector<std::uint8_t>{});
  EXPECT_EQ(decode_hex("0a1").error(), "hex string has odd length");
  for (const char* bad : {"zz", "+a", "0+", " 1", "\xC3\xA9", "0g"}) {
    EXPECT_EQ(decode_hex(bad).error(), "invalid digit found in string") << bad;
  }
}

Bytes packed(std::string_view python_literal) {
  const auto python =
      quonet_std_test::run_python_code(std::string("import msgpack, sys\nsys.stdout.write(msgpack.packb(") +
                                       std::string(python_literal) + ", use_bin_type=True).hex())\n");
  EXPECT_EQ(python.status, 0) << python.err;
  return *quonet_cli::tools::decode_hex(python.out);
}

TEST(QncpRecords, ReceivedFileNames) {
  const struct {
    std::string_view metadata;  // a Python value, packed by msgpack
    std::string_view name;
  } cases[] = {
      {R"({"name": b"report.pdf"})", "report.pdf"},
      {R"({"name": b"../../x"})", "x"},
      {R"({"name": b"/etc/passwd"})", "passwd"},
      {R"({"name": b"dir/sub/"})", "sub"},
      {R"({"name": b"a/./b/."})", "b"},
      {R"({"name": b".profile"})", "profile"},
      {R"({"name": b"..bashrc"})", "bashrc"},
      {R"({"name": b"caf\xc3\xa9"})", "caf\xC3\xA9"},
      {R"({"name": "report.pdf"})", "received_file"},
      {R"([b"name", b"report.pdf"])", "received_file"},
      {R"({"name": b"\xff\xfe"})", "received_file"},
      {R"({"name": b"a\x00b"})", "received_file"},
      {R"({"name": b""})", "received_file"},
      {R"({"name": b"."})", "received_file"},
      {R"({"name": b".."})", "received_file"},
      {R"({"name": b"x/.."})", "received_file"},
      {R"({"name": b"/"})", "received_file"},
      {R"({"name": b"..."})", "received_file"},
      {R"({"other": 1})", "received_file"},
      {R"({1: b"x", b"name": b"y", "name": b"z"})", "z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(received_file_name(packed(c.metadata)), c.name) << c.metadata;
  }
  // A key of invalid UTF-8 (str8 of 0xFF) before "name".
  const Bytes bad_key = *quonet_cli::tools::decode_hex("83a17801d901ff02a46e616d65c4017a");
  EXPECT_EQ(received_file_name(bad_key), "received_file");
  // The same map with a valid key in its place names z.
  const Bytes good_key = *quonet_cli::tools::decode_hex("83a17801d9017902a46e616d65c4017a");
  EXPECT_EQ(received_file_name(good_key), "z");
  // "name" holding a number, then a binary key "name": both skipped.
  const Bytes skipped = *quonet_cli::tools::decode_hex("83a46e616d6505c4046e616d65c40179a46e616d65c4017a");
  EXPECT_EQ(received_file_name(skipped), "z");
  // A str32 key is a string key too.
  const Bytes str32_key = *quonet_cli::tools::decode_hex("81db000000046e616d65c4017a");
  EXPECT_EQ(received_file_name(str32_key), "z");
  EXPECT_EQ(received_file_name(std::nullopt), "received_file");
  EXPECT_EQ(received_file_name(ByteView{}), "received_file");
  EXPECT_EQ(received_file_name(*quonet_cli::tools::decode_hex("81a46e616d65c4057a")), "received_file") << "truncated";
}

// ---------------------------------------------------------------- saving

class SaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qncp_save_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    save_ = root_ / "save";
    fs::create_directory(save_);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::expected<fs::path, quonet_std::WriteFileError> save(std::string_view data, std::optional<Bytes> metadata,
                                                           bool overwrite = false,
                                                           TempNaming naming = TempNaming::WhereSupported) {
    SaveOptions options;
    options.directory = save_;
    options.overwrite = overwrite;
    options.quiet = true;
    std::optional<ByteView> view;
    if (metadata) view = ByteView(*metadata);
    if (naming == TempNaming::WhereSupported) return save_received_file(as_bytes(data), view, options);
    auto file = PartialFile::create(save_, naming);
    if (!file) return std::unexpected(file.error());
    if (auto appended = file->append(as_bytes(data)); !appended) return std::unexpected(appended.error());
    return file->place(view, options);
  }

  static std::string content(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Every entry under the root, relative to it.
  std::set<std::string> tree() const {
    std::set<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      out.insert(fs::relative(entry.path(), root_).string());
    }
    return out;
  }

  fs::path root_;
  fs::path save_;
};

// In both namings: a named temporary meets the names taken by moving out
// of its private directory, which must never replace one unless told to.
TEST_F(SaveTest, NamesCountersAndOverwrite) {
  const Bytes report = encode_transfer_metadata(as_bytes("report.pdf"));
  for (const TempNaming naming : {TempNaming::WhereSupported, TempNaming::Named}) {
    SCOPED_TRACE(naming == TempNaming::Named ? "named" : "unnamed");
    fs::remove_all(save_);
    fs::create_directory(save_);
    for (const char* data : {"one", "two", "three"}) ASSERT_TRUE(save(data, report, false, naming));
    EXPECT_EQ(content(save_ / "report.pdf"), "one");
    EXPECT_EQ(content(save_ / "report.pdf.1"), "two");
    EXPECT_EQ(content(save_ / "report.pdf.2"), "three");
    auto replaced = save("four", report, true, naming);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(*replaced, save_ / "report.pdf");
    EXPECT_EQ(content(save_ / "report.pdf"), "four");

    ASSERT_TRUE(save("x", encode_transfer_metadata(as_bytes("../../x")), false, naming));
    ASSERT_TRUE(save("p", encode_transfer_metadata(as_bytes(".profile")), false, naming));
    for (const Bytes& meta :
         {packed(R"({"name": "report.pdf"})"), packed("[1, 2]"), encode_transfer_metadata(as_bytes("\xFF\xFE")),
          encode_transfer_metadata(as_bytes(std::string("a\0b", 3)))}) {
      ASSERT_TRUE(save("fallback", meta, false, naming));
    }
    ASSERT_TRUE(save("none", std::nullopt, false, naming));
    EXPECT_EQ(content(save_ / "x"), "x");
    EXPECT_EQ(content(save_ / "profile"), "p");
    EXPECT_EQ(content(save_ / "received_file"), "fallback");
    EXPECT_EQ(content(save_ / "received_file.4"), "none");

    struct stat st {};
    ASSERT_EQ(::stat((save_ / "x").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(tree(), (std::set<std::string>{"save", "save/report.pdf", "save/report.pdf.1", "save/report.pdf.2",
                                             "save/x", "save/profile", "save/received_file", "save/received_file.1",
                                             "save/received_file.2", "save/received_file.3", "save/received_file.4"}));
  }
}

TEST_F(SaveTest, PlantedLinkIsNeverFollowed) {
  const fs::path outside = root_ / "outside";
  { std::ofstream(outside, std::ios::binary) << "precious"; }
  const auto before = quonet_core::full_hash(as_bytes(content(outside)));
  fs::create_symlink(outside, save_ / "report.pdf");
  const Bytes report = encode_transfer_metadata(as_bytes("report.pdf"));

  auto saved = save("data", report);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, save_ / "report.pdf.1");
  EXPECT_EQ(content(save_ / "report.pdf.1"), "data");
  EXPECT_TRUE(fs::is_symlink(save_ / "report.pdf"));
  EXPECT_EQ(quonet_core::full_hash(as_bytes(content(outside))), before);

  ASSERT_TRUE(save("replaced", report, true));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(save_ / "report.pdf")));
  EXPECT_EQ(content(save_ / "report.pdf"), "replaced");
  EXPECT_EQ(quonet_core::full_hash(as_bytes(content(outside))), before);
  EXPECT_EQ(tree(), (std::set<std::string>{"outside", "save", "save/report.pdf", "save/report.pdf.1"}));
}

TEST_F(SaveTest, ConcurrentReceiversOfOneNameKeepTheirOwnData) {
  constexpr int RECEIVERS = 8;
  const Bytes report = encode_transfer_metadata(as_bytes("report.pdf"));
  std::vector<std::thread> threads;
  std::array<std::optional<fs::path>, RECEIVERS> saved;
  for (int i = 0; i < RECEIVERS; ++i) {
    threads.emplace_back([&, i] {
      // Distinct sizes too, so that a torn or shared file shows.
      const std::string data(1000 + i * 4099, static_cast<char>('A' + i));
      SaveOptions options;
      options.directory = save_;
      options.quiet = true;
      if (auto done = save_received_file(as_bytes(data), ByteView(report), options)) saved[i] = *done;
    });
  }
  for (auto& t : threads) t.join();
  std::set<fs::path> distinct;
  for (int i = 0; i < RECEIVERS; ++i) {
    ASSERT_TRUE(saved[i]) << i;
    distinct.insert(*saved[i]);
    EXPECT_EQ(content(*saved[i]), std::string(1000 + i * 4099, static_cast<char>('A' + i))) << *saved[i];
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(RECEIVERS));
  EXPECT_EQ(std::distance(fs::directory_iterator(save_), fs::directory_iterator{}), RECEIVERS) << "no temporaries left";
}

TEST_F(SaveTest, ReportLineAndWriteErrors) {
  std::FILE* report = std::tmpfile();
  ASSERT_NE(report, nullptr);
  SaveOptions options;
  options.directory = save_;
  options.report = report;
  // The sender's name is saved as it is and shown through the terminal filter.
  const Bytes meta = encode_transfer_metadata(as_bytes("evil\x1b]0;title\x07\xE2\x80\xAEtxt.exe"));
  ASSERT_TRUE(save_received_file(as_bytes("12345"), ByteView(meta), options));
  std::rewind(report);
  char buffer[512] = {};
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, report);
  std::fclose(report);
  EXPECT_EQ(std::string(buffer, n),
            "\nReceived: " + (save_ / "evil\uFFFD]0;title\uFFFD\uFFFDtxt.exe").string() + " (5 bytes)\n");
  EXPECT_TRUE(fs::exists(save_ / "evil\x1b]0;title\x07\xE2\x80\xAEtxt.exe"));

  // A save directory that does not exist fails with the write's error.
  options.directory = root_ / "missing";
  options.quiet = true;
  auto failed = save_received_file(as_bytes("x"), std::nullopt, options);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().error.code, ENOENT);
  EXPECT_EQ(failed.error().text(),
            "Failed to write temp file: " + (root_ / "missing").string() + ": No such file or directory (os error 2)");
}

// Where the file system has no unnamed files, the temporary has a name, and
// whoever else can write in the directory can swap that name for a link or
// a FIFO while the file is written: neither is placed.
TEST_F(SaveTest, ANamedTemporarySwappedWhileWrittenIsNotPlaced) {
  const fs::path outside = root_ / "outside";
  { std::ofstream(outside, std::ios::binary) << "precious"; }
  const Bytes meta = encode_transfer_metadata(as_bytes("report.pdf"));
  const struct {
    const char* what;
    bool swapped;
    void (*swap)(const fs::path& temp, const fs::path& outside);
  } swaps[] = {
      {"nothing", false, [](const fs::path&, const fs::path&) {}},
      {"a symbolic link", true,
       [](const fs::path& temp, const fs::path& outside) {
         fs::remove(temp);
         fs::create_symlink(outside, temp);
       }},
      {"a FIFO", true,
       [](const fs::path& temp, const fs::path&) {
         fs::remove(temp);
         ASSERT_EQ(::mkfifo(temp.c_str(), 0666), 0);
       }},
      // On the same file system as the file written: only the inode tells
      // the two apart.
      {"a regular file", true,
       [](const fs::path& temp, const fs::path&) {
         fs::remove(temp);
         std::ofstream(temp, std::ios::binary) << "foreign";
       }},
  };
  for (const bool overwrite : {false, true}) {
    for (const auto& swap : swaps) {
      SCOPED_TRACE(testing::Message() << swap.what << (overwrite ? " with -O" : ""));
      fs::remove_all(save_);
      fs::create_directory(save_);
      if (overwrite) std::ofstream(save_ / "report.pdf", std::ios::binary) << "old";
      auto file = PartialFile::create(save_, TempNaming::Named);
      ASSERT_TRUE(file);
      ASSERT_TRUE(file->temp_path());
      const fs::path temp = *file->temp_path();
      EXPECT_EQ(temp.filename().string().size(), std::string(".qncp-0123456789abcdef.part").size());
      struct stat st {};
      ASSERT_EQ(::lstat(temp.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      ASSERT_TRUE(file->append(as_bytes("received")));
      swap.swap(temp, outside);
      SaveOptions options;
      options.directory = save_;
      options.overwrite = overwrite;
      options.quiet = true;
      auto placed = file->place(ByteView(meta), options);
      const fs::path final_name = save_ / "report.pdf";
      if (!swap.swapped) {
        ASSERT_TRUE(placed) << placed.error().text();
        EXPECT_EQ(*placed, final_name);
        EXPECT_EQ(content(final_name), "received");
        EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
        continue;
      }
      ASSERT_FALSE(placed);
      EXPECT_EQ(placed.error().text(), "Failed to rename temp file: " + temp.string() +
                                           " no longer holds the file written (replaced by someone else); not placed");
      // The final name holds what it held before, a regular file or
      // nothing, and the swapped object stays where it was put.
      EXPECT_EQ(fs::symlink_status(final_name).type(), overwrite ? fs::file_type::regular : fs::file_type::not_found);
      if (overwrite) {
        EXPECT_EQ(content(final_name), "old");
      }
      // What was put under the temporary's name is left as it was put.
      if (fs::symlink_status(temp).type() == fs::file_type::regular) {
        EXPECT_EQ(content(temp), "foreign");
      }
      EXPECT_TRUE(fs::exists(fs::symlink_status(temp)));
    }
  }
  EXPECT_EQ(content(outside), "precious");
}

// A named temporary given up (discarded, or dropped with its owner) takes
// its name and its private directory with it, and nothing that someone
// else put under that name.
TEST_F(SaveTest, ADiscardedNamedTemporaryRemovesOnlyItsOwn) {
  const struct {
    const char* what;
    bool foreign;
    bool drop;
  } cases[] = {
      {"discarded", false, false},
      {"dropped", false, true},
      {"discarded after a swap", true, false},
      {"dropped after a swap", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(save_);
    fs::create_directory(save_);
    std::optional<fs::path> temp;
    {
      auto file = PartialFile::create(save_, TempNaming::Named);
      ASSERT_TRUE(file);
      temp = file->temp_path();
      ASSERT_TRUE(temp);
      ASSERT_TRUE(file->append(as_bytes("partial")));
      if (c.foreign) {
        fs::remove(*temp);
        std::ofstream(*temp, std::ios::binary) << "foreign";
      }
      if (!c.drop) file->discard();
    }
    if (c.foreign) {
      EXPECT_EQ(content(*temp), "foreign");
      EXPECT_EQ(tree(), (std::set<std::string>{"save", fs::relative(temp->parent_path(), root_).string(),
                                               fs::relative(*temp, root_).string()}));
    } else {
      EXPECT_EQ(tree(), std::set<std::string>{"save"});
    }
  }
}

TEST_F(SaveTest, AnUnnamedTemporaryLeavesNoNameUntilPlaced) {
  const Bytes meta = encode_transfer_metadata(as_bytes("report.pdf"));
  std::ofstream(save_ / "report.pdf", std::ios::binary) << "old";
  for (const bool overwrite : {false, true}) {
    const auto before = std::distance(fs::directory_iterator(save_), fs::directory_iterator{});
    auto file = PartialFile::create(save_);
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->temp_path()) << "this file system has unnamed files";
    ASSERT_TRUE(file->append(as_bytes(overwrite ? "replaced" : "counted")));
    EXPECT_EQ(std::distance(fs::directory_iterator(save_), fs::directory_iterator{}), before);
    SaveOptions options;
    options.directory = save_;
    options.overwrite = overwrite;
    options.quiet = true;
    auto placed = file->place(ByteView(meta), options);
    ASSERT_TRUE(placed) << placed.error().text();
    EXPECT_EQ(*placed, save_ / (overwrite ? "report.pdf" : "report.pdf.1"));
    struct stat st {};
    ASSERT_EQ(::lstat(placed->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u);
  }
  EXPECT_EQ(content(save_ / "report.pdf"), "replaced");
  EXPECT_EQ(content(save_ / "report.pdf.1"), "counted");
  EXPECT_EQ(std::distance(fs::directory_iterator(save_), fs::directory_iterator{}), 2);
}

TEST_F(SaveTest, TheSaveDirectoryIsMadeOrRefusedByName) {
  const fs::path plain = root_ / "plain";
  { std::ofstream(plain, std::ios::binary) << "x"; }
  const fs::path nested = root_ / "new" / "incoming";
  ASSERT_TRUE(prepare_save_directory(nested, true));
  for (const fs::path& made : {root_ / "new", nested}) {
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(nested), fs::directory_iterator{}), 0) << "the try leaves nothing";
  ASSERT_TRUE(prepare_save_directory(save_, true));

  const std::string r = root_.string();
  const struct {
    fs::path path;
    bool create;
    std::string error;
  } refused[] = {
      {root_ / "absent", false, "cannot use save directory " + r + "/absent: No such file or directory (os error 2)"},
      {plain, true, "save directory " + r + "/plain is not a directory"},
      {plain / "sub", true, "cannot use save directory " + r + "/plain/sub: Not a directory (os error 20)"},
      // Not even root makes files there; the reason depends on the kernel.
      {"/proc", false, "cannot save files in /proc: "},
  };
  for (const auto& c : refused) {
    auto ready = prepare_save_directory(c.path, c.create);
    ASSERT_FALSE(ready) << c.path;
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(ready.error().starts_with(c.error)) << ready.error();
    } else {
      EXPECT_EQ(ready.error(), c.error);
    }
  }
  EXPECT_FALSE(fs::exists(root_ / "absent"));
}

// Sets the modification time of `path` (not followed) and of what is in it
// to `ago` before now, as a receiver killed that long ago left them.
void set_age(const fs::path& path, std::chrono::seconds ago) {
  struct timespec now {};
  ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &now), 0);
  const struct timespec times[2] = {{now.tv_sec - ago.count(), 0}, {now.tv_sec - ago.count(), 0}};
  if (fs::is_directory(fs::symlink_status(path))) {
    for (const auto& entry : fs::directory_iterator(path)) set_age(entry.path(), ago);
  }
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

const std::chrono::seconds KILLED_LONG_AGO = STALE_TEMPORARY_AGE + std::chrono::minutes(1);

// A receiver killed while it wrote leaves its private directory with a
// partial file; the next one in the save directory removes what such
// receivers left, and nothing else: not what a running receiver holds, not
// what changed too recently to be a killed one's, not what a name of ours
// holds that no receiver made (nor the partial files beside it), not a
// link.
TEST_F(SaveTest, StaleTemporariesOfKilledReceiversGoAndNothingElse) {
  const auto make_dir = [&](const std::string& name, mode_t mode = 0700) {
    fs::create_directory(save_ / name);
    ::chmod((save_ / name).c_str(), mode);
    return save_ / name;
  };
  const auto write = [](const fs::path& path, std::size_t size) {
    std::ofstream(path, std::ios::binary) << std::string(size, 'p');
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
  };
  const std::string part = ".qncp-00000000000000aa.part";
  const fs::path outside = root_ / "outside";
  fs::create_directory(outside);
  write(outside / part, 10);
  // Killed ones: a partial file in each, or none left.
  std::uint64_t freed = write(make_dir(".qncp-0000000000000001") / part, 300'000);
  make_dir(".qncp-0000000000000002");
  // One whose partial file is another name of a file kept elsewhere: the
  // name goes, and no space is freed.
  write(outside / "kept", 7000);
  fs::create_hard_link(outside / "kept", make_dir(".qncp-000000000000000b") / part);
  // Ones that also hold what no receiver makes: left whole.
  const fs::path mixed = make_dir(".qncp-0000000000000003");
  write(mixed / part, 5000);
  write(mixed / "notes.txt", 3);
  fs::create_symlink(outside / part, mixed / ".qncp-00000000000000bb.part");
  const fs::path nested = make_dir(".qncp-0000000000000009");
  write(nested / part, 5000);
  fs::create_directory(nested / "d");
  // Not a receiver's: open to others, a link, a file, another name.
  write(make_dir(".qncp-0000000000000004", 0755) / part, 10);
  fs::create_symlink(outside, save_ / ".qncp-0000000000000005");
  write(save_ / ".qncp-0000000000000006", 10);
  write(make_dir(".qncp-12345") / part, 10);
  // A receiver on another host sharing the directory holds its file.
  const fs::path remote = make_dir(".qncp-0000000000000007");
  write(remote / part, 10);
  const int remote_fd = ::open((remote / part).c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(remote_fd, 0);
  ASSERT_EQ(::flock(remote_fd, LOCK_EX | LOCK_NB), 0);
  // A receiver that holds its directory and has not yet made its file.
  const fs::path starting = make_dir(".qncp-000000000000000c");
  const int starting_fd = ::open(starting.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(starting_fd, 0);
  ASSERT_EQ(::flock(starting_fd, LOCK_EX | LOCK_NB), 0);
  // Another user's, where the test may make one (not as root of a user
  // namespace that maps no other user).
  if (::geteuid() == 0) {
    const fs::path foreign = make_dir(".qncp-0000000000000008");
    write(foreign / part, 10);
    if (::chown(foreign.c_str(), 65534, 65534) != 0) fs::remove_all(foreign);
  }
  // A running receiver's, in the middle of its file.
  auto running = PartialFile::create(save_, TempNaming::Named);
  ASSERT_TRUE(running);
  ASSERT_TRUE(running->append(as_bytes("running")));
  const fs::path held = running->temp_path()->parent_path();
  {
    const int fd = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), -1) << "a running receiver holds its directory";
    ::close(fd);
  }
  // All as if long untouched: only their locks, or what they hold, tell.
  for (const auto& entry : fs::directory_iterator(save_)) set_age(entry.path(), KILLED_LONG_AGO);
  // But for one whose receiver was killed (or whose mount shows no locks)
  // just within the window.
  const fs::path recent = make_dir(".qncp-000000000000000a");
  write(recent / part, 10);
  set_age(recent, STALE_TEMPORARY_AGE - std::chrono::minutes(1));
  const auto before = tree();

  const StaleTemporaries stale = remove_stale_temporaries(save_);
  EXPECT_EQ(stale.directories, 3u);
  EXPECT_EQ(stale.files, 2u);
  EXPECT_EQ(stale.bytes, freed);
  std::vector<std::string> lines = stale.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Removed 3 temporary directories left in " + save_.string() +
                               " by listeners that ended: 2 partial files, " + format_size(freed) + " freed");
  std::ranges::sort(lines.begin() + 1, lines.end());
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
            (std::vector<std::string>{
                "Left " + mixed.string() +
                    " as it is: it holds .qncp-00000000000000bb.part, notes.txt, which qncp does not make",
                "Left " + nested.string() + " as it is: it holds d, which qncp does not make",
                "Left " + recent.string() +
                    " as it is: it changed less than 15 minutes ago, so a listener may still be writing there"}));
  ::close(remote_fd);
  ::close(starting_fd);
  std::set<std::string> expected = before;
  for (const char* gone : {"save/.qncp-0000000000000001", "save/.qncp-0000000000000001/.qncp-00000000000000aa.part",
                           "save/.qncp-0000000000000002", "save/.qncp-000000000000000b",
                           "save/.qncp-000000000000000b/.qncp-00000000000000aa.part"}) {
    EXPECT_EQ(expected.erase(gone), 1u) << gone;
  }
  EXPECT_EQ(tree(), expected);
  EXPECT_EQ(content(outside / part), std::string(10, 'p'));
  EXPECT_EQ(content(outside / "kept"), std::string(7000, 'p'));

  // Once the running receiver ends, the next start finds nothing of it.
  SaveOptions options;
  options.directory = save_;
  options.quiet = true;
  ASSERT_TRUE(running->place(std::nullopt, options));
  EXPECT_FALSE(fs::exists(held));
  EXPECT_EQ(remove_stale_temporaries(save_).directories, 2u)
      << "the other host's receiver, and the one that had made no file, have gone too";
  EXPECT_TRUE(fs::exists(recent / part));
}

// The private directory must be the receiver's own user's, whatever its
// mode: as another user, every directory made and found looks foreign, and
// none is taken.
TEST_F(SaveTest, APrivateDirectoryOfAnotherUserIsNeverTaken) {
  const uid_t other = ::geteuid() + 1;
  auto made = PartialFile::create(save_, TempNaming::Named, other);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().error.code, ESTALE);
  EXPECT_EQ(tree(), std::set<std::string>{"save"}) << "the directory made is let go of";

  const fs::path killed = save_ / ".qncp-0000000000000001";
  fs::create_directory(killed);
  ASSERT_EQ(::chmod(killed.c_str(), 0700), 0);
  { std::ofstream(killed / ".qncp-00000000000000aa.part", std::ios::binary) << "partial"; }
  set_age(killed, KILLED_LONG_AGO);
  const auto before = tree();
  EXPECT_EQ(remove_stale_temporaries(save_, other).lines(), std::vector<std::string>{});
  EXPECT_EQ(tree(), before);
  EXPECT_EQ(remove_stale_temporaries(save_).directories, 1u) << "its own user's it is";
}

// A directory that cannot be removed (a mount point here, in a mount
// namespace of the test's own) is not counted as removed.
TEST_F(SaveTest, AStaleDirectoryThatCannotGoIsNotCountedAsGone) {
  const fs::path killed = save_ / ".qncp-00000000000000c1";
  const fs::path source = root_ / "source";
  for (const fs::path& made : {killed, source}) {
    fs::create_directory(made);
    ASSERT_EQ(::chmod(made.c_str(), 0700), 0);
    set_age(made, KILLED_LONG_AGO);
  }
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    const auto tell = [&](const std::string& text) {
      (void)!::write(report[1], text.data(), text.size());
      ::_exit(0);
    };
    const auto write_file = [](const char* path, const std::string& text) {
      const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
      const bool done = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) ::close(fd);
      return done;
    };
    // Root needs no user namespace; anyone else maps only their own user.
    if (uid != 0) {
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) tell("skip: no user and mount namespace of our own");
      if (!write_file("/proc/self/setgroups", "deny") ||
          !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
          !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        tell("skip: no user mapping of our own");
      }
    } else if (::unshare(CLONE_NEWNS) != 0) {
      tell("skip: no mount namespace of our own");
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(source.c_str(), killed.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      tell("skip: no bind mount here");
    }
    const StaleTemporaries stale = remove_stale_temporaries(save_);
    std::string lines;
    for (const std::string& line : stale.lines()) lines += line + "\n";
    tell(std::to_string(stale.directories) + " " + std::to_string(stale.files) + "\n" + lines);
  }
  ::close(report[1]);
  std::string told;
  char buffer[4096];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) told.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  if (told.starts_with("skip: ")) GTEST_SKIP() << told;
  EXPECT_EQ(told, "0 0\n");
  EXPECT_TRUE(fs::is_directory(killed));
}

// A sync of the growing file that fails fails the file, at the next
// segment or when it is placed, even though the sync before placing goes
// well: a failed sync is reported once only.
TEST_F(SaveTest, AFailedBackgroundSyncFailsTheFile) {
  ASSERT_EQ(::setenv("QNCP_TEST_FAIL_BACKGROUND_SYNC", "1", 1), 0);
  SaveOptions options;
  options.directory = save_;
  options.quiet = true;
  const std::string why = "Failed to write temp file: " + save_.string() + ": Input/output error (os error 5)";
  for (const TempNaming naming : {TempNaming::WhereSupported, TempNaming::Named}) {
    auto placed_file = PartialFile::create(save_, naming);
    ASSERT_TRUE(placed_file);
    ASSERT_TRUE(placed_file->append(as_bytes("first")));
    auto placed = placed_file->place(std::nullopt, options);
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().text(), why);

    auto grown = PartialFile::create(save_, naming);
    ASSERT_TRUE(grown);
    ASSERT_TRUE(grown->append(as_bytes("first")));
    // Its sync has ended once the file would be placed; a later segment
    // after that is refused.
    auto later = grown->append(as_bytes("second"));
    for (int i = 0; i < 200 && later; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      later = grown->append(as_bytes("again"));
    }
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().text(), why);
    grown->discard();
    EXPECT_EQ(tree(), std::set<std::string>{"save"});
  }
  ASSERT_EQ(::unsetenv("QNCP_TEST_FAIL_BACKGROUND_SYNC"), 0);
  auto file = PartialFile::create(save_);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->append(as_bytes("fine")));
  ASSERT_TRUE(file->place(std::nullopt, options));
}

// ---------------------------------------------------------------- progress

TEST(QncpProgress, Texts) {
  const std::pair<std::uint64_t, const char*> sizes[] = {
      {0, "0B"},          {1023, "1023B"},          {1024, "1.0KB"}, {1536, "1.5KB"}, {1048575, "1024.0KB"},
      {1048576, "1.0MB"}, {5ull << 30, "5120.0MB"},
  };
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(format_size(bytes), text) << bytes;
  EXPECT_EQ(format_data_rate(1536.9), "1.5KB/s");
  EXPECT_EQ(format_data_rate(100.7), "100B/s");
  EXPECT_EQ(format_data_rate(-5), "0B/s");
  const std::pair<double, const char*> bit_rates[] = {
      {125, "1.00 Kb/s"}, {100, "800 b/s"}, {125000, "1.00 Mb/s"}, {200000000, "1.60 Gb/s"}, {0, "0 b/s"},
  };
  for (const auto& [rate, text] : bit_rates) EXPECT_EQ(format_bit_rate(rate), text) << rate;
}

TEST(QncpProgress, RatesCoverTheNewestSamples) {
  auto now = std::chrono::steady_clock::time_point{};
  RateTracker tracker(32, [&] { return now; });
  EXPECT_EQ(tracker.data_rate(), 0);
  tracker.add_sample(0, 0);
  EXPECT_EQ(tracker.data_rate(), 0) << "one sample";
  tracker.add_sample(100, 200);
  EXPECT_EQ(tracker.data_rate(), 0) << "no time between the samples";

  RateTracker forty(32, [&] { return now; });
  // Sample k (1-based) at k seconds with k*k bytes of data and 10*k on the
  // link: the rate over samples 9..40 is (1600-81)/31 and 10.
  for (int k = 1; k <= 40; ++k) {
    now = std::chrono::steady_clock::time_point{} + std::chrono::seconds(k);
    forty.add_sample(k * k, 10.0 * k);
  }
  EXPECT_EQ(forty.size(), 32u);
  EXPECT_DOUBLE_EQ(forty.data_rate(), (1600.0 - 81.0) / 31.0);
  EXPECT_DOUBLE_EQ(forty.link_rate(), 10.0);
}

// The progress line of a file in three segments (the first one shorter, as
// when metadata rides in front), read at several points of each: the
// percentage never falls and ends at 100 %, and the rate shown is within a
// factor of two of the bytes done over the time taken.
TEST(QncpProgress, TheLineFollowsTheWholeFile) {
  constexpr double RATE = 2e6;  // bytes per second, the transfer's own
  constexpr std::uint64_t SIZES[] = {1000000, 1048575, 951425};
  constexpr std::uint64_t TOTAL = SIZES[0] + SIZES[1] + SIZES[2];
  auto now = std::chrono::steady_clock::time_point{};
  ProgressLine line(32, [&] { return now; });
  const std::regex shape(R"(^([0-9.]+[KM]?B) / 2\.9MB \(([0-9.]+)%\)(?: - ([0-9.]+)(B|KB|MB)/s)?$)");
  double last_percent = -1;
  double done_before = 0;
  int rates_seen = 0;
  std::string text;
  for (std::uint32_t k = 1; k <= 3; ++k) {
    for (const double fraction : {0.0, 0.1, 0.25, 0.5, 0.75, 0.9, 1.0}) {
      const double done = done_before + fraction * static_cast<double>(SIZES[k - 1]);
      now = std::chrono::steady_clock::time_point{} +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(done / RATE));
      text = line.text(TOTAL, SegmentProgress{.index = k, .count = 3, .fraction = fraction, .transfer_size = 1}, false);
      SCOPED_TRACE(testing::Message() << "segment " << k << " at " << fraction << ": " << text);
      std::smatch m;
      ASSERT_TRUE(std::regex_match(text, m, shape));
      const double percent = std::stod(m[2]);
      EXPECT_GE(percent, last_percent);
      // Never further along than the bytes really done, by more than the
      // uneven segments can shift it.
      EXPECT_NEAR(percent, done / static_cast<double>(TOTAL) * 100.0, 3.0);
      last_percent = percent;
      if (m[3].matched) {
        const double unit = m[4] == "MB" ? 1048576.0 : m[4] == "KB" ? 1024.0 : 1.0;
        const double shown = std::stod(m[3]) * unit;
        EXPECT_GT(shown, RATE / 2);
        EXPECT_LT(shown, RATE * 2);
        ++rates_seen;
      }
    }
    done_before += static_cast<double>(SIZES[k - 1]);
  }
  EXPECT_EQ(last_percent, 100.0);
  EXPECT_TRUE(text.starts_with("2.9MB / 2.9MB (100.0%)")) << text;
  EXPECT_GT(rates_seen, 15);

  // The next file starts from nothing: its first line has no rate.
  now += std::chrono::seconds(5);
  text = line.text(500, SegmentProgress{.index = 1, .count = 1, .fraction = 0.5, .transfer_size = 1}, false);
  EXPECT_EQ(text, "250B / 500B (50.0%)");
  // The physical-layer rate counts the link bytes of every segment.
  ProgressLine phy(32, [&] { return now; });
  for (std::uint32_t k = 1; k <= 2; ++k) {
    for (const double fraction : {0.0, 0.5}) {
      now += std::chrono::seconds(1);
      text = phy.text(2000, SegmentProgress{.index = k, .count = 2, .fraction = fraction, .transfer_size = 1000}, true);
    }
  }
  // 1500 bytes of data and of the link in 3 s.
  EXPECT_EQ(text, "1.5KB / 2.0KB (75.0%) - 500B/s (4.00 Kb/s at physical layer)");
  // Once arrived, the line reads the whole file, its rates to the end.
  now += std::chrono::seconds(1);
  EXPECT_EQ(phy.finished_text(true), "2.0KB / 2.0KB (100.0%) - 500B/s (4.00 Kb/s at physical layer)");

  // Progress told once per segment, as a daemon's own clients see it: the
  // last line seen is short of the end, the finished one is not; a file
  // with no line shown has no finished one either.
  ProgressLine per_segment(32, [&] { return now; });
  EXPECT_EQ(per_segment.finished_text(false), "");
  for (std::uint32_t k = 1; k <= 3; ++k) {
    now += std::chrono::seconds(1);
    text =
        per_segment.text(3000, SegmentProgress{.index = k, .count = 3, .fraction = 0.0, .transfer_size = 1000}, false);
  }
  EXPECT_EQ(text, "2.0KB / 2.9KB (66.7%) - 1000B/s");
  now += std::chrono::seconds(1);
  EXPECT_EQ(per_segment.finished_text(false), "2.9KB / 2.9KB (100.0%) - 1000B/s");
}

// ---------------------------------------------------------------- joining

ev::ResourceCompleted segment(std::uint8_t link, std::uint32_t index, std::uint32_t count, std::string_view data,
                              std::optional<std::string_view> name = std::nullopt) {
  ev::ResourceCompleted s;
  s.link_id.bytes.fill(link);
  s.data = as_bytes(data);
  if (name) s.metadata = encode_transfer_metadata(as_bytes(*name));
  s.segment_index = index;
  s.total_segments = count;
  return s;
}

TEST(QncpJoining, SegmentsOfOneLinkJoinInOrder) {
  ReceiveBuffers buffers;
  EXPECT_EQ(buffers.add(segment(1, 1, 3, "aa", "f")).outcome, SegmentOutcome::MoreToCome);
  EXPECT_EQ(buffers.add(segment(1, 2, 3, "bb")).outcome, SegmentOutcome::MoreToCome);
  auto done = buffers.add(segment(1, 3, 3, "cc"));
  ASSERT_EQ(done.outcome, SegmentOutcome::Complete);
  EXPECT_EQ(done.file->data, as_bytes("aabbcc"));
  EXPECT_EQ(received_file_name(ByteView(*done.file->metadata)), "f");
  EXPECT_FALSE(buffers.holds(segment(1, 1, 1, "").link_id));

  // A later segment's metadata replaces the earlier name; a whole file
  // completes at once.
  buffers.add(segment(1, 1, 2, "x", "first"));
  EXPECT_EQ(received_file_name(ByteView(*buffers.add(segment(1, 2, 2, "y", "second")).file->metadata)), "second");
  EXPECT_EQ(buffers.add(segment(1, 1, 1, "whole")).file->data, as_bytes("whole"));
  EXPECT_EQ(segment_received_text(segment(1, 2, 3, "abcd")), "Segment 2/3 received (4 bytes)\n");
}

TEST(QncpJoining, InterleavedLinksGiveTwoFiles) {
  ReceiveBuffers buffers;
  buffers.add(segment(1, 1, 2, "A1", "a"));
  buffers.add(segment(2, 1, 3, "B1", "b"));
  auto a = buffers.add(segment(1, 2, 2, "A2"));
  buffers.add(segment(2, 2, 3, "B2"));
  auto b = buffers.add(segment(2, 3, 3, "B3"));
  ASSERT_EQ(a.outcome, SegmentOutcome::Complete);
  ASSERT_EQ(b.outcome, SegmentOutcome::Complete);
  EXPECT_EQ(a.file->data, as_bytes("A1A2"));
  EXPECT_EQ(b.file->data, as_bytes("B1B2B3"));
  EXPECT_EQ(received_file_name(ByteView(*a.file->metadata)), "a");
  EXPECT_EQ(received_file_name(ByteView(*b.file->metadata)), "b");
}

TEST(QncpJoining, OutOfTurnSegmentsAndFailuresDropTheBuffer) {
  ReceiveBuffers buffers;
  const auto link = segment(1, 1, 1, "").link_id;
  const struct {
    const char* what;
    std::vector<ev::ResourceCompleted> before;
    ev::ResourceCompleted odd;
  } cases[] = {
      {"a skipped segment", {segment(1, 1, 3, "a")}, segment(1, 3, 3, "c")},
      {"a repeated segment", {segment(1, 1, 3, "a"), segment(1, 2, 3, "b")}, segment(1, 2, 3, "b")},
      {"another segment count", {segment(1, 1, 3, "a")}, segment(1, 2, 4, "b")},
      {"no first segment", {}, segment(1, 2, 2, "b")},
      {"position zero", {}, segment(1, 0, 2, "b")},
      {"position past the count", {}, segment(1, 3, 2, "b")},
  };
  for (const auto& c : cases) {
    for (const auto& s : c.before) buffers.add(s);
    EXPECT_EQ(buffers.add(c.odd).outcome, SegmentOutcome::Discarded) << c.what;
    EXPECT_FALSE(buffers.holds(link)) << c.what;
    // Its successor is no file either, unless it starts one.
    if (c.odd.segment_index != 0) {
      EXPECT_EQ(buffers.add(segment(1, c.odd.segment_index + 1, c.odd.total_segments, "z")).outcome,
                SegmentOutcome::Discarded)
          << c.what;
    }
    buffers.discard(link);
  }

  // After a failed transfer, and after the link closed, the next file on the
  // link starts clean.
  for (const quonet_core::node::NodeEvent& end :
       {quonet_core::node::NodeEvent(ev::ResourceFailed{false, quonet_core::ResourceError::Kind::Timeout, link, {}}),
        quonet_core::node::NodeEvent(ev::LinkClosed{quonet_core::node::LinkCloseReason::Normal, false, link, {}})}) {
    buffers.add(segment(1, 1, 2, "stale", "old"));
    buffers.on_event(end);
    EXPECT_FALSE(buffers.holds(link));
    buffers.add(segment(1, 1, 2, "new", "fresh"));
    auto file = buffers.add(segment(1, 2, 2, "er"));
    ASSERT_EQ(file.outcome, SegmentOutcome::Complete);
    EXPECT_EQ(file.file->data, as_bytes("newer"));
    EXPECT_EQ(received_file_name(ByteView(*file.file->metadata)), "fresh");
  }
  // An outgoing transfer's failure leaves the incoming buffer alone.
  buffers.add(segment(1, 1, 2, "in"));
  buffers.on_event(ev::ResourceFailed{true, quonet_core::ResourceError::Kind::Timeout, link, {}});
  EXPECT_TRUE(buffers.holds(link));
}

// ---------------------------------------------------------------- joining on disk

class IncomingTest : public SaveTest {
 protected:
  static constexpr std::uint64_t MARGIN = 16ull << 20;

  IncomingFiles make(std::size_t max_transfers = 16) {
    SaveOptions options;
    options.directory = save_;
    options.quiet = true;
    IncomingLimits limits;
    limits.max_transfers = max_transfers;
    limits.free_space_margin = MARGIN;
    limits.free_space = [this](const fs::path&) { return free_; };
    return IncomingFiles(options, limits);
  }

  static ev::ResourceAdvertised offer(std::uint8_t link, std::uint32_t index, std::uint32_t count,
                                      std::uint64_t size = 2) {
    ev::ResourceAdvertised o;
    o.link_id.bytes.fill(link);
    o.resource_hash[0] = link;
    o.resource_hash[1] = static_cast<std::uint8_t>(index);
    o.data_size = size;
    o.transfer_size = size;
    o.segment_index = index;
    o.total_segments = count;
    return o;
  }

  static ev::ResourceCompleted done(std::uint8_t link, std::uint32_t index, std::uint32_t count, std::string_view data,
                                    std::optional<std::string_view> name = std::nullopt) {
    ev::ResourceCompleted c = segment(link, index, count, data, name);
    c.resource_hash = offer(link, index, count).resource_hash;
    return c;
  }

  // Admits and joins a segment; the outcome of the join.
  static IncomingFiles::Outcome take(IncomingFiles& incoming, std::uint8_t link, std::uint32_t index,
                                     std::uint32_t count, std::string_view data,
                                     std::optional<std::string_view> name = std::nullopt) {
    EXPECT_FALSE(incoming.admit(offer(link, index, count, data.size()))) << index << "/" << count;
    return incoming.add(done(link, index, count, data, name));
  }

  // The names of temporary files in the save directory.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(save_)) {
      if (entry.path().filename().string().starts_with(".")) out.push_back(entry.path().filename().string());
    }
    return out;
  }

  // Files this process holds open in the save directory: a temporary
  // without a name shows only there.
  std::size_t open_files() const {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      // The private directory of a named temporary is held open beside it.
      if (fs::is_directory(entry.path(), ec)) continue;
      if (fs::read_symlink(entry.path(), ec).string().starts_with(save_.string() + "/")) ++n;
    }
    return n;
  }

  std::optional<std::uint64_t> free_ = 1ull << 40;
};

// A running receiver's named temporary changes only as segments complete,
// which on a slow link may be hours apart: the files of the transfers in
// progress are refreshed meanwhile, so that a sweep that cannot see their
// locks still sees them in use.
TEST_F(IncomingTest, TheNamedTemporariesOfTransfersInProgressAreKeptFresh) {
  ASSERT_EQ(::setenv("QNCP_TEST_FORCE_NAMED_TEMPORARY", "1", 1), 0);
  IncomingFiles incoming = make();
  EXPECT_EQ(take(incoming, 1, 1, 2, "first segment", "f").outcome, SegmentOutcome::MoreToCome);
  const auto made = std::chrono::steady_clock::now();
  ASSERT_EQ(::unsetenv("QNCP_TEST_FORCE_NAMED_TEMPORARY"), 0);
  const std::vector<std::string> made_here = temporaries();
  ASSERT_EQ(made_here.size(), 1u);
  const fs::path directory = save_ / made_here[0];
  ASSERT_EQ(std::distance(fs::directory_iterator(directory), fs::directory_iterator{}), 1);
  const fs::path temp = fs::directory_iterator(directory)->path();
  const auto modified = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(temp.c_str(), &st), 0);
    return st.st_mtim.tv_sec;
  };
  set_age(directory, KILLED_LONG_AGO);
  const auto aged = modified();
  incoming.keep_fresh(made);
  EXPECT_EQ(modified(), aged) << "refreshed once a minute, not at every call";
  incoming.keep_fresh(made + FRESH_INTERVAL);
  EXPECT_GT(modified(), aged + (KILLED_LONG_AGO - STALE_TEMPORARY_AGE).count());
  EXPECT_EQ(content(temp), "first segment");
}

TEST_F(IncomingTest, SegmentsAreAppendedToAPrivateTemporaryAndPlacedWhole) {
  IncomingFiles incoming = make();
  EXPECT_EQ(take(incoming, 1, 1, 3, "aa", "f").outcome, SegmentOutcome::MoreToCome);
  // Being written, the file has no name in the directory yet.
  EXPECT_EQ(std::distance(fs::directory_iterator(save_), fs::directory_iterator{}), 0);
  EXPECT_EQ(open_files(), 1u);

  EXPECT_EQ(take(incoming, 1, 2, 3, "bb").outcome, SegmentOutcome::MoreToCome);
  auto whole = take(incoming, 1, 3, 3, "cc");
  ASSERT_EQ(whole.outcome, SegmentOutcome::Complete);
  ASSERT_TRUE(whole.saved);
  EXPECT_EQ(*whole.saved, save_ / "f");
  EXPECT_EQ(content(save_ / "f"), "aabbcc");
  struct stat st {};
  ASSERT_EQ(::lstat((save_ / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(incoming.in_progress(), 0u);
  EXPECT_EQ(open_files(), 0u);

  // Two links at once, and the next file's first segment offered before the
  // last segment of the one before has completed.
  ASSERT_FALSE(incoming.admit(offer(1, 1, 2)));
  ASSERT_FALSE(incoming.admit(offer(2, 1, 1)));
  incoming.add(done(1, 1, 2, "A1", "a"));
  ASSERT_FALSE(incoming.admit(offer(1, 2, 2)));
  ASSERT_FALSE(incoming.admit(offer(1, 1, 1)));
  EXPECT_EQ(incoming.add(done(2, 1, 1, "B", "b")).saved, save_ / "b");
  EXPECT_EQ(incoming.add(done(1, 2, 2, "A2")).saved, save_ / "a");
  auto next = incoming.add(done(1, 1, 1, "next", "a"));
  EXPECT_EQ(next.saved, save_ / "a.1");
  EXPECT_EQ(content(save_ / "a"), "A1A2");
  EXPECT_EQ(content(save_ / "a.1"), "next");
  EXPECT_EQ(content(save_ / "b"), "B");
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

TEST_F(IncomingTest, AWholeFileCanBeHandedBackToBePlacedElsewhere) {
  IncomingFiles incoming = make();
  incoming.place_elsewhere();
  take(incoming, 1, 1, 2, "ab", "later");
  auto whole = take(incoming, 1, 2, 2, "cd");
  ASSERT_EQ(whole.outcome, SegmentOutcome::Complete);
  ASSERT_TRUE(whole.finished);
  EXPECT_FALSE(whole.saved);
  EXPECT_EQ(incoming.in_progress(), 0u);
  EXPECT_FALSE(fs::exists(save_ / "later"));
  EXPECT_EQ(open_files(), 1u);
  auto placed = whole.finished->place();
  ASSERT_TRUE(placed);
  EXPECT_EQ(*placed, save_ / "later");
  EXPECT_EQ(content(*placed), "abcd");
  EXPECT_EQ(temporaries(), std::vector<std::string>{});

  // Dropped unplaced, it leaves nothing behind.
  {
    auto dropped = take(incoming, 1, 1, 1, "x", "never");
    ASSERT_TRUE(dropped.finished);
    EXPECT_EQ(open_files(), 1u);
  }
  EXPECT_EQ(open_files(), 0u);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(save_ / "never"));
}

TEST_F(IncomingTest, OffersThatDoNotFitAreRefusedAndThePartialFileGoes) {
  const std::string dir = save_.string();
  const struct {
    const char* what;
    std::vector<std::uint32_t> taken;  // positions of 3 taken before
    ev::ResourceAdvertised odd;
    Refusal why;
    std::string text;
    std::optional<std::uint64_t> free = 1ull << 40;
  } cases[] = {
      {"a skipped segment", {1}, offer(1, 3, 3), Refusal::OutOfTurn, "segment 3/3 does not follow segment 1/3"},
      {"a repeated segment", {1, 2}, offer(1, 2, 3), Refusal::OutOfTurn, "segment 2/3 does not follow segment 2/3"},
      {"another segment count",
       {1},
       offer(1, 2, 100000),
       Refusal::OutOfTurn,
       "segment 2/100000 does not follow segment 1/3"},
      {"no first segment", {}, offer(1, 2, 3), Refusal::OutOfTurn, "segment 2/3 belongs to no transfer in progress"},
      {"position zero", {1}, offer(1, 0, 3), Refusal::OutOfTurn, "segment 0/3 does not exist"},
      {"position past the count", {1}, offer(1, 4, 3), Refusal::OutOfTurn, "segment 4/3 does not exist"},
      {"no room for the margin",
       {1},
       offer(1, 2, 3, 1000),
       Refusal::NoSpace,
       "not enough free space in " + dir + " for segment 2/3",
       MARGIN + 999},
      {"no room for a first segment",
       {},
       offer(1, 1, 100000, 1 << 20),
       Refusal::NoSpace,
       "not enough free space in " + dir + " for segment 1/100000",
       MARGIN},
  };
  for (const auto& c : cases) {
    IncomingFiles incoming = make();
    for (std::uint32_t k : c.taken) take(incoming, 1, k, 3, "xy", "f");
    free_ = c.free;
    auto refused = incoming.admit(c.odd);
    free_ = 1ull << 40;
    ASSERT_TRUE(refused) << c.what;
    EXPECT_EQ(refused->why, c.why) << c.what;
    EXPECT_EQ(refused->text, c.text) << c.what;
    EXPECT_FALSE(incoming.holds(c.odd.link_id)) << c.what;
    EXPECT_EQ(temporaries(), std::vector<std::string>{}) << c.what;
    // Nothing of the dropped transfer is taken afterwards.
    const std::uint32_t after = c.taken.empty() ? 2 : c.taken.back() + 1;
    EXPECT_TRUE(incoming.admit(offer(1, after, 3))) << c.what;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(save_), fs::directory_iterator{}), 0);

  // A system that cannot tell its free space lets the segment through.
  IncomingFiles incoming = make();
  free_ = std::nullopt;
  EXPECT_FALSE(incoming.admit(offer(1, 1, 1, 1 << 20)));
}

TEST_F(IncomingTest, TransfersBeyondTheCapWaitForOneToEnd) {
  IncomingFiles incoming = make(2);
  take(incoming, 1, 1, 2, "a", "one");
  take(incoming, 2, 1, 2, "b", "two");
  auto busy = incoming.admit(offer(3, 1, 2));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->why, Refusal::Busy);
  EXPECT_EQ(busy->text, "2 transfers in progress already");
  // The transfers in progress go on.
  EXPECT_EQ(take(incoming, 2, 2, 2, "b").saved, save_ / "two");
  EXPECT_FALSE(incoming.admit(offer(3, 1, 2)));
  EXPECT_TRUE(incoming.admit(offer(4, 1, 2)));
}

TEST_F(IncomingTest, AFailedTransferOrClosedLinkLeavesNoPartialFile) {
  const auto link = offer(1, 1, 1).link_id;
  for (const quonet_core::node::NodeEvent& end :
       {quonet_core::node::NodeEvent(ev::ResourceFailed{false, quonet_core::ResourceError::Kind::Timeout, link, {}}),
        quonet_core::node::NodeEvent(ev::LinkClosed{quonet_core::node::LinkCloseReason::Normal, false, link, {}})}) {
    IncomingFiles incoming = make();
    take(incoming, 1, 1, 3, "stale", "old");
    ASSERT_EQ(open_files(), 1u);
    // An outgoing transfer's failure is not the incoming one's.
    incoming.on_event(ev::ResourceFailed{true, quonet_core::ResourceError::Kind::Timeout, link, {}});
    EXPECT_EQ(open_files(), 1u);
    incoming.on_event(end);
    EXPECT_EQ(open_files(), 0u);
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
    EXPECT_EQ(incoming.in_progress(), 0u);
    EXPECT_EQ(incoming.add(done(1, 2, 3, "late")).outcome, SegmentOutcome::Discarded);
  }
  // A save directory gone meanwhile refuses the offer, before anything
  // is received, with the write's error and the directory's name.
  IncomingFiles incoming = make();
  fs::remove(save_);
  auto refused = incoming.admit(offer(1, 1, 1));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->why, Refusal::Unwritable);
  EXPECT_EQ(refused->text, "Failed to write temp file: " + save_.string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(incoming.in_progress(), 0u);
  fs::create_directory(save_);
}

// A write that fails part-way (a full disk, a quota, a file size limit)
// ends the transfer, and its later segments are refused with why.
TEST_F(IncomingTest, SegmentsAfterAFailedWriteAreRefusedWithTheFailure) {
  IncomingFiles incoming = make();
  EXPECT_EQ(take(incoming, 1, 1, 3, "first", "f").outcome, SegmentOutcome::MoreToCome);
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tight = before;
  tight.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  auto failed = take(incoming, 1, 2, 3, "second");
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(failed.outcome, SegmentOutcome::Discarded);
  const std::string why = "Failed to write temp file: " + save_.string() + ": File too large (os error 27)";
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(*failed.error, why);
  EXPECT_EQ(open_files(), 0u);

  auto refused = incoming.admit(offer(1, 3, 3));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->why, Refusal::AfterFailedSave);
  EXPECT_EQ(refused->text, "segment 3/3 follows a file that could not be saved: " + why);
  // A new file on the link starts afresh, and so does another link.
  EXPECT_TRUE(incoming.admit(offer(2, 2, 3)));
  EXPECT_EQ(incoming.admit(offer(2, 2, 3))->text, "segment 2/3 belongs to no transfer in progress");
  EXPECT_EQ(take(incoming, 1, 1, 1, "again", "g").saved, save_ / "g");
  EXPECT_EQ(incoming.admit(offer(1, 2, 3))->text, "segment 2/3 belongs to no transfer in progress");
}

TEST(QncpNames, FittedFileNames) {
  const std::string n250(250, 'n');
  const struct {
    std::string name;
    std::string suffix;
    std::size_t max;
    std::string expected;
  } cases[] = {
      {"report.pdf", "", 255, "report.pdf"},
      {"report.pdf", ".1", 12, "report.pdf.1"},
      {n250 + ".bin", "", 255, n250 + ".bin"},
      {n250 + ".bin", ".12", 255, std::string(248, 'n') + ".bin.12"},
      {n250 + "x.tar", "", 20, std::string(16, 'n') + ".tar"},
      // No extension, or one that would take the larger part of the room.
      {n250, ".1", 20, std::string(18, 'n') + ".1"},
      {"a." + n250, "", 20, "a." + std::string(18, 'n')},
      {".profile" + n250, "", 10, ".profilenn"},
      // Never half a character: "é" is two bytes.
      {"\xC3\xA9\xC3\xA9\xC3\xA9.txt", "", 9, "\xC3\xA9\xC3\xA9.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fitted_file_name(c.name, c.suffix, c.max), c.expected) << c.name << " " << c.suffix << " " << c.max;
    EXPECT_LE(fitted_file_name(c.name, c.suffix, c.max).size(), c.max);
  }
}

TEST_F(SaveTest, NamesUpToTheFileSystemLimitArriveAndLongerOnesAreShortened) {
  const std::string n251(251, 'n');
  const Bytes full = encode_transfer_metadata(as_bytes(n251 + ".bin"));
  auto saved = save("255", full);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(*saved, save_ / (n251 + ".bin"));
  auto again = save("again", full);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, save_ / (std::string(249, 'n') + ".bin.1"));
  auto longer = save("300", encode_transfer_metadata(as_bytes(std::string(296, 'x') + ".dat")));
  ASSERT_TRUE(longer) << longer.error().text();
  EXPECT_EQ(*longer, save_ / (std::string(251, 'x') + ".dat"));
  EXPECT_EQ(content(*longer), "300");
  EXPECT_EQ(std::distance(fs::directory_iterator(save_), fs::directory_iterator{}), 3);
}

}  // namespace
