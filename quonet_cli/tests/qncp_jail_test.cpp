// The listener's fetch jail on a real temporary directory: every way out
// (relative escapes, absolute paths elsewhere, links as the last step or on
// the way) is refused, what is missing or no regular file is "not found",
// and a directory swapped for a link to "/" while fetches run never lets
// one read outside. Also the request body a fetch names its path in, the
// typed destination hash and the identity file.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <thread>

#include "quonet_cli/qncp/fetch_jail.h"
#include "quonet_cli/qncp/identity_store.h"
#include "quonet_cli/qncp/wire_records.h"
#include "quonet_cli/tools/destination_input.h"

namespace {

namespace fs = std::filesystem;
using quonet_cli::qncp::FetchJail;
using Verdict = FetchJail::Verdict;

// The stream closes on return, so the text is on disk before the caller opens the file.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

class JailDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/qncp-jail-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    jail_ = root_ / "jail";
    fs::create_directories(jail_ / "sub");
    write_text(jail_ / "sub" / "inside.txt", "inside");
    write_text(root_ / "outside.txt", "outside");
  }
  void TearDown() override {
    std::error_code ec;
    // remove_all deletes symbolic links without following them, which matters here because some
    // tests link to "/". The error code keeps a failed clean-up from throwing.
    fs::remove_all(root_, ec);
  }

  // Reads through the descriptor that was handed out, not by path again, so the check covers the
  // very file that was opened.
  std::string read_through(const FetchJail::Opened& opened) {
    auto data = quonet_cli::qncp::read_whole_file(opened.fd.get());
    EXPECT_TRUE(data.has_value());
    return data ? std::string(data->begin(), data->end()) : std::string();
  }

  fs::path root_;
  fs::path jail_;
};

