#include "quonet_cli/qncp/received_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "quonet_cli/qncp/progress.h"
#include "quonet_core/link/link.h"
#include "quonet_std/text_render.h"

namespace quonet_cli::qncp {

namespace fs = std::filesystem;
using quonet_std::IoError;
using quonet_std::WriteFileError;
using quonet_std::WriteStep;

namespace {

// Tried names before a directory full of our own temporaries counts as an
// error; each try draws a fresh random name.
constexpr int TEMP_NAME_TRIES = 8;
// Where the system cannot tell its limit: what Linux file systems allow.
constexpr long DEFAULT_NAME_MAX = 255;

// The operating system's error, after the path it concerns.
WriteFileError error_at(WriteStep step, int code, const fs::path& path) {
  return WriteFileError{step, IoError{code, fmt::format("{}: {}", quonet_std::terminal_text(path.string()),
                                                        IoError::from_errno(code).message)}};
}

std::unexpected<WriteFileError> write_error(WriteStep step, int code, const fs::path& path) {
  return std::unexpected(error_at(step, code, path));
}

// Linking an unnamed file goes through its /proc/self/fd entry (linkat with
// AT_EMPTY_PATH needs a privilege); without /proc the temporary is named.
bool fd_links_available() {
  static const bool available = ::access("/proc/self/fd", X_OK) == 0;
  return available;
}

// A test seam: tests set QNCP_TEST_FORCE_NAMED_TEMPORARY=1 so that the named
// temporary, which every file system the tests run on would otherwise never
// need, is what they exercise. Nothing else reads it.
bool named_temporary_forced() {
  const char* forced = std::getenv("QNCP_TEST_FORCE_NAMED_TEMPORARY");
  return forced != nullptr && std::string_view(forced) == "1";
}

// A test seam: with QNCP_TEST_FAIL_BACKGROUND_SYNC=1 every sync of a
// growing file fails as on a failing disk (while the last one, before the
// file is placed, goes well), which no file system the tests run on can be
// made to do. Nothing else reads it.
bool background_sync_forced_to_fail() {
  const char* forced = std::getenv("QNCP_TEST_FAIL_BACKGROUND_SYNC");
  return forced != nullptr && std::string_view(forced) == "1";
}

std::uint64_t random_nonce() {
  std::uint64_t nonce = 0;
  if (::getrandom(&nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce)) {
    // O_EXCL keeps the name unique; the nonce only makes a clash unlikely.
    static std::atomic<std::uint64_t> counter = 0;
    nonce = (static_cast<std::uint64_t>(::getpid()) << 32) ^ ++counter;
  }
  return nonce;
}

// ".qncp-<16 hex>.part": hidden, fixed in length, and never a name a
// received file is given (those never start with a dot).
std::string temp_name() { return fmt::format(".qncp-{:016x}.part", random_nonce()); }

// ".qncp-<16 hex>", the private directory's name.
std::string private_directory_name() { return fmt::format(".qncp-{:016x}", random_nonce()); }

bool same_object(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes a directory whose files were just closed and removed (0 or
// errno). A FUSE file system hears of a close a moment after it returns,
// and until then keeps a removed file it takes for open under a hidden name
// (".fuse_hidden..."), which it drops itself once it has heard: the
// directory is tried again for a moment.
int remove_emptied_directory(int parent, const char* name) {
  constexpr int TRIES = 8;
  for (int attempt = 0;; ++attempt) {
    if (::unlinkat(parent, name, AT_REMOVEDIR) == 0) return 0;
    if ((errno != ENOTEMPTY && errno != EEXIST) || attempt + 1 >= TRIES) return errno;
    std::this_thread::sleep_for(std::chrono::milliseconds(1 << attempt));
  }
}

bool is_hex_name(std::string_view text, std::string_view prefix, std::string_view suffix) {
  constexpr std::size_t DIGITS = 16;
  if (text.size() != prefix.size() + DIGITS + suffix.size() || !text.starts_with(prefix) || !text.ends_with(suffix)) {
    return false;
  }
  for (const char c : text.substr(prefix.size(), DIGITS)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_private_directory_name(std::string_view name) { return is_hex_name(name, ".qncp-", ""); }
bool is_temp_name(std::string_view name) { return is_hex_name(name, ".qncp-", ".part"); }

// The names in the directory `dir_fd` is open on (. and .. left out),
// through a descriptor of its own, so that `dir_fd`'s offset stays.
std::vector<std::string> names_in(int dir_fd) {
  std::vector<std::string> names;
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// Names listed for the user, a few at most.
std::string listed(const std::vector<std::string>& names) {
  constexpr std::size_t SHOWN = 5;
  std::string text;
  for (std::size_t i = 0; i < names.size() && i < SHOWN; ++i) {
    if (i > 0) text += ", ";
    text += quonet_std::terminal_text(names[i]);
  }
  if (names.size() > SHOWN) text += fmt::format(" and {} more", names.size() - SHOWN);
  return text;
}

// A directory of `user`'s that only its owner may enter: what a private
// directory must be, the receiver's own as the sweep's.
bool private_to(const struct stat& st, uid_t user) {
  return S_ISDIR(st.st_mode) && st.st_uid == user && (st.st_mode & 0077) == 0;
}

// A receiver that could not refresh its file for longer than a link's stale
// timeout has lost its transfers; the window holds that and a refresh.
static_assert(STALE_TEMPORARY_AGE.count() >
              static_cast<std::int64_t>(quonet_core::link::DEFAULT_STALE_S) + 2 * FRESH_INTERVAL.count());

// Whether a modification time lies within STALE_TEMPORARY_AGE of `now`. A
// time ahead of now (a shared file system's server whose clock is ahead)
// is recent too.
bool changed_recently(const struct stat& st, const struct timespec& now) {
  return st.st_mtim.tv_sec > now.tv_sec - STALE_TEMPORARY_AGE.count();
}

// Clears one private directory a killed receiver left: its lock taken, and
// only once the whole directory is found to hold nothing but partial files
// that no receiver holds and that did not change recently, those files
// (each closed before its name goes), then the directory itself. Nothing
// when it is not a directory of `user`'s that only its owner may enter, or
// a running receiver holds it.
void remove_stale_directory(int dir_fd, const std::string& name, uid_t user, StaleTemporaries& found) {
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  quonet_std::OwnedFd held(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !private_to(st, user)) return;
  // Held until the directory is gone: a receiver making it meanwhile sees
  // the lock taken, or the name gone, and makes another. Where directories
  // take no locks (NFS), only the partial files' locks tell.
  bool locked = true;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return;
    locked = false;
  }
  struct stat named {};
  if (::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_object(st, named)) return;
  const fs::path shown = found.directory / name;
  std::vector<std::string> foreign;
  std::vector<std::pair<std::string, struct stat>> partial;
  for (std::string& entry : names_in(fd)) {
    struct stat file {};
    if (is_temp_name(entry) && ::fstatat(fd, entry.c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(file.st_mode) &&
        file.st_uid == user) {
      partial.emplace_back(std::move(entry), file);
    } else {
      foreign.push_back(std::move(entry));
    }
  }
  // A receiver on another host that shares the directory (over NFS) is
  // told by its file's lock, which reaches across hosts where the
  // directory's does not: a directory with a file in use is left whole.
  for (const auto& [entry, file] : partial) {
    const int opened = ::openat(fd, entry.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (opened < 0) continue;
    struct stat same {};
    const bool busy = ::fstat(opened, &same) == 0 && same_object(same, file) && ::flock(opened, LOCK_EX | LOCK_NB) != 0;
    // Closed before any name goes, as everywhere (see the header).
    ::close(opened);
    if (busy) return;
  }
  // Whatever else it holds, nothing of it goes: what no receiver makes may
  // be someone's, and the partial files beside it may be theirs too.
  const auto leave_holding = [&] {
    std::ranges::sort(foreign);
    found.left.push_back(fmt::format("Left {} as it is: it holds {}, which qncp does not make",
                                     quonet_std::terminal_text(shown.string()), listed(foreign)));
  };
  if (!foreign.empty()) {
    leave_holding();
    return;
  }
  // Unlocked and empty, it may be a running receiver's that has not yet
  // made its file.
  if (!locked && partial.empty()) return;
  struct timespec now {};
  (void)::clock_gettime(CLOCK_REALTIME, &now);
  const bool recent = changed_recently(st, now) || std::ranges::any_of(partial, [&](const auto& entry) {
                        return changed_recently(entry.second, now);
                      });
  if (recent) {
    found.left.push_back(
        fmt::format("Left {} as it is: it changed less than {} minutes ago, so a listener may "
                    "still be writing there",
                    quonet_std::terminal_text(shown.string()),
                    std::chrono::duration_cast<std::chrono::minutes>(STALE_TEMPORARY_AGE).count()));
    return;
  }
  for (const auto& [entry, file] : partial) {
    struct stat now_named {};
    if (::fstatat(fd, entry.c_str(), &now_named, AT_SYMLINK_NOFOLLOW) != 0 || !same_object(now_named, file) ||
        ::unlinkat(fd, entry.c_str(), 0) != 0) {
      foreign.push_back(entry);
      continue;
    }
    ++found.files;
    // A name that was not the file's last freed nothing: the file lives on
    // under its other names.
    if (now_named.st_nlink <= 1) found.bytes += static_cast<std::uint64_t>(now_named.st_blocks) * 512;
  }
  if (foreign.empty()) {
    if (::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_object(st, named) &&
        remove_emptied_directory(dir_fd, name.c_str()) == 0) {
      ++found.directories;
      return;
    }
    // Something came in meanwhile, or the directory cannot go.
    foreign = names_in(fd);
    if (foreign.empty()) return;
  }
  leave_holding();
}

std::size_t name_max(const fs::path& directory) {
  const long max = ::pathconf(directory.c_str(), _PC_NAME_MAX);
  return static_cast<std::size_t>(max > 0 ? max : DEFAULT_NAME_MAX);
}

}  // namespace

// The background syncs of one file. The worker is waited for before the
// file's descriptor is closed and before this goes.
struct PartialFile::BackgroundSync {
  std::mutex mutex;
  // More was appended since the sync under way began.
  bool wanted = false;
  bool running = false;
  // The errno of the first sync that failed.
  int error = 0;
  std::future<void> worker;
};

std::vector<std::string> StaleTemporaries::lines() const {
  std::vector<std::string> out;
  if (directories > 0 || files > 0) {
    out.push_back(
        fmt::format("Removed {} temporary director{} left in {} by listeners that ended: {} partial "
                    "file{}, {} freed",
                    directories, directories == 1 ? "y" : "ies", quonet_std::terminal_text(directory.string()), files,
                    files == 1 ? "" : "s", format_size(bytes)));
  }
  out.insert(out.end(), left.begin(), left.end());
  return out;
}

StaleTemporaries remove_stale_temporaries(const fs::path& directory, uid_t user) {
  StaleTemporaries found;
  found.directory = directory;
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return found;
  const quonet_std::OwnedFd dir(fd);
  for (const std::string& name : names_in(fd)) {
    if (is_private_directory_name(name)) remove_stale_directory(fd, name, user, found);
  }
  return found;
}

fs::path save_directory(const std::optional<fs::path>& given) {
  if (given) return *given;
  std::error_code ec;
  auto current = fs::current_path(ec);
  return ec ? fs::path(".") : current;
}

std::expected<void, std::string> prepare_save_directory(const fs::path& directory, bool create) {
  const std::string shown = quonet_std::terminal_text(directory.string());
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0) {
    const int code = errno;
    if (code != ENOENT || !create) {
      return std::unexpected(fmt::format("cannot use save directory {}: {}", shown, IoError::from_errno(code).message));
    }
    if (auto made = quonet_std::create_private_directories(directory); !made) {
      return std::unexpected(fmt::format("cannot create save directory {}: {}", shown, made.error().message));
    }
  } else if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(fmt::format("save directory {} is not a directory", shown));
  }
  // Permission bits say nothing to root, nor of a read-only mount or a
  // full inode table: only a file made there shows it can hold one.
  if (auto tried = PartialFile::create(directory); !tried) {
    const int code = tried.error().error.code;
    // How make_private_directory refuses a directory that does not look
    // private: on a mount that shows every file open to all, or as another
    // user's. The kernel's text for the code would name no cause.
    if (code == ESTALE) {
      return std::unexpected(fmt::format(
          "cannot save files in {}: the file system there does not show the owner or mode that qncp needs to keep "
          "its temporary files private",
          shown));
    }
    return std::unexpected(fmt::format("cannot save files in {}: {}", shown, IoError::from_errno(code).message));
  }
  return {};
}

std::string fitted_file_name(std::string_view name, std::string_view suffix, std::size_t max_bytes) {
  if (name.size() + suffix.size() <= max_bytes) return fmt::format("{}{}", name, suffix);
  std::string_view stem = name;
  std::string_view extension;
  // An extension is kept when it leaves the larger part of the room to the
  // name before it.
  if (const std::size_t dot = name.rfind('.');
      dot != std::string_view::npos && dot > 0 && (name.size() - dot) + suffix.size() <= max_bytes / 2) {
    stem = name.substr(0, dot);
    extension = name.substr(dot);
  }
  const std::size_t taken = extension.size() + suffix.size();
  std::size_t room = taken < max_bytes ? max_bytes - taken : 0;
  room = std::min(room, stem.size());
  // Never half a character: back off to the start of the one cut through.
  while (room > 0 && room < stem.size() && (static_cast<unsigned char>(stem[room]) & 0xC0) == 0x80) --room;
  return fmt::format("{}{}{}", stem.substr(0, room), extension, suffix);
}

std::expected<PartialFile, WriteFileError> PartialFile::create(const fs::path& directory, TempNaming naming,
                                                               uid_t user) {
  // Every later step goes through this descriptor: the directory's name
  // may be swapped meanwhile by whoever can write in its parent.
  const int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return write_error(WriteStep::WriteTemp, errno, directory);
  PartialFile file(directory, quonet_std::OwnedFd(dir_fd), user);
  if (naming == TempNaming::WhereSupported && !named_temporary_forced() && fd_links_available()) {
    const int fd = ::openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, quonet_std::PRIVATE_FILE_MODE);
    if (fd >= 0) {
      file.fd_ = quonet_std::OwnedFd(fd);
      // The umask never widens 0600, but an inherited ACL default could.
      if (::fchmod(fd, quonet_std::PRIVATE_FILE_MODE) != 0) return write_error(WriteStep::WriteTemp, errno, directory);
      // Should the file get a name (to replace a file), it is held as a
      // named one is.
      (void)::flock(fd, LOCK_EX | LOCK_NB);
      return file;
    }
    // Only a file system (or kernel) without unnamed files is worked
    // around; any other error is the directory's.
    if (errno != EOPNOTSUPP && errno != EISDIR) return write_error(WriteStep::WriteTemp, errno, directory);
  }
  if (const int code = file.make_private_directory(); code != 0) {
    return write_error(WriteStep::WriteTemp, code, directory);
  }
  for (int attempt = 0;; ++attempt) {
    std::string name = temp_name();
    const int fd = ::openat(file.private_fd_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            quonet_std::PRIVATE_FILE_MODE);
    if (fd < 0) {
      if (errno == EEXIST && attempt + 1 < TEMP_NAME_TRIES) continue;
      return write_error(WriteStep::WriteTemp, errno, directory);
    }
    file.fd_ = quonet_std::OwnedFd(fd);
    file.temp_name_ = std::move(name);
    file.fresh_at_ = std::chrono::steady_clock::now();
    if (::fchmod(fd, quonet_std::PRIVATE_FILE_MODE) != 0) return write_error(WriteStep::WriteTemp, errno, directory);
    // Besides the directory's lock: a receiver on another host sharing the
    // directory sees this one only (see remove_stale_directory).
    (void)::flock(fd, LOCK_EX | LOCK_NB);
    return file;
  }
}

int PartialFile::make_private_directory() {
  for (int attempt = 0;; ++attempt) {
    std::string name = private_directory_name();
    if (::mkdirat(directory_fd_.get(), name.c_str(), quonet_std::PRIVATE_DIR_MODE) != 0) {
      if (errno == EEXIST && attempt + 1 < TEMP_NAME_TRIES) continue;
      return errno;
    }
    // Between making it and opening it, the name may have been swapped: a
    // link is not followed, and a directory of someone else's, or one that
    // others may enter, is not taken.
    const int fd = ::openat(directory_fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // A receiver starting in the same directory may have taken it, not
      // yet locked, for one a killed receiver left, and removed it.
      if (errno == ENOENT && attempt + 1 < TEMP_NAME_TRIES) continue;
      return errno == ELOOP || errno == ENOTDIR ? ESTALE : errno;
    }
    quonet_std::OwnedFd opened(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    // Either way the name is let go of: only an empty directory can go,
    // which harms no one, and ours must not stay behind.
    if (!private_to(st, user_)) {
      (void)::unlinkat(directory_fd_.get(), name.c_str(), AT_REMOVEDIR);
      return ESTALE;
    }
    // An inherited ACL default could widen what mkdir made.
    if (::fchmod(fd, quonet_std::PRIVATE_DIR_MODE) != 0) {
      const int code = errno;
      (void)::unlinkat(directory_fd_.get(), name.c_str(), AT_REMOVEDIR);
      return code;
    }
    // Held while in use: a directory whose lock can be taken is one a
    // killed receiver left. One that a starting receiver holds, or removed
    // before the lock was taken, is given up for another.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      if (attempt + 1 < TEMP_NAME_TRIES) continue;
      return errno;
    }
    // Any other failure is a file system that locks no directories (NFS
    // takes exclusive locks on files open for writing only): the
    // temporary's own lock tells it is in use there.
    struct stat named {};
    if (::fstatat(directory_fd_.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_object(st, named)) {
      if (attempt + 1 < TEMP_NAME_TRIES) continue;
      return ESTALE;
    }
    private_name_ = std::move(name);
    private_fd_ = std::move(opened);
    return 0;
  }
}

void PartialFile::remove_private_directory() {
  if (!private_fd_) return;
  struct stat ours {};
  struct stat named {};
  if (::fstat(private_fd_.get(), &ours) == 0 &&
      ::fstatat(directory_fd_.get(), private_name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(named.st_mode) && same_object(ours, named)) {
    (void)remove_emptied_directory(directory_fd_.get(), private_name_.c_str());
  }
  private_name_.clear();
  private_fd_ = quonet_std::OwnedFd();
}

PartialFile::PartialFile(fs::path directory, quonet_std::OwnedFd directory_fd, uid_t user)
    : directory_(std::move(directory)), directory_fd_(std::move(directory_fd)), user_(user) {}

PartialFile::~PartialFile() { discard(); }

PartialFile::PartialFile(PartialFile&& other) noexcept
    : directory_(std::move(other.directory_)),
      directory_fd_(std::move(other.directory_fd_)),
      user_(other.user_),
      fresh_at_(other.fresh_at_),
      private_name_(std::exchange(other.private_name_, std::string())),
      private_fd_(std::move(other.private_fd_)),
      temp_name_(std::exchange(other.temp_name_, std::string())),
      fd_(std::move(other.fd_)),
      size_(std::exchange(other.size_, 0)),
      syncing_(std::move(other.syncing_)) {}

PartialFile& PartialFile::operator=(PartialFile&& other) noexcept {
  if (this != &other) {
    discard();
    directory_ = std::move(other.directory_);
    directory_fd_ = std::move(other.directory_fd_);
    user_ = other.user_;
    fresh_at_ = other.fresh_at_;
    private_name_ = std::exchange(other.private_name_, std::string());
    private_fd_ = std::move(other.private_fd_);
    temp_name_ = std::exchange(other.temp_name_, std::string());
    fd_ = std::move(other.fd_);
    size_ = std::exchange(other.size_, 0);
    syncing_ = std::move(other.syncing_);
  }
  return *this;
}

void PartialFile::keep_fresh(std::chrono::steady_clock::time_point now) {
  if (temp_name_.empty() || !fd_ || now - fresh_at_ < FRESH_INTERVAL) return;
  fresh_at_ = now;
  // Through the descriptor: the file written, whatever its name holds.
  (void)::futimens(fd_.get(), nullptr);
}

std::optional<fs::path> PartialFile::temp_path() const {
  if (temp_name_.empty()) return std::nullopt;
  return directory_ / private_name_ / temp_name_;
}

void PartialFile::sync_in_background() {
  if (!syncing_) syncing_ = std::make_unique<BackgroundSync>();
  BackgroundSync& state = *syncing_;
  std::lock_guard lock(state.mutex);
  state.wanted = true;
  if (state.running) return;
  // One that ended said so itself, and is only joined here.
  if (state.worker.valid()) state.worker.wait();
  try {
    state.worker = std::async(std::launch::async, [&state, fd = fd_.get()] {
      for (;;) {
        {
          std::lock_guard held(state.mutex);
          if (!state.wanted) {
            state.running = false;
            return;
          }
          state.wanted = false;
        }
        int code = 0;
        if (background_sync_forced_to_fail()) {
          code = EIO;
        } else if (::fdatasync(fd) != 0) {
          code = errno;
        }
        // Told now: the failure a sync reports is not reported again, so
        // the sync before placing would find nothing wrong.
        if (code != 0) {
          std::lock_guard held(state.mutex);
          if (state.error == 0) state.error = code;
        }
      }
    });
    state.running = true;
  } catch (const std::system_error&) {
    // No thread to be had: the sync before placing does it all.
  }
}

int PartialFile::settle_syncs() {
  if (!syncing_) return 0;
  std::future<void> worker;
  {
    std::lock_guard lock(syncing_->mutex);
    worker = std::move(syncing_->worker);
  }
  if (worker.valid()) worker.wait();
  std::lock_guard lock(syncing_->mutex);
  return syncing_->error;
}

std::expected<void, WriteFileError> PartialFile::append(quonet_core::ByteView data) {
  if (!fd_) return write_error(WriteStep::WriteTemp, EBADF, directory_);
  if (syncing_) {
    std::lock_guard lock(syncing_->mutex);
    if (syncing_->error != 0) return write_error(WriteStep::WriteTemp, syncing_->error, directory_);
  }
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd_.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The save directory, not the private one within it: that is what the
      // user chose and can act on.
      return write_error(WriteStep::WriteTemp, errno, directory_);
    }
    done += static_cast<std::size_t>(n);
  }
  size_ += data.size();
  // Synced as it grows, not all when the file is placed: the sender waits
  // for that last sync before it is told the file arrived.
  sync_in_background();
  return {};
}

bool PartialFile::name_holds(const struct stat& written) const {
  if (temp_name_.empty() || !private_fd_) return false;
  struct stat named {};
  if (::fstatat(private_fd_.get(), temp_name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISREG(named.st_mode) && same_object(named, written);
}

bool PartialFile::name_holds_file() const {
  struct stat written {};
  return fd_ && ::fstat(fd_.get(), &written) == 0 && name_holds(written);
}

int PartialFile::link_file(int at, const std::string& name) const {
  const std::string written = fmt::format("/proc/self/fd/{}", fd_.get());
  return ::linkat(AT_FDCWD, written.c_str(), at, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

std::expected<fs::path, WriteFileError> PartialFile::place(std::optional<quonet_core::ByteView> metadata,
                                                           const SaveOptions& options) {
  if (!fd_) return write_error(WriteStep::WriteTemp, EBADF, directory_);
  auto fail = [&](WriteFileError error) {
    discard();
    return std::unexpected(std::move(error));
  };
  if (const int code = settle_syncs(); code != 0) return fail(error_at(WriteStep::WriteTemp, code, directory_));
  if (::fsync(fd_.get()) != 0) return fail(error_at(WriteStep::WriteTemp, errno, directory_));
  const bool unnamed = temp_name_.empty();
  const std::string name = received_file_name(metadata);
  const std::size_t max = name_max(directory_);
  std::string target = fitted_file_name(name, "", max);
  // Only this receiver can write in its private directory; a name there
  // that no longer holds the file written was changed by a privileged
  // hand, and is not placed.
  auto replaced = [&] {
    return WriteFileError{
        WriteStep::Rename,
        IoError{ESTALE, fmt::format("{} no longer holds the file written (replaced by someone else); not placed",
                                    quonet_std::terminal_text(temp_path().value_or(directory_).string()))}};
  };
  const int dir_fd = directory_fd_.get();
  if (options.overwrite) {
    // Replacing takes a rename, and a rename takes a name: an unnamed file
    // gets one first, in a private directory, where no one else can swap it.
    if (unnamed) {
      if (const int code = make_private_directory(); code != 0) {
        return fail(error_at(WriteStep::Rename, code, directory_));
      }
      for (int attempt = 0;; ++attempt) {
        std::string linked = temp_name();
        const int code = link_file(private_fd_.get(), linked);
        if (code == 0) {
          temp_name_ = std::move(linked);
          break;
        }
        if (code != EEXIST || attempt + 1 >= TEMP_NAME_TRIES) {
          return fail(error_at(WriteStep::Rename, code, directory_));
        }
      }
    }
    if (!name_holds_file()) return fail(replaced());
    // The rename replaces whatever the name was, a symbolic link included,
    // and never follows it.
    if (::renameat(private_fd_.get(), temp_name_.c_str(), dir_fd, target.c_str()) != 0) {
      return fail(error_at(WriteStep::Rename, errno, directory_ / target));
    }
    temp_name_.clear();
  } else {
    if (!unnamed && !name_holds_file()) return fail(replaced());
    // Where the file system has no no-replace rename, the file gets its
    // final name as a second link, and its temporary name goes once it is
    // closed.
    bool linked_beside = false;
    // Checking and placing are one step: a name taken meanwhile, by a file,
    // a link or another receiver, moves on to the next counter. An unnamed
    // file is linked from its descriptor and a named one moved out of the
    // private directory by its descriptor, so only the file written can get
    // the name.
    for (std::uint64_t counter = 1;; ++counter) {
      int code = 0;
      if (unnamed) {
        code = link_file(dir_fd, target);
      } else if (::renameat2(private_fd_.get(), temp_name_.c_str(), dir_fd, target.c_str(), RENAME_NOREPLACE) != 0) {
        code = errno;
        // A file system without the no-replace flag: a link fails on a
        // name taken just the same.
        if (code == EINVAL || code == ENOSYS) {
          code = ::linkat(private_fd_.get(), temp_name_.c_str(), dir_fd, target.c_str(), 0) == 0 ? 0 : errno;
          linked_beside = code == 0;
        }
      }
      if (code == 0) break;
      if (code != EEXIST) return fail(error_at(WriteStep::Rename, code, directory_ / target));
      target = fitted_file_name(name, fmt::format(".{}", counter), max);
    }
    if (!linked_beside) temp_name_.clear();
  }
  struct stat written {};
  const bool known = ::fstat(fd_.get(), &written) == 0;
  fd_ = quonet_std::OwnedFd();
  if (known && name_holds(written)) ::unlinkat(private_fd_.get(), temp_name_.c_str(), 0);
  temp_name_.clear();
  remove_private_directory();
  if (::fsync(dir_fd) != 0) return write_error(WriteStep::SyncDirectory, errno, directory_);
  const fs::path placed = directory_ / target;
  if (!options.quiet) {
    fmt::print(options.report, "\nReceived: {} ({} bytes)\n", quonet_std::terminal_text(placed.string()), size_);
    std::fflush(options.report);
  }
  return placed;
}

void PartialFile::discard() {
  // A sync under way still uses the descriptor.
  (void)settle_syncs();
  // Closed first, then removed by its name inside the private directory,
  // and only while that name holds the file written: what anyone else put
  // there is theirs.
  struct stat written {};
  const bool known = fd_ && ::fstat(fd_.get(), &written) == 0;
  fd_ = quonet_std::OwnedFd();
  if (known && name_holds(written)) ::unlinkat(private_fd_.get(), temp_name_.c_str(), 0);
  temp_name_.clear();
  remove_private_directory();
}

std::expected<fs::path, WriteFileError> save_received_file(quonet_core::ByteView data,
                                                           std::optional<quonet_core::ByteView> metadata,
                                                           const SaveOptions& options) {
  auto file = PartialFile::create(save_directory(options.directory));
  if (!file) return std::unexpected(file.error());
  if (auto appended = file->append(data); !appended) return std::unexpected(appended.error());
  return file->place(metadata, options);
}

}  // namespace quonet_cli::qncp
