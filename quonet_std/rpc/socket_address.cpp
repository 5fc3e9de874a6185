/*
 * Builds the RPC socket's abstract address from an instance's name.
 */
#include "quonet_std/rpc/socket_address.h"

#include <cstddef>
#include <cstring>

#include <fmt/format.h>

#include "quonet_std/rpc/io_errors.h"

namespace quonet_std::rpc {

std::expected<AbstractSocketAddress, std::error_code> abstract_socket_addr(std::string_view name) {
  AbstractSocketAddress out;
  // sun_path holds the leading zero byte and at most 107 name bytes.
  if (name.size() >= sizeof(out.addr.sun_path)) {
    return std::unexpected(make_error_code(RpcIoErrc::SocketNameTooLong));
  }
  out.addr.sun_family = AF_UNIX;
  out.addr.sun_path[0] = '\0';
  std::memcpy(out.addr.sun_path + 1, name.data(), name.size());
  // The kernel takes every byte counted here as part of the name, so padding must stay out.
  // "vns/default/rpc" has 15 bytes and gives 2 + 1 + 15 = 18.
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return out;
}

std::string rpc_socket_name(std::string_view instance_name) { return fmt::format("vns/{}/rpc", instance_name); }

}  // namespace quonet_std::rpc
