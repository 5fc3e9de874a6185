#pragma once
// The directory a listener serves fetches from. A requested path is taken
// only when it names something beneath the jail without "..", and it is
// opened relative to the jail's own descriptor with the kernel refusing
// every step (a symbolic link, a renamed directory) that would leave it, so
// that nothing changed on disk between a check and the open can lead a
// fetch outside.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_core/resource/outgoing.h"
#include "quonet_std/process.h"

namespace quonet_cli::qncp {

class FetchJail {
 public:
  // The directory resolved once (links and relative parts); the error is the
  // system's text.
  static std::expected<FetchJail, std::string> open(const std::filesystem::path& directory);

  enum class Verdict : std::uint8_t {
    // A regular file beneath the jail, open for reading.
    File,
    // Outside the jail, or a way out of it on the way.
    NotAllowed,
    // Beneath the jail, but no regular file.
    NotFound,
    // Nothing by that name: the path does not resolve.
    Missing,
    // Opening failed otherwise (permissions, I/O); `error` tells.
    Failed,
  };
  struct Opened {
    Verdict verdict = Verdict::NotFound;
    quonet_std::OwnedFd fd;
    std::string error;
  };

  // `requested` as a peer sent it; a relative one is taken from
  // `working_directory`.
  Opened open_file(std::string_view requested, const std::filesystem::path& working_directory) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  FetchJail(std::filesystem::path path, quonet_std::OwnedFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::filesystem::path path_;
  quonet_std::OwnedFd fd_;
};

// The whole content of an open file; the error is the system's text.
std::expected<quonet_core::Bytes, std::string> read_whole_file(int fd);

// An open file served a segment at a time as its transfer goes, never read
// whole: its length is taken when it is opened, and a read that cannot give
// the bytes promised (the file shrank, the disk failed) fails the transfer.
class ServedFile final : public quonet_core::resource::SegmentReader {
 public:
  // The error is the system's text.
  static std::expected<std::shared_ptr<const ServedFile>, std::string> open(quonet_std::OwnedFd fd);

  ServedFile(quonet_std::OwnedFd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}

  std::uint64_t size() const override { return size_; }
  std::expected<void, quonet_core::SourceError> read(std::uint64_t offset, std::span<std::uint8_t> out) const override;

  // Why the last read failed, in words: the system's text, or that the file
  // shrank. Empty while no read has failed.
  std::string failure_text() const;

 private:
  // What the last failed read met: an errno value, SHRANK, or 0 for none.
  // Segments are read on other threads than the one that tells.
  static constexpr int SHRANK = -1;
  mutable std::atomic<int> failure_{0};
  quonet_std::OwnedFd fd_;
  std::uint64_t size_;
};

}  // namespace quonet_cli::qncp
