#pragma once
// The RPC's own I/O failures. Each is an error code of its own category, with
// its text, that compares equal to the standard condition of its kind
// (std::errc::invalid_argument, std::errc::timed_out, std::errc::io_error), so
// it travels wherever an operating-system error does.

#include <system_error>

namespace quonet_std::rpc {

enum class RpcIoErrc {
  // "abstract socket name must be shorter than SUN_LEN" (invalid input)
  SocketNameTooLong = 1,
  // "shared-instance RPC did not complete within 5 s" (timed out)
  CallTimedOut,
  // The system's random source failed while a challenge was drawn (I/O).
  RandomSourceFailed,
};

const std::error_category& rpc_io_category();

inline std::error_code make_error_code(RpcIoErrc e) { return {static_cast<int>(e), rpc_io_category()}; }

}  // namespace quonet_std::rpc

template <>
struct std::is_error_code_enum<quonet_std::rpc::RpcIoErrc> : std::true_type {};
