#include "quonet_std/rpc/rpc_error.h"

#include "quonet_std/errno_text.h"

namespace quonet_std::rpc {

std::string RpcError::display() const {
  switch (kind) {
    case Kind::Io:
      // The system's own codes are told without a virtual call into their
      // category: out of descriptors, a sanitizer cannot check such a call.
      if (&io.category() == &std::system_category() || &io.category() == &std::generic_category()) {
        return "I/O error: " + errno_text(io.value());
      }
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
