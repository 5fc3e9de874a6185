#pragma once
// A received file while it is written: a temporary file in the save
// directory, appended to as the segments of a transfer arrive and given its
// final name once whole. Where the file system allows, the temporary has no
// name at all (O_TMPFILE) and is linked under its final name from the
// descriptor that was written, so no other user of a shared directory can
// swap it for a link or a FIFO, and a killed receiver leaves nothing behind.
// Elsewhere it has a short name of our own inside a directory of our own
// (mode 0700) made in the save directory, and every step goes through the
// descriptors of the two directories: whoever else may write in the save
// directory can rename that private directory, but can neither reach nor
// replace what is in it, and the file is moved from it into the save
// directory by descriptor, never by a name someone else could swap. The
// temporary name's length never depends on the peer's name, so any name the
// file system takes as a final one can be received; a final name longer
// than the file system allows is shortened, its extension kept.
//
// Nothing is written through a symbolic link, the temporary file (and its
// private directory) goes away on every way out but a successful placement
// (its destructor included), only what this receiver made is ever removed,
// and every error names the path it concerns.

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

// Whether the temporary may go without a name.
enum class TempNaming : std::uint8_t {
  // Unnamed where the file system and /proc allow it.
  WhereSupported,
  // Always named, as on a file system without unnamed files.
  Named,
};

class PartialFile {
 public:
  // A new, empty temporary file in `directory`, readable and writable by
  // its owner only.
  static std::expected<PartialFile, quonet_std::WriteFileError> create(const std::filesystem::path& directory,
                                                                       TempNaming naming = TempNaming::WhereSupported);

  PartialFile(PartialFile&& other) noexcept;
  PartialFile& operator=(PartialFile&& other) noexcept;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile() { discard(); }

  std::expected<void, quonet_std::WriteFileError> append(quonet_core::ByteView data);
  // Bytes appended so far.
  std::uint64_t size() const { return size_; }

  // Syncs the file and gives it the name its metadata gives, the way
  // save_received_file names a file (counter suffixes unless overwriting);
  // the path it now has. A named temporary that no longer holds the file
  // written is refused. The temporary file is gone afterwards either way.
  std::expected<std::filesystem::path, quonet_std::WriteFileError> place(std::optional<quonet_core::ByteView> metadata,
                                                                         const SaveOptions& options);

  // Removes the temporary file; nothing when already placed or removed.
  void discard();

  // The temporary's path; none while it has no name.
  std::optional<std::filesystem::path> temp_path() const;

 private:
  PartialFile(std::filesystem::path directory, quonet_std::OwnedFd directory_fd)
      : directory_(std::move(directory)), directory_fd_(std::move(directory_fd)) {}

  // Makes the private directory in the save directory (0 or errno).
  int make_private_directory();
  // Removes the private directory while its name still holds it; a name
  // someone else swapped in is left alone.
  void remove_private_directory();
  // Whether the temporary's name still holds the file written.
  bool name_holds_file() const;
  // Gives the file written a further name in the directory `at` (0 or
  // errno).
  int link_file(int at, const std::string& name) const;

  std::filesystem::path directory_;
  quonet_std::OwnedFd directory_fd_;
  // The private directory, by its name in the save directory; empty name
  // and no descriptor while there is none.
  std::string private_name_;
  quonet_std::OwnedFd private_fd_;
  // The temporary's name in the private directory. Empty while unnamed,
  // and once placed or removed.
  std::string temp_name_;
  quonet_std::OwnedFd fd_;
  std::uint64_t size_ = 0;
};

// Where received files go: the given directory, else the working
// directory, else ".".
std::filesystem::path save_directory(const std::optional<std::filesystem::path>& given);

// Readies the directory received files go to: made (mode 0700, with its
// missing parents) when it does not exist and `create` is set, and tried
// with a temporary file. The error names the directory and says why.
std::expected<void, std::string> prepare_save_directory(const std::filesystem::path& directory, bool create);

// `name` followed by `suffix` in at most `max_bytes` bytes: unchanged when
// it fits, else the name is cut at a character boundary before its
// extension, which is kept with the suffix (a name of only an extension,
// or with an extension too long to keep, is cut at its end).
std::string fitted_file_name(std::string_view name, std::string_view suffix, std::size_t max_bytes);

}  // namespace quonet_cli::qncp
