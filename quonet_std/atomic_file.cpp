/*
 * Writes whole files by way of a temporary sibling and a rename, reads them back under limits, and
 * makes, syncs and locks the directories that hold them. write_file carries both public writes:
 * write_temp_sibling puts the synced content beside the target, then a rename or move_no_replace
 * gives it the final name, and sync_directory makes that name durable. The order matters, since a
 * name moved before its content is synced could survive a crash without the content. Failures come
 * back as errno values with text, and errno is copied before a cleanup call can overwrite it.
 */
#include "quonet_std/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace quonet_std {

namespace {

// Closes a descriptor when it goes out of scope unless released.
class AtomicFileFd {
 public:
  explicit AtomicFileFd(int fd) : fd_(fd) {}
  AtomicFileFd(const AtomicFileFd&) = delete;
  AtomicFileFd& operator=(const AtomicFileFd&) = delete;
  ~AtomicFileFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting the error a deferred write may surface at close.
  int close_checked() {
    // The descriptor is forgotten even when close reports an error: Linux has freed the number by
    // then, and a second close from the destructor could hit a file another thread has just
    // opened.
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// A write may take only part of the data, so each pass continues at `done`. With 10000 bytes and a
// first write of 4096, the second starts at offset 4096 with 5904 left. Empty data succeeds
// without a system call.
std::expected<void, IoError> write_all(int fd, quonet_core::ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// For process 4711 and nonce 255 the suffix is ".4711.00000000000000ff.tmp".
std::string temp_suffix() {
  std::uint64_t nonce = 0;
  if (::getrandom(&nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce)) {
    // Uniqueness comes from O_EXCL; the nonce only makes a clash unlikely.
    static std::atomic<std::uint64_t> counter{0};
    nonce = counter.fetch_add(1) ^ static_cast<std::uint64_t>(::time(nullptr));
  }
  return fmt::format(".{}.{:016x}.tmp", ::getpid(), nonce);
}

// Creates the temporary sibling, writes and syncs it; its path on success.
std::expected<std::filesystem::path, IoError> write_temp_sibling(const std::filesystem::path& target,
                                                                 quonet_core::ByteView data) {
  // Only a name clash is retried, each time with a fresh suffix. Attempts 0 to 7 may go round
  // again; a clash on attempt 8, the ninth try, is returned as EEXIST.
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path temp = target;
    temp += temp_suffix();
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, PRIVATE_FILE_MODE);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 8) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    AtomicFileFd file(fd);
    // The caller passes errno as an argument, so it is read before unlink can change it. The file
    // may still be open here; its name goes at once and `file` closes it on return.
    auto fail = [&](int code) {
      ::unlink(temp.c_str());
      return std::unexpected(IoError::from_errno(code));
    };
    // The umask never widens 0600, but an inherited ACL default could.
    if (::fchmod(fd, PRIVATE_FILE_MODE) != 0) return fail(errno);
    if (auto written = write_all(fd, data); !written) {
      ::unlink(temp.c_str());
      return std::unexpected(written.error());
    }
    // Must come before the rename in write_file; otherwise a crash could leave the target name on
    // an empty or partial file.
    if (::fsync(fd) != 0) return fail(errno);
    if (file.close_checked() != 0) return fail(errno);
    return temp;
  }
}

// A bare name such as "node.conf" has an empty parent path, which open would refuse; its directory
// is the current one.
std::filesystem::path parent_of(const std::filesystem::path& target) {
  std::filesystem::path parent = target.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// Where the file system lacks RENAME_NOREPLACE, link() gives the same
// guarantee.
int move_no_replace(const std::filesystem::path& temp, const std::filesystem::path& target) {
  // The result is 0 or the errno value. EINVAL and ENOSYS mean that the file system or the kernel
  // lacks the flag, and only these lead to the fallback; EEXIST goes straight back to the caller.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // link fails with EEXIST when the target name is taken, even by a symbolic link. Until the
  // unlink below, the file has both names.
  if (::link(temp.c_str(), target.c_str()) != 0) return errno;
  ::unlink(temp.c_str());
  return 0;
}

std::expected<void, WriteFileError> write_file(const std::filesystem::path& target, quonet_core::ByteView data,
                                               bool replace, DirectorySync sync) {
  auto temp = write_temp_sibling(target, data);
  if (!temp) return std::unexpected(WriteFileError{WriteStep::WriteTemp, temp.error()});
  int code = 0;
  if (replace) {
    if (::rename(temp->c_str(), target.c_str()) != 0) code = errno;
  } else {
    code = move_no_replace(*temp, target);
  }
  if (code != 0) {
    ::unlink(temp->c_str());
    return std::unexpected(WriteFileError{WriteStep::Rename, IoError::from_errno(code)});
  }
  if (sync == DirectorySync::ByCaller) return {};
  // The target already has its new content at this point. A SyncDirectory error therefore means
  // that the name may not survive a crash, not that the old file is still there.
  if (auto synced = sync_directory(parent_of(target)); !synced) {
    return std::unexpected(WriteFileError{WriteStep::SyncDirectory, synced.error()});
  }
  return {};
}

}  // namespace

// Code 2, for instance, gives "No such file or directory (os error 2)".
IoError IoError::from_errno(int code) { return {code, fmt::format("{} (os error {})", std::strerror(code), code)}; }

std::string WriteFileError::text() const {
  switch (step) {
    case WriteStep::WriteTemp:
      return fmt::format("Failed to write temp file: {}", error.message);
    case WriteStep::Rename:
      return fmt::format("Failed to rename temp file: {}", error.message);
    case WriteStep::SyncDirectory:
      return fmt::format("Failed to sync directory: {}", error.message);
  }
  // Reached only with a step value outside the enumerators.
  return error.message;
}

std::expected<void, WriteFileError> write_file_atomic(const std::filesystem::path& target, quonet_core::ByteView data,
                                                      DirectorySync sync) {
  return write_file(target, data, true, sync);
}

std::expected<void, WriteFileError> place_new_file(const std::filesystem::path& target, quonet_core::ByteView data) {
  return write_file(target, data, false, DirectorySync::Now);
}

std::expected<void, IoError> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (const int code = move_no_replace(from, to); code != 0) return std::unexpected(IoError::from_errno(code));
  return {};
}

