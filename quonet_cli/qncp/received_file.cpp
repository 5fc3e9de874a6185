#include "quonet_cli/qncp/received_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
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

// ".qncp-<16 hex>.part": hidden, fixed in length, and never a name a
// received file is given (those never start with a dot).
std::string temp_name() {
  std::uint64_t nonce = 0;
  if (::getrandom(&nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce)) {
    // O_EXCL keeps the name unique; the nonce only makes a clash unlikely.
    static std::uint64_t counter = 0;
    nonce = (static_cast<std::uint64_t>(::getpid()) << 32) ^ ++counter;
  }
  return fmt::format(".qncp-{:016x}.part", nonce);
}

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
  if (naming == TempNaming::WhereSupported && fd_links_available()) {
    const int fd = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, quonet_std::PRIVATE_FILE_MODE);
    if (fd >= 0) {
      PartialFile file(directory, std::string(), quonet_std::OwnedFd(fd));
      // The umask never widens 0600, but an inherited ACL default could.
      if (::fchmod(fd, quonet_std::PRIVATE_FILE_MODE) != 0) return write_error(WriteStep::WriteTemp, errno, directory);
      return file;
    }
    // Only a file system (or kernel) without unnamed files is worked
    // around; any other error is the directory's.
    if (errno != EOPNOTSUPP && errno != EISDIR) return write_error(WriteStep::WriteTemp, errno, directory);
  }
  for (int attempt = 0;; ++attempt) {
    std::string name = temp_name();
    const fs::path temp = directory / name;
    const int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, quonet_std::PRIVATE_FILE_MODE);
    if (fd < 0) {
      if (errno == EEXIST && attempt + 1 < TEMP_NAME_TRIES) continue;
      return write_error(WriteStep::WriteTemp, errno, temp);
    }
    PartialFile file(directory, std::move(name), quonet_std::OwnedFd(fd));
    if (::fchmod(fd, quonet_std::PRIVATE_FILE_MODE) != 0) return write_error(WriteStep::WriteTemp, errno, temp);
    return file;
  }
}

PartialFile::PartialFile(PartialFile&& other) noexcept
    : directory_(std::move(other.directory_)),
      temp_name_(std::exchange(other.temp_name_, std::string())),
      fd_(std::move(other.fd_)),
      size_(std::exchange(other.size_, 0)) {}

PartialFile& PartialFile::operator=(PartialFile&& other) noexcept {
  if (this != &other) {
    discard();
    directory_ = std::move(other.directory_);
    temp_name_ = std::exchange(other.temp_name_, std::string());
    fd_ = std::move(other.fd_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

std::optional<fs::path> PartialFile::temp_path() const {
  if (temp_name_.empty()) return std::nullopt;
  return directory_ / temp_name_;
}

std::expected<void, WriteFileError> PartialFile::append(quonet_core::ByteView data) {
  if (!fd_) return write_error(WriteStep::WriteTemp, EBADF, temp_path().value_or(directory_));
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd_.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return write_error(WriteStep::WriteTemp, errno, temp_path().value_or(directory_));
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
  const auto temp = temp_path();
  if (!temp || !fd_) return false;
  struct stat written {};
  struct stat named {};
  if (::fstat(fd_.get(), &written) != 0 || ::lstat(temp->c_str(), &named) != 0) return false;
  return S_ISREG(named.st_mode) && named.st_dev == written.st_dev && named.st_ino == written.st_ino;
}

int PartialFile::link_file(const fs::path& target) const {
  const std::string written = fmt::format("/proc/self/fd/{}", fd_.get());
  return ::linkat(AT_FDCWD, written.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

std::expected<fs::path, WriteFileError> PartialFile::place(std::optional<quonet_core::ByteView> metadata,
                                                           const SaveOptions& options) {
  if (!fd_) return write_error(WriteStep::WriteTemp, EBADF, directory_);
  auto fail = [&](WriteFileError error) {
    discard();
    return std::unexpected(std::move(error));
  };
  if (::fsync(fd_.get()) != 0) return fail(error_at(WriteStep::WriteTemp, errno, temp_path().value_or(directory_)));
  const bool unnamed = temp_name_.empty();
  const std::string name = received_file_name(metadata);
  const std::size_t max = name_max(directory_);
  fs::path target = directory_ / fitted_file_name(name, "", max);
  // Whoever else may write in the directory can swap a named temporary
  // for a link or a FIFO while it is written: such a name is not placed.
  auto replaced = [&] {
    return WriteFileError{
        WriteStep::Rename,
        IoError{ESTALE, fmt::format("{} no longer holds the file written (replaced by someone else); not placed",
                                    quonet_std::terminal_text(temp_path().value_or(directory_).string()))}};
  };
  if (options.overwrite) {
    // Replacing takes a rename, and a rename takes a name: an unnamed file
    // gets a temporary one first.
    for (int attempt = 0; unnamed; ++attempt) {
      std::string linked = temp_name();
      const int code = link_file(directory_ / linked);
      if (code == 0) {
        temp_name_ = std::move(linked);
        break;
      }
      if (code != EEXIST || attempt + 1 >= TEMP_NAME_TRIES) {
        return fail(error_at(WriteStep::Rename, code, directory_ / linked));
      }
    }
    if (!name_holds_file()) return fail(replaced());
    // The rename replaces whatever the name was, a symbolic link included,
    // and never follows it.
    if (::rename(temp_path()->c_str(), target.c_str()) != 0) return fail(error_at(WriteStep::Rename, errno, target));
    temp_name_.clear();
  } else {
    if (!unnamed && !name_holds_file()) return fail(replaced());
    // Checking and placing are one step: a name taken meanwhile, by a file,
    // a link or another receiver, moves on to the next counter. An unnamed
    // file is linked from its descriptor, so only the file written can get
    // the name; a named one moves while its name was just seen to hold it.
    for (std::uint64_t counter = 1;; ++counter) {
      int code = 0;
      if (unnamed) {
        code = link_file(target);
      } else if (auto moved = quonet_std::rename_no_replace(*temp_path(), target); !moved) {
        code = moved.error().code;
      }
      if (code == 0) break;
      if (code != EEXIST) return fail(error_at(WriteStep::Rename, code, target));
      target = directory_ / fitted_file_name(name, fmt::format(".{}", counter), max);
    }
    temp_name_.clear();
  }
  fd_ = quonet_std::OwnedFd();
  if (auto synced = quonet_std::sync_directory(directory_); !synced) {
    return write_error(WriteStep::SyncDirectory, synced.error().code, directory_);
  }
  if (!options.quiet) {
    fmt::print(options.report, "\nReceived: {} ({} bytes)\n", quonet_std::terminal_text(target.string()), size_);
    std::fflush(options.report);
  }
  return target;
}

void PartialFile::discard() {
  // A name that another user swapped in is theirs to remove.
  if (!temp_name_.empty() && name_holds_file()) ::unlink(temp_path()->c_str());
  temp_name_.clear();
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
