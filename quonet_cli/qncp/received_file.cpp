#include "quonet_cli/qncp/received_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

std::unexpected<WriteFileError> write_error(WriteStep step, int code) {
  return std::unexpected(WriteFileError{step, IoError::from_errno(code)});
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

std::expected<PartialFile, WriteFileError> PartialFile::create(const fs::path& directory) {
  for (int attempt = 0;; ++attempt) {
    fs::path temp = directory / temp_name();
    const int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, quonet_std::PRIVATE_FILE_MODE);
    if (fd < 0) {
      if (errno == EEXIST && attempt + 1 < TEMP_NAME_TRIES) continue;
      return write_error(WriteStep::WriteTemp, errno);
    }
    PartialFile file(directory, std::move(temp), quonet_std::OwnedFd(fd));
    // The umask never widens 0600, but an inherited ACL default could.
    if (::fchmod(fd, quonet_std::PRIVATE_FILE_MODE) != 0) return write_error(WriteStep::WriteTemp, errno);
    return file;
  }
}

PartialFile::PartialFile(PartialFile&& other) noexcept
    : directory_(std::move(other.directory_)),
      temp_(std::exchange(other.temp_, fs::path())),
      fd_(std::move(other.fd_)),
      size_(std::exchange(other.size_, 0)) {}

PartialFile& PartialFile::operator=(PartialFile&& other) noexcept {
  if (this != &other) {
    discard();
    directory_ = std::move(other.directory_);
    temp_ = std::exchange(other.temp_, fs::path());
    fd_ = std::move(other.fd_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

std::expected<void, WriteFileError> PartialFile::append(quonet_core::ByteView data) {
  if (!fd_) return write_error(WriteStep::WriteTemp, EBADF);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd_.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return write_error(WriteStep::WriteTemp, errno);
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

std::expected<fs::path, WriteFileError> PartialFile::place(std::optional<quonet_core::ByteView> metadata,
                                                           const SaveOptions& options) {
  if (!fd_) return write_error(WriteStep::WriteTemp, EBADF);
  if (::fsync(fd_.get()) != 0) {
    const int code = errno;
    discard();
    return write_error(WriteStep::WriteTemp, code);
  }
  if (::close(fd_.release()) != 0) {
    const int code = errno;
    discard();
    return write_error(WriteStep::WriteTemp, code);
  }
  const std::string name = received_file_name(metadata);
  const std::size_t max = name_max(directory_);
  fs::path target = directory_ / fitted_file_name(name, "", max);
  if (options.overwrite) {
    // The rename replaces whatever the name was, a symbolic link included,
    // and never follows it.
    if (::rename(temp_.c_str(), target.c_str()) != 0) {
      const int code = errno;
      discard();
      return write_error(WriteStep::Rename, code);
    }
  } else {
    // Checking and placing are one step: a name taken meanwhile, by a file,
    // a link or another receiver, moves on to the next counter.
    for (std::uint64_t counter = 1;; ++counter) {
      auto moved = quonet_std::rename_no_replace(temp_, target);
      if (moved) break;
      if (!moved.error().already_exists()) {
        discard();
        return std::unexpected(WriteFileError{WriteStep::Rename, moved.error()});
      }
      target = directory_ / fitted_file_name(name, fmt::format(".{}", counter), max);
    }
  }
  temp_.clear();
  if (auto synced = quonet_std::sync_directory(directory_); !synced) {
    return std::unexpected(WriteFileError{WriteStep::SyncDirectory, synced.error()});
  }
  if (!options.quiet) {
    fmt::print(options.report, "\nReceived: {} ({} bytes)\n", quonet_std::terminal_text(target.string()), size_);
    std::fflush(options.report);
  }
  return target;
}

void PartialFile::discard() {
  fd_ = quonet_std::OwnedFd();
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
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
