#include "quonet_std/descriptor_limit.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quonet_std {

std::expected<DescriptorLimit, int> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(errno);
  DescriptorLimit out{.soft_before = limit.rlim_cur, .soft = limit.rlim_cur, .hard = limit.rlim_max};
  if (limit.rlim_cur == limit.rlim_max) return out;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(errno);
  out.soft = limit.rlim_cur;
  return out;
}

DescriptorUse descriptor_use(int fd, std::uint64_t reserve) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return {};
  const std::uint64_t soft = limit.rlim_cur;
  const std::uint64_t kept = std::min(reserve, soft / 4);
  // Descriptors are handed out lowest first: the probe's number is the one
  // the next accept would get, and every one below it is in use.
  const int probe = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (probe < 0) return {.next = soft, .soft = soft, .within_reserve = true};
  ::close(probe);
  const auto next = static_cast<std::uint64_t>(probe);
  return {.next = next, .soft = soft, .within_reserve = next + kept >= soft};
}

}  // namespace quonet_std
