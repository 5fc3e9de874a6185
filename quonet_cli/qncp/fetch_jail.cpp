/*
 * Resolves requested paths to descriptors inside one directory and reads the files behind them.
 * FetchJail::open fixes the canonical path and a descriptor for it; open_file compares path
 * components against that path, then lets the kernel walk what remains from the descriptor.
 * ServedFile takes over an open descriptor, records the size at that moment and answers positioned
 * reads, leaving the cause of a failed one in an atomic that failure_text turns into words.
 * read_whole_file instead loads everything from a descriptor at once.
 */
#include "quonet_cli/qncp/fetch_jail.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace quonet_cli::qncp {

namespace {

namespace fs = std::filesystem;

// How often an open is tried again when the kernel saw a rename race
// during the walk; after that the request counts as an escape attempt.
constexpr int RACE_RETRIES = 8;

std::string system_text(int code) { return std::generic_category().message(code); }

// The named components of an absolute path: no root, no ".", no empties.
// None when a ".." is among them.
std::optional<std::vector<std::string>> plain_components(const fs::path& path) {
  std::vector<std::string> parts;
  // A doubled or trailing slash and "." vanish here, so "/srv//a/./b/" gives srv, a, b.
  for (const fs::path& part : path.relative_path()) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    if (name == "..") return std::nullopt;
    parts.push_back(name);
  }
  return parts;
}

int open_beneath(int directory, const char* relative) {
  open_how how{};
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
  // from becoming the controlling one; open_file sees the file type only after the open.
  how.flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  // Symbolic links in the middle of the path are still followed while they stay beneath the
  // directory; O_NOFOLLOW refuses one as the last component.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // glibc has no wrapper for this call.
  return static_cast<int>(::syscall(SYS_openat2, directory, relative, &how, sizeof how));
}

}  // namespace

std::expected<FetchJail, std::string> FetchJail::open(const fs::path& directory) {
  std::error_code ec;
  fs::path resolved = fs::canonical(directory, ec);
  if (ec) return std::unexpected(ec.message());
  // O_PATH gives a descriptor that serves only as the starting point of later walks, not for
  // reading the directory.
  const int fd = ::open(resolved.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_text(errno));
  return FetchJail(std::move(resolved), quonet_std::OwnedFd(fd));
}

FetchJail::Opened FetchJail::open_file(std::string_view requested, const fs::path& working_directory) const {
  Opened result;
  // The path later goes to the kernel as a C string, which ends at the first NUL: "a\0b" would
  // open "a".
  if (requested.empty() || requested.find('\0') != std::string_view::npos) {
    result.verdict = Verdict::Missing;
    return result;
  }
  const fs::path asked(requested);
  const auto wanted = plain_components(asked.is_absolute() ? asked : working_directory / asked);
  const auto jail = plain_components(path_);
  // Whole components are compared, so with the jail /srv/pub a request for /srv/public/x is
  // refused although the text starts alike. The jail's side is canonical, so a request that
  // reaches it through a symbolic link's name does not match either.
  if (!wanted || !jail || wanted->size() < jail->size() || !std::equal(jail->begin(), jail->end(), wanted->begin())) {
    result.verdict = Verdict::NotAllowed;
    return result;
  }
  // With the jail /srv/pub, /srv/pub/a/b becomes "a/b"; a leading slash would make the path
  // absolute, which RESOLVE_BENEATH refuses.
  std::string relative;
  for (std::size_t i = jail->size(); i < wanted->size(); ++i) {
    if (!relative.empty()) relative += '/';
    relative += (*wanted)[i];
  }
  // Nothing left: the jail directory itself.
  const char* name = relative.empty() ? "." : relative.c_str();

  int fd = -1;
  // One first try plus the retries, nine opens at most. errno from the last one must survive until
  // the switch below.
  for (int attempt = 0; attempt <= RACE_RETRIES; ++attempt) {
    fd = open_beneath(fd_.get(), name);
    if (fd >= 0 || (errno != EAGAIN && errno != EINTR)) break;
  }
  if (fd < 0) {
    switch (errno) {
      case EXDEV:   // a step would leave the jail
      case ELOOP:   // a symbolic link as the last component, or a magic one
      case EAGAIN:  // the walk kept racing a rename
        result.verdict = Verdict::NotAllowed;
        break;
      case ENOENT:
      case ENOTDIR:
        result.verdict = Verdict::Missing;
        break;
      default:
        result.verdict = Verdict::Failed;
        result.error = system_text(errno);
        break;
    }
    return result;
  }
  result.fd = quonet_std::OwnedFd(fd);
  struct stat info {};
  // Asking the descriptor rather than the path describes the very file that was opened, whatever
  // the name points to by now.
  if (::fstat(fd, &info) != 0) {
    result.verdict = Verdict::Failed;
    result.error = system_text(errno);
    return result;
  }
  result.verdict = S_ISREG(info.st_mode) ? Verdict::File : Verdict::NotFound;
  if (result.verdict != Verdict::File) result.fd = {};
  return result;
}

std::expected<quonet_core::Bytes, std::string> read_whole_file(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(system_text(errno));
  quonet_core::Bytes data;
  // The size is only a hint for the allocation; the loop reads until end of file, so a file that
  // grows or reports size 0 is still read in full.
  data.reserve(static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)));
  std::array<std::uint8_t, 1 << 16> chunk{};
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_text(errno));
    }
    if (got == 0) break;
    data.insert(data.end(), chunk.begin(), chunk.begin() + got);
  }
  return data;
}

std::expected<std::shared_ptr<const ServedFile>, std::string> ServedFile::open(quonet_std::OwnedFd fd) {
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(system_text(errno));
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
  return std::make_shared<const ServedFile>(std::move(fd), size);
}

std::expected<void, quonet_core::SourceError> ServedFile::read(std::uint64_t offset,
                                                               std::span<std::uint8_t> out) const {
  // Positioned reads share the descriptor safely between the threads that
  // build segments.
  std::size_t done = 0;
  // pread may return fewer bytes than asked, so the loop goes on from done until out is full.
  while (done < out.size()) {
    const ssize_t got = ::pread(fd_.get(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      failure_.store(errno, std::memory_order_relaxed);
      return std::unexpected(quonet_core::SourceError::Unavailable);
    }
    // End of file before out is full means the file no longer reaches the range asked for.
    if (got == 0) {
      failure_.store(SHRANK, std::memory_order_relaxed);
      return std::unexpected(quonet_core::SourceError::LengthChanged);
    }
    done += static_cast<std::size_t>(got);
  }
  return {};
}

std::string ServedFile::failure_text() const {
  // Relaxed order is enough because the number stands alone and no other data is published through
  // it. SHRANK is negative and so never collides with an errno value.
  const int failure = failure_.load(std::memory_order_relaxed);
  if (failure == 0) return {};
  if (failure == SHRANK) return fmt::format("the file shrank below the {} bytes it had when the fetch began", size_);
  return system_text(failure);
}

}  // namespace quonet_cli::qncp
