#pragma once
// Safe file handling for the directories that the daemon and the client
// programs share: whole-file replacement through a unique temporary sibling,
// placing a file only where none exists yet, an exclusive lock over a
// directory's read-merge-write, private directories, and reads in which only
// "does not exist" counts as absent.
//
// Every file written here is created with mode 0600 and every directory with
// 0700, whatever the umask: the storage holds private keys, and the client
// programs run as the same user as the daemon.

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "quonet_core/bytes.h"

namespace quonet_std {

// An operating-system failure (`code` is the errno value) or a failure of our
// own about a file's content (`code` 0).
struct IoError {
  int code = 0;
  std::string message;

  static IoError from_errno(int code);
  static IoError invalid_data(std::string message) { return {0, std::move(message)}; }

  bool not_found() const { return code == ENOENT; }
  bool already_exists() const { return code == EEXIST; }
};

// Where a write failed; the display texts are the storage error texts.
enum class WriteStep : std::uint8_t { WriteTemp, Rename, SyncDirectory };

struct WriteFileError {
  WriteStep step = WriteStep::WriteTemp;
  IoError error;

  // "Failed to write temp file: {}", "Failed to rename temp file: {}" or
  // "Failed to sync directory: {}".
  std::string text() const;
};

// Whether a write syncs the directory itself, or leaves that to its caller
// (which writes several files and syncs the directory once after them).
enum class DirectorySync : std::uint8_t { Now, ByCaller };

inline constexpr mode_t PRIVATE_FILE_MODE = 0600;
inline constexpr mode_t PRIVATE_DIR_MODE = 0700;

// Replaces `target` with `data`: writes a unique sibling
// "<name>.<pid>.<random>.tmp" (created exclusively, never through a link),
// syncs it, renames it over the target and syncs the directory. Readers see
// the old file or the new one, never a part of either, and two processes
// writing the same target never share a temporary file. The sibling is
// removed on any failure.
std::expected<void, WriteFileError> write_file_atomic(const std::filesystem::path& target, quonet_core::ByteView data,
                                                      DirectorySync sync = DirectorySync::Now);

// The same, but the file is placed only when `target` does not exist yet; a
// target that appeared meanwhile stays as it is and the result is the Rename
// step with EEXIST.
std::expected<void, WriteFileError> place_new_file(const std::filesystem::path& target, quonet_core::ByteView data);

// Moves `from` to `to` only when `to` does not exist yet (EEXIST otherwise);
// never follows or replaces a link in its place.
std::expected<void, IoError> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// What a read accepts. The files the node keeps (configuration, keys,
// tables) are read whole at start: a FIFO or device in their place would
// block the start or grow without end, so they must be regular files of a
// bounded size; the node's own storage files are not followed through links.
struct ReadLimits {
  std::size_t max_size = SIZE_MAX;
  bool regular_only = false;
  bool follow_links = true;
};

inline constexpr ReadLimits CONFIG_FILE_LIMITS{.max_size = 16u << 20, .regular_only = true};
inline constexpr ReadLimits KEY_FILE_LIMITS{.max_size = 64u << 10, .regular_only = true};
inline constexpr ReadLimits STORAGE_FILE_LIMITS{.max_size = 512u << 20, .regular_only = true, .follow_links = false};

// The whole file; none only when it does not exist. Every other failure
// (a directory in its place, no permission, an I/O error, a file outside
// the limits, whose message names the path) is an error.
std::expected<std::optional<quonet_core::Bytes>, IoError> read_file(const std::filesystem::path& path,
                                                                    const ReadLimits& limits = {});

// Creates the directory and its missing parents with mode 0700; an existing
// directory is left as it is.
std::expected<void, IoError> create_private_directories(const std::filesystem::path& path);

// Syncs a directory, so that a rename or removal in it survives a crash.
std::expected<void, IoError> sync_directory(const std::filesystem::path& path);

// An exclusive advisory lock (flock) on the file ".lock" inside a directory,
// held until destruction. Processes that read, merge and rewrite files of the
// directory hold it, so that none loses what another wrote after its read.
class DirectoryLock {
 public:
  static constexpr const char* LOCK_FILE_NAME = ".lock";

  // Waits until the lock is free.
  static std::expected<DirectoryLock, IoError> acquire(const std::filesystem::path& directory);

  DirectoryLock(DirectoryLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DirectoryLock& operator=(DirectoryLock&& other) noexcept;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  ~DirectoryLock();

 private:
  explicit DirectoryLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace quonet_std
