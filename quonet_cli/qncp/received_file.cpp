#include "quonet_cli/qncp/received_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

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

std::size_t name_max(const fs::path& directory) {
  const long max = ::pathconf(directory.c_str(), _PC_NAME_MAX);
  return static_cast<std::size_t>(max > 0 ? max : DEFAULT_NAME_MAX);
}

}  // namespace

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
    return std::unexpected(
        fmt::format("cannot save files in {}: {}", shown, IoError::from_errno(tried.error().error.code).message));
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

std::expected<PartialFile, WriteFileError> PartialFile::create(const fs::path& directory, TempNaming naming) {
  // Every later step goes through this descriptor: the directory's name
  // may be swapped meanwhile by whoever can write in its parent.
  const int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return write_error(WriteStep::WriteTemp, errno, directory);
  PartialFile file(directory, quonet_std::OwnedFd(dir_fd));
  if (naming == TempNaming::WhereSupported && !named_temporary_forced() && fd_links_available()) {
    const int fd = ::openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, quonet_std::PRIVATE_FILE_MODE);
    if (fd >= 0) {
      file.fd_ = quonet_std::OwnedFd(fd);
      // The umask never widens 0600, but an inherited ACL default could.
      if (::fchmod(fd, quonet_std::PRIVATE_FILE_MODE) != 0) return write_error(WriteStep::WriteTemp, errno, directory);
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
    if (::fchmod(fd, quonet_std::PRIVATE_FILE_MODE) != 0) return write_error(WriteStep::WriteTemp, errno, directory);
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
    if (fd < 0) return errno == ELOOP || errno == ENOTDIR ? ESTALE : errno;
    quonet_std::OwnedFd opened(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    if (st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) return ESTALE;
    // An inherited ACL default could widen what mkdir made.
    if (::fchmod(fd, quonet_std::PRIVATE_DIR_MODE) != 0) return errno;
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
    ::unlinkat(directory_fd_.get(), private_name_.c_str(), AT_REMOVEDIR);
  }
  private_name_.clear();
  private_fd_ = quonet_std::OwnedFd();
}

PartialFile::PartialFile(PartialFile&& other) noexcept
    : directory_(std::move(other.directory_)),
      directory_fd_(std::move(other.directory_fd_)),
      private_name_(std::exchange(other.private_name_, std::string())),
      private_fd_(std::move(other.private_fd_)),
      temp_name_(std::exchange(other.temp_name_, std::string())),
      fd_(std::move(other.fd_)),
      size_(std::exchange(other.size_, 0)) {}

PartialFile& PartialFile::operator=(PartialFile&& other) noexcept {
  if (this != &other) {
    discard();
    directory_ = std::move(other.directory_);
    directory_fd_ = std::move(other.directory_fd_);
    private_name_ = std::exchange(other.private_name_, std::string());
    private_fd_ = std::move(other.private_fd_);
    temp_name_ = std::exchange(other.temp_name_, std::string());
    fd_ = std::move(other.fd_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

std::optional<fs::path> PartialFile::temp_path() const {
  if (temp_name_.empty()) return std::nullopt;
  return directory_ / private_name_ / temp_name_;
}

std::expected<void, WriteFileError> PartialFile::append(quonet_core::ByteView data) {
  if (!fd_) return write_error(WriteStep::WriteTemp, EBADF, directory_);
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
  // Start writing the segment out now rather than leave all of it to the
  // sync when the file is placed: that sync runs on the receiver's event
  // loop, where a long one holds up the next offer. Only a hint: a system
  // that ignores it loses nothing.
  (void)::sync_file_range(fd_.get(), static_cast<off64_t>(size_), static_cast<off64_t>(data.size()),
                          SYNC_FILE_RANGE_WRITE);
  size_ += data.size();
  return {};
}

bool PartialFile::name_holds_file() const {
  if (temp_name_.empty() || !fd_ || !private_fd_) return false;
  struct stat written {};
  struct stat named {};
  if (::fstat(fd_.get(), &written) != 0 ||
      ::fstatat(private_fd_.get(), temp_name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  return S_ISREG(named.st_mode) && same_object(named, written);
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
          if (code == 0) ::unlinkat(private_fd_.get(), temp_name_.c_str(), 0);
        }
      }
      if (code == 0) break;
      if (code != EEXIST) return fail(error_at(WriteStep::Rename, code, directory_ / target));
      target = fitted_file_name(name, fmt::format(".{}", counter), max);
    }
    temp_name_.clear();
  }
  remove_private_directory();
  fd_ = quonet_std::OwnedFd();
  if (::fsync(dir_fd) != 0) return write_error(WriteStep::SyncDirectory, errno, directory_);
  const fs::path placed = directory_ / target;
  if (!options.quiet) {
    fmt::print(options.report, "\nReceived: {} ({} bytes)\n", quonet_std::terminal_text(placed.string()), size_);
    std::fflush(options.report);
  }
  return placed;
}

void PartialFile::discard() {
  // By its name inside the private directory, and only while that name
  // holds the file written: what anyone else put there is theirs.
  if (name_holds_file()) ::unlinkat(private_fd_.get(), temp_name_.c_str(), 0);
  temp_name_.clear();
  remove_private_directory();
  fd_ = quonet_std::OwnedFd();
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