TEST_F(JailDirectory, EveryWayOutIsRefusedAndOnlyRegularFilesOpen) {
  // One link for each way out: a file link that leaves the jail, a file link that stays inside,
  // and two directory links that lead above it.
  fs::create_symlink(root_ / "outside.txt", jail_ / "link-out");
  fs::create_symlink("sub/inside.txt", jail_ / "link-in");
  fs::create_directory_symlink("/", jail_ / "to-root");
  fs::create_directory_symlink(root_, jail_ / "up");
  // A plain open of a FIFO for reading waits for a writer, and there is none here; the request has
  // to come back as NotFound instead of hanging.
  ASSERT_EQ(::mkfifo((jail_ / "fifo").c_str(), 0600), 0);
  auto jail = FetchJail::open(jail_);
  ASSERT_TRUE(jail.has_value()) << jail.error();

  struct Case {
    std::string requested;
    Verdict verdict;
  };
  // Relative requests start from root_, so "jail/..." names the jail itself. A ".." is refused
  // even where the path would end up inside again, as in "jail/sub/../sub/inside.txt", while "."
  // and doubled slashes are accepted. The last entry gives its length, 19 characters plus the NUL
  // and the "x", because the string would otherwise end at the NUL.
  const Case cases[] = {
      {"jail/sub/inside.txt", Verdict::File},
      {(jail_ / "sub" / "inside.txt").string(), Verdict::File},
      {"./jail//sub/./inside.txt", Verdict::File},
      {"jail/../outside.txt", Verdict::NotAllowed},
      {"jail/sub/../sub/inside.txt", Verdict::NotAllowed},
      {(root_ / "outside.txt").string(), Verdict::NotAllowed},
      {"/etc/passwd", Verdict::NotAllowed},
      {"outside.txt", Verdict::NotAllowed},
      {"jail/link-out", Verdict::NotAllowed},
      // The last step is never followed, wherever the link points.
      {"jail/link-in", Verdict::NotAllowed},
      {"jail/to-root/etc/passwd", Verdict::NotAllowed},
      {"jail/up/outside.txt", Verdict::NotAllowed},
      {"jail/missing", Verdict::Missing},
      {"jail/sub/inside.txt/more", Verdict::Missing},
      {"jail/sub", Verdict::NotFound},
      {"jail", Verdict::NotFound},
      {"jail/fifo", Verdict::NotFound},
      // Shorter than the jail itself: above it, or a name cut short.
      {"/", Verdict::NotAllowed},
      {root_.string(), Verdict::NotAllowed},
      {".", Verdict::NotAllowed},
      {root_.parent_path().string(), Verdict::NotAllowed},
      {(root_ / "ja").string(), Verdict::NotAllowed},
      {root_.string().substr(0, root_.string().size() - 2), Verdict::NotAllowed},
      {"", Verdict::Missing},
      {std::string("jail/sub/inside.txt\0x", 21), Verdict::Missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    auto opened = jail->open_file(c.requested, root_);
    EXPECT_EQ(opened.verdict, c.verdict) << opened.error;
    // A descriptor is handed out exactly when the verdict is File.
    EXPECT_EQ(static_cast<bool>(opened.fd), c.verdict == Verdict::File);
    if (opened.verdict == Verdict::File) {
      EXPECT_EQ(read_through(opened), "inside");
    }
  }
}

TEST_F(JailDirectory, ResolvedOnceAndMissingJailIsAnError) {
  // Opening through a link must report the real directory behind it, so the jail's path does not
  // depend on the link afterwards.
  fs::create_directory_symlink(jail_, root_ / "alias");
  auto jail = FetchJail::open(root_ / "alias");
  ASSERT_TRUE(jail.has_value());
  EXPECT_EQ(jail->path(), fs::canonical(jail_));
  EXPECT_FALSE(FetchJail::open(root_ / "absent").has_value());
  EXPECT_FALSE(FetchJail::open(root_ / "outside.txt").has_value());
}

// Opens one path over and over while a second thread changes what its middle part means. A check
// made by name before the open could pass on the directory and then open through the link; the
// content of the served file shows whether that happened.
TEST_F(JailDirectory, SwappingADirectoryForALinkToRootNeverLeaksAnOutsideFile) {
  // jail/d/etc/passwd exists inside; while the opens run, d is swapped
  // again and again for a link to "/", where d/etc/passwd is the host's.
  fs::create_directories(jail_ / "d" / "etc");
  write_text(jail_ / "d" / "etc" / "passwd", "inside");
  auto jail = FetchJail::open(jail_);
  ASSERT_TRUE(jail.has_value());
  const fs::path d = jail_ / "d";
  const fs::path parked = jail_ / "d.real";
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load()) {
      // When the directory cannot be moved aside, the round is skipped and the stop flag is read
      // again. Otherwise a full round parks it, puts the link in its place, removes the link and
      // moves the directory back.
      if (::rename(d.c_str(), parked.c_str()) != 0) continue;
      (void)::symlink("/", d.c_str());
      (void)::unlink(d.c_str());
      (void)::rename(parked.c_str(), d.c_str());
    }
  });
  int served = 0;
  for (int i = 0; i < 10000; ++i) {
    auto opened = jail->open_file((jail_ / "d" / "etc" / "passwd").string(), root_);
    // Refusals are expected whenever an open meets the link or the moment when the name does not
    // exist; only what was served is checked.
    if (opened.verdict != Verdict::File) continue;
    ++served;
    ASSERT_EQ(read_through(opened), "inside") << "open " << i << " read a file outside the jail";
  }
  // The flag must be set before the join, since the swapper loops until it sees it.
  stop = true;
  swapper.join();
  // If every open had been refused, the loop would have compared nothing.
  EXPECT_GT(served, 0);
}

TEST_F(JailDirectory, ServedFileFailsAReadItCannotGiveWhole) {
  const fs::path file = jail_ / "served.bin";
  write_text(file, std::string(3000, 'x'));
  auto served = quonet_cli::qncp::ServedFile::open(quonet_std::OwnedFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)));
  ASSERT_TRUE(served.has_value()) << served.error();
  ASSERT_EQ((*served)->size(), 3000u);
  std::string out(1000, '\0');
  // Makes a new view of the buffer for each call, as the bytes that read fills in.
  const auto span = [&] { return std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()); };
  ASSERT_TRUE((*served)->read(1000, span()).has_value());
  EXPECT_EQ(out, std::string(1000, 'x'));
  EXPECT_EQ((*served)->failure_text(), "");

  // The file now ends at byte 1500, so 1000 bytes from offset 1000 cannot be delivered. The read
  // fails instead of returning the 500 that are left, and the text names the size recorded at the
  // open.
  fs::resize_file(file, 1500);
  EXPECT_EQ((*served)->read(1000, span()).error(), quonet_core::SourceError::LengthChanged);
  EXPECT_EQ((*served)->failure_text(), "the file shrank below the 3000 bytes it had when the fetch began");

  // A descriptor that cannot be read at all: the system says why.
  auto directory = quonet_cli::qncp::ServedFile::open(quonet_std::OwnedFd(::open(jail_.c_str(), O_RDONLY | O_CLOEXEC)));
  // Opening a directory read-only succeeds and so does ServedFile::open; the error appears at the
  // first read.
  ASSERT_TRUE(directory.has_value()) << directory.error();
  EXPECT_EQ((*directory)->read(0, span().first(1)).error(), quonet_core::SourceError::Unavailable);
  EXPECT_EQ((*directory)->failure_text(), "Is a directory");
}

