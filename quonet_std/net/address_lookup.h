#pragma once
// Blocking name lookups through the system resolver, for the threads that
// are allowed to wait on it (never a runtime's own thread).

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace quonet_std {

// getaddrinfo's failures (EAI_*) as error codes; the message is the system's
// text. EAI_SYSTEM comes back as the errno it stands for instead.
const std::error_category& getaddrinfo_category();

// Every IPv4 and IPv6 address of `host` for `service`, in the resolver's
// order, as endpoints of `Protocol` (Asio's tcp or udp).
template <typename Protocol>
std::expected<std::vector<typename Protocol::endpoint>, std::error_code> lookup_endpoints(const std::string& host,
                                                                                          const std::string& service,
                                                                                          int socktype, int protocol) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  hints.ai_protocol = protocol;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc == EAI_SYSTEM) return std::unexpected(std::error_code(errno, std::system_category()));
  if (rc != 0) return std::unexpected(std::error_code(rc, getaddrinfo_category()));
  std::vector<typename Protocol::endpoint> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    typename Protocol::endpoint endpoint;
    if (a->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
    endpoint.resize(a->ai_addrlen);
    out.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace quonet_std
