#pragma once
// Tests that talk over 127.0.0.1 check first that loopback is up. On a host
// or network namespace where it is down, binding to 127.0.0.1 still works
// but nothing can connect to it, so such a test would only fail late, on a
// time-out, or wait for ever in an accept; instead it fails at once and
// says why.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quonet_std_test {

// A UDP connect only looks up the route, so it sends nothing; without an
// up loopback there is no route to 127.0.0.1.
inline bool loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(9);
  const bool up = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return up;
}

}  // namespace quonet_std_test

// Ends the calling test (or SetUp) with a failure when loopback is down.
#define REQUIRE_LOOPBACK() \
  if (!::quonet_std_test::loopback_up()) GTEST_FAIL() << "loopback is not up"
