/*
 * Reads a file's raw bytes with POSIX calls into a fixed buffer and returns the part that was
 * filled, or the errno of the call that failed.
 */
#include "quonet_cli/qnstest/identity_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/crypto.h>

#include "quonet_core/identity.h"

namespace quonet_cli::qnstest {

std::expected<quonet_core::Bytes, CommandError> read_identity_bytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(CommandError::os(errno));
  quonet_core::Bytes bytes(quonet_core::IDENTITY_KEY_SIZE + 1);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      // Part of a private key may already have been read.
      OPENSSL_cleanse(bytes.data(), bytes.size());
      return std::unexpected(CommandError::os(error));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(filled);
  return bytes;
}

}  // namespace quonet_cli::qnstest