std::expected<std::optional<quonet_core::Bytes>, IoError> read_file(const std::filesystem::path& path,
                                                                    const ReadLimits& limits) {
  // Non-blocking: opening a FIFO would otherwise wait for a writer.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  // The flag concerns the last component of the path only; links among its parent directories are
  // still followed.
  if (!limits.follow_links) flags |= O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    // A missing parent directory also counts as absent, and so does a dangling link when links are
    // followed.
    if (errno == ENOENT) return std::optional<quonet_core::Bytes>{};
    if (errno == ELOOP && !limits.follow_links) {
      return std::unexpected(IoError{ELOOP, fmt::format("{} is a symbolic link, not a regular file", path.string())});
    }
    return std::unexpected(IoError::from_errno(errno));
  }
  AtomicFileFd file(fd);
  // One read past the size fstat reports sees the end without another pass.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  // A directory is told as the system tells it, as before the type check.
  if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
  if (limits.regular_only && !S_ISREG(st.st_mode)) {
    return std::unexpected(IoError{EINVAL, fmt::format("{} is not a regular file", path.string())});
  }
  const auto too_large = [&] {
    return IoError{EFBIG, fmt::format("{} is larger than {} bytes", path.string(), limits.max_size)};
  };
  std::size_t expected = 0;
  // The reported size is only a first guess. Pipes, devices and many /proc files report none and
  // start with the smallest buffer below.
  if (S_ISREG(st.st_mode) && st.st_size > 0) expected = static_cast<std::size_t>(st.st_size);
  if (expected > limits.max_size) return std::unexpected(too_large());
  // Back to blocking reads of the file itself.
  ::fcntl(fd, F_SETFL, O_RDONLY);
  // A file of 10000 bytes gets a buffer of 10001: the first read can fill 10000, and the next has
  // one byte of room in which to see the end.
  quonet_core::Bytes out(expected + 1 < 4096 ? 4096 : expected + 1);
  std::size_t size = 0;
  for (;;) {
    if (size == out.size()) {
      // The file can grow after fstat, so the limit is tested again before each doubling; this
      // keeps an endless source from growing the buffer without bound.
      if (size > limits.max_size) return std::unexpected(too_large());
      out.resize(out.size() * 2);
    }
    ssize_t n = ::read(fd, out.data() + size, out.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  // Content can pass the limit without filling the buffer: with a limit of 100, a source reporting
  // no size may put 200 bytes into the first 4096.
  if (size > limits.max_size) return std::unexpected(too_large());
  out.resize(size);
  return std::optional<quonet_core::Bytes>(std::move(out));
}

// For "/a/b" the prefixes are "/", "/a" and "/a/b". The root and the empty part after a trailing
// slash are skipped. Directories made before a failure stay.
std::expected<void, IoError> create_private_directories(const std::filesystem::path& path) {
  std::filesystem::path built;
  for (const auto& part : path) {
    built /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(built.c_str(), PRIVATE_DIR_MODE) == 0) continue;
    int code = errno;
    // Trying mkdir first and looking afterwards lets two processes create the same tree at once.
    // stat follows links, so a link to a directory is accepted, while a plain file gives ENOTDIR.
    if (code != EEXIST) return std::unexpected(IoError::from_errno(code));
    struct stat st {};
    if (::stat(built.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR));
  }
  return {};
}

std::expected<void, IoError> sync_directory(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  AtomicFileFd dir(fd);
  if (::fsync(fd) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

// The directory must exist already; only the lock file is created when missing. The lock belongs
// to this one open file, so a second acquire for the same directory waits even within the same
// process, and a thread that already holds it would wait for itself.
std::expected<DirectoryLock, IoError> DirectoryLock::acquire(const std::filesystem::path& directory) {
  std::filesystem::path path = directory / LOCK_FILE_NAME;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, PRIVATE_FILE_MODE);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int code = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(code));
  }
  return DirectoryLock(fd);
}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is released before the other one is taken over; the source is left with
    // -1 and closes nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DirectoryLock::~DirectoryLock() {
  // Closing the last descriptor of the open file releases the flock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quonet_std
