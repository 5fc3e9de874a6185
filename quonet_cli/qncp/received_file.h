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
// and every error names the path it concerns. The file is closed before any
// of its names is removed: a file system that keeps an open file's removed
// name as a hidden one (FUSE's ".fuse_hidden...", NFS's ".nfs...") would
// otherwise keep the private directory from being removed.
//
// The private directory is locked (flock) while it is in use, so that a
// receiver starting later in the same save directory tells the private
// directories of receivers that were killed, whose locks went with them,
// from those of running ones, and removes what the former left. So is the
// named temporary: where directories take no locks (NFS), and for a
// receiver on another host sharing the directory, its lock tells instead.
// Locks do not tell everywhere: a FUSE file system that does not forward
// them (bindfs by default, sshfs) keeps them per mount, so a receiver
// reaching the directory through another mount takes them all. A running
// receiver therefore keeps its named temporary's time fresh (keep_fresh),
// and a private directory that changed within STALE_TEMPORARY_AGE is left
// whatever its locks say.
//
// What is appended is synced as the file grows, on a thread of its own, so
// that placing the whole file waits only for the sync of what came last.

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// How long a private directory and the partial files in it stay untouched
// before the sweep takes them for a killed receiver's, whatever their locks
// say. A running receiver writes its file only as each segment completes,
// which on a slow link can take hours, so it refreshes the file's time
// every FRESH_INTERVAL while it runs (keep_fresh). The rest of the window
// covers a receiver that runs but cannot refresh (stopped, suspended):
// its links go stale after 720 s without traffic (a link's stale timeout),
// after which its transfer is lost anyway. That, a refresh interval and
// room for the clocks of a shared file system's server and of this host to
// differ make 15 minutes; a killed receiver's space is freed that much
// later, which costs little.
inline constexpr std::chrono::seconds STALE_TEMPORARY_AGE{15 * 60};
inline constexpr std::chrono::seconds FRESH_INTERVAL{60};

class PartialFile {
 public:
  // A new, empty temporary file in `directory`, readable and writable by
  // its owner only. A private directory is taken only as `user`'s: the
  // process's own user, or in tests another, which makes each one made
  // look foreign.
  static std::expected<PartialFile, quonet_std::WriteFileError> create(const std::filesystem::path& directory,
                                                                       TempNaming naming = TempNaming::WhereSupported,
                                                                       uid_t user = ::geteuid());

  PartialFile(PartialFile&& other) noexcept;
  PartialFile& operator=(PartialFile&& other) noexcept;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile();

  // Writes `data` at the end and starts syncing it in the background; a
  // failure of an earlier background sync is this call's error.
  std::expected<void, quonet_std::WriteFileError> append(quonet_core::ByteView data);
  // Bytes appended so far.
  std::uint64_t size() const { return size_; }

  // Syncs the file (after the background syncs, whose failure is its own)
  // and gives it the name its metadata gives, the way
  // save_received_file names a file (counter suffixes unless overwriting);
  // the path it now has. A named temporary that no longer holds the file
  // written is refused. The temporary file is gone afterwards either way.
  std::expected<std::filesystem::path, quonet_std::WriteFileError> place(std::optional<quonet_core::ByteView> metadata,
                                                                         const SaveOptions& options);

  // Removes the temporary file; nothing when already placed or removed.
  void discard();

  // Sets a named temporary's modification time to now when the last
  // refresh (or its making) is FRESH_INTERVAL old, so that a receiver
  // starting in the directory sees it in use (see STALE_TEMPORARY_AGE).
  // Nothing for an unnamed one, which no sweep can reach.
  void keep_fresh(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  // The temporary's path; none while it has no name.
  std::optional<std::filesystem::path> temp_path() const;

 private:
  struct BackgroundSync;

  PartialFile(std::filesystem::path directory, quonet_std::OwnedFd directory_fd, uid_t user);

  // Makes the private directory in the save directory and locks it (0 or
  // errno).
  int make_private_directory();
  // Removes the private directory while its name still holds it; a name
  // someone else swapped in is left alone.
  void remove_private_directory();
  // Whether the temporary's name still holds the file written, while it is
  // open; and whether it holds the file `written` describes.
  bool name_holds_file() const;
  bool name_holds(const struct stat& written) const;
  // Starts a sync of what was appended unless one is under way, which then
  // goes on with it.
  void sync_in_background();
  // Waits for the background syncs; the errno of the first that failed, or
  // 0.
  int settle_syncs();
  // Gives the file written a further name in the directory `at` (0 or
  // errno).
  int link_file(int at, const std::string& name) const;

  std::filesystem::path directory_;
  quonet_std::OwnedFd directory_fd_;
  uid_t user_;
  // When the named temporary's time was last set, by its making or a
  // refresh.
  std::chrono::steady_clock::time_point fresh_at_{};
  // The private directory, by its name in the save directory; empty name
  // and no descriptor while there is none.
  std::string private_name_;
  quonet_std::OwnedFd private_fd_;
  // The temporary's name in the private directory. Empty while unnamed,
  // and once placed or removed.
  std::string temp_name_;
  quonet_std::OwnedFd fd_;
  std::uint64_t size_ = 0;
  // Made with the first append; the descriptor is closed only once its
  // syncs are over.
  std::unique_ptr<BackgroundSync> syncing_;
};

// Where received files go: the given directory, else the working
// directory, else ".".
std::filesystem::path save_directory(const std::optional<std::filesystem::path>& given);

// Readies the directory received files go to: made (mode 0700, with its
// missing parents) when it does not exist and `create` is set, and tried
// with a temporary file. The error names the directory and says why.
std::expected<void, std::string> prepare_save_directory(const std::filesystem::path& directory, bool create);

// What a receiver removed at its start of the temporaries that receivers
// killed before it left in its save directory (their private directories
// and the partial files in them), and what it left there.
struct StaleTemporaries {
  std::filesystem::path directory;
  std::size_t directories = 0;
  std::size_t files = 0;
  // Space the removed files took.
  std::uint64_t bytes = 0;
  // One line for each private directory left in place because it holds
  // what no receiver makes, or changed too recently to be a killed
  // receiver's.
  std::vector<std::string> left;

  // What to tell the user: nothing when nothing was found.
  std::vector<std::string> lines() const;
};

// Removes the private directories of this user's receivers in `directory`
// that no running receiver holds (their lock can be taken) and that did not
// change within STALE_TEMPORARY_AGE, with the partial files in them, and
// only those: a name of another kind, another user's directory, one that
// others may enter, a link or anything but a directory stays as it is, and
// a directory that holds anything else is left whole. Nothing is followed,
// and every step goes through descriptors. `user` is whose directories
// they may be (see PartialFile::create).
StaleTemporaries remove_stale_temporaries(const std::filesystem::path& directory, uid_t user = ::geteuid());

// `name` followed by `suffix` in at most `max_bytes` bytes: unchanged when
// it fits, else the name is cut at a character boundary before its
// extension, which is kept with the suffix (a name of only an extension,
// or with an extension too long to keep, is cut at its end).
std::string fitted_file_name(std::string_view name, std::string_view suffix, std::size_t max_bytes);

}  // namespace quonet_cli::qncp
