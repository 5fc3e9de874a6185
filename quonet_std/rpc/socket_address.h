#pragma once
// Addresses of the RPC socket in the abstract Unix namespace: the family, one
// zero byte, then the name's bytes with no terminating zero. The length is
// passed explicitly, since the name starts with that zero byte.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/socket.h>
#include <sys/un.h>

namespace quonet_std::rpc {

struct AbstractSocketAddress {
  sockaddr_un addr{};
  socklen_t length = 0;  // the name's length plus 3

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

// A name of 108 bytes or more is an invalid-input error, before any socket exists.
std::expected<AbstractSocketAddress, std::error_code> abstract_socket_addr(std::string_view name);

// "vns/{instance}/rpc".
std::string rpc_socket_name(std::string_view instance_name);

}  // namespace quonet_std::rpc
