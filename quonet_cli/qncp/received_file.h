#pragma once
// A received file while it is written: a temporary file in the save
// directory under a short name of our own, appended to as the segments of a
// transfer arrive and moved to its final name once whole. The temporary
// name's length never depends on the peer's name, so any name the file
// system takes as a final one can be received; a final name longer than the
// file system allows is shortened, its extension kept.
//
// Nothing is written through a symbolic link, and the temporary file goes
// away on every way out but a successful placement.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quonet_cli/qncp/wire_records.h"
#include "quonet_core/bytes.h"
#include "quonet_std/atomic_file.h"
#include "quonet_std/process.h"

namespace quonet_cli::qncp {

class PartialFile {
 public:
  // A new, empty temporary file in `directory`, readable and writable by
  // its owner only.
  static std::expected<PartialFile, quonet_std::WriteFileError> create(const std::filesystem::path& directory);

  PartialFile(PartialFile&& other) noexcept;
  PartialFile& operator=(PartialFile&& other) noexcept;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile() { discard(); }

  std::expected<void, quonet_std::WriteFileError> append(quonet_core::ByteView data);
  // Bytes appended so far.
  std::uint64_t size() const { return size_; }

  // Syncs the file and moves it to the name its metadata gives, the way
  // save_received_file names a file (counter suffixes unless overwriting);
  // the path it now has. The temporary file is gone afterwards either way.
  std::expected<std::filesystem::path, quonet_std::WriteFileError> place(std::optional<quonet_core::ByteView> metadata,
                                                                         const SaveOptions& options);

  // Removes the temporary file; nothing when already placed or removed.
  void discard();

  const std::filesystem::path& temp_path() const { return temp_; }

 private:
  PartialFile(std::filesystem::path directory, std::filesystem::path temp, quonet_std::OwnedFd fd)
      : directory_(std::move(directory)), temp_(std::move(temp)), fd_(std::move(fd)) {}

  std::filesystem::path directory_;
  // Empty once placed or removed.
  std::filesystem::path temp_;
  quonet_std::OwnedFd fd_;
  std::uint64_t size_ = 0;
};

// Where received files go: the given directory, else the working
// directory, else ".".
std::filesystem::path save_directory(const std::optional<std::filesystem::path>& given);

// `name` followed by `suffix` in at most `max_bytes` bytes: unchanged when
// it fits, else the name is cut at a character boundary before its
// extension, which is kept with the suffix (a name of only an extension,
// or with an extension too long to keep, is cut at its end).
std::string fitted_file_name(std::string_view name, std::string_view suffix, std::size_t max_bytes);

}  // namespace quonet_cli::qncp
