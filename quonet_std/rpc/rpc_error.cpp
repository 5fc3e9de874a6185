#include "quonet_std/rpc/rpc_error.h"

namespace quonet_std::rpc {

std::string RpcError::display() const {
  switch (kind) {
    case Kind::Io:
      return "I/O error: " + io.message();
    case Kind::AuthenticationFailed:
      return "authentication failed";
    case Kind::InvalidMessageFormat:
      return "invalid message format: " + text;
    case Kind::PickleError:
      return "pickle error: " + text;
  }
  return {};
}

std::string_view debug_text(RpcEncoding encoding) { return encoding == RpcEncoding::Pickle ? "Pickle" : "Msgpack"; }

}  // namespace quonet_std::rpc