TEST(FetchRequestBody, OnlyOneTextStringIsAPath) {
  struct Case {
    quonet_core::Bytes body;
    std::string path_or_error;
  };
  // The first three bodies are the same kind of value with its length written in three forms:
  // within the first byte (0xA3 for three), in one byte, and in four bytes with the highest first.
  // 0xA5 announces five bytes but one follows, so the value is incomplete. Binary data is refused
  // even when its bytes would read as text.
  const Case cases[] = {
      {{0xA3, 'a', '/', 'b'}, "a/b"},
      {{0xD9, 0x01, 'x'}, "x"},
      {{0xDB, 0x00, 0x00, 0x00, 0x02, 'h', 'i'}, "hi"},
      {{0xA5, 'a'}, "invalid request data: not one MessagePack value"},
      {{}, "invalid request data: not one MessagePack value"},
      {{0xC3}, "request data is not a string"},
      {{0xC4, 0x01, 'a'}, "request data is not a string"},
      {{0xA2, 0xFF, 0xFE}, "request path is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    auto path = quonet_cli::qncp::decode_fetch_path(c.body);
    // Path and error share one expected column, so a refusal where a path was due shows up as a
    // text mismatch.
    EXPECT_EQ(path ? *path : path.error(), c.path_or_error);
  }
}

TEST(DestinationInput, TextsAreTheToolsOwn) {
  const quonet_cli::tools::DestinationHashTexts texts{
      .wrong_length = "got {}", .not_hex = "bad: {}", .decode_first = true};
  struct Case {
    std::string text;
    std::string error;
  };
  // With decode_first the length is counted in decoded bytes: 30 digits report 15 and 34 report
  // 17. An odd count fails in the decoder before any length is known, so 31 digits get the
  // decoder's message in place of the braces.
  const Case cases[] = {
      {std::string(32, 'A'), ""},
      {std::string(31, '0'), "bad: hex string has odd length"},
      {std::string(30, '0'), "got 15"},
      {std::string(34, 'f'), "got 17"},
      {"", "got 0"},
      {std::string(30, '0') + "zz", "bad: invalid digit found in string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = quonet_cli::tools::parse_destination_hash(c.text, texts);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ((*parsed)[0], 0xAA);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

TEST_F(JailDirectory, IdentityFileIsCreatedOnceAndNeverReplaced) {
  // Neither "ids" nor "deep" exists yet, so the call has to create both directories as well as the
  // file.
  const fs::path key = root_ / "ids" / "deep" / "qncp";
  auto made = quonet_cli::qncp::load_or_create_identity(key);
  ASSERT_TRUE(made.has_value()) << made.error();
  // The created directory and the key file are open to their owner alone, modes 0700 and 0600.
  EXPECT_EQ(fs::status(root_ / "ids").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto again = quonet_cli::qncp::load_or_create_identity(key);
  ASSERT_TRUE(again.has_value());
  // An equal hash shows that the second call loaded the stored identity and did not generate
  // another.
  EXPECT_EQ(again->hash(), made->hash());

  // A directory in the file's place, or an unreadable one, is reported.
  fs::create_directory(root_ / "dir-key");
  auto in_the_way = quonet_cli::qncp::load_or_create_identity(root_ / "dir-key");
  ASSERT_FALSE(in_the_way.has_value());
  // The failed call must leave the directory where it was and not put a key file in its place.
  EXPECT_TRUE(fs::is_directory(root_ / "dir-key"));
}

}  // namespace
