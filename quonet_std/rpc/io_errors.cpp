/*
 * Backs the RPC's own error codes with one category object, which turns a code into its text and
 * into the standard condition it compares equal to.
 */
#include "quonet_std/rpc/io_errors.h"

#include <string>

#include <fmt/format.h>

#include "quonet_std/rpc/client.h"

namespace quonet_std::rpc {

namespace {

class RpcIoCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "quonet_std::rpc"; }

  std::string message(int code) const override {
    switch (static_cast<RpcIoErrc>(code)) {
      case RpcIoErrc::SocketNameTooLong:
        return "abstract socket name must be shorter than SUN_LEN";
      case RpcIoErrc::CallTimedOut:
        return fmt::format("shared-instance RPC did not complete within {} s", RPC_CALL_DEADLINE.count());
      case RpcIoErrc::RandomSourceFailed:
        return "the system random source failed";
    }
    return "unknown RPC I/O error";
  }

  std::error_condition default_error_condition(int code) const noexcept override {
    switch (static_cast<RpcIoErrc>(code)) {
      case RpcIoErrc::SocketNameTooLong:
        return std::errc::invalid_argument;
      case RpcIoErrc::CallTimedOut:
        return std::errc::timed_out;
      case RpcIoErrc::RandomSourceFailed:
        return std::errc::io_error;
    }
    // A number outside the enum stays a condition of this category, so it equals no std::errc
    // value.
    return {code, *this};
  }
};

}  // namespace

// Categories compare by address, so every code must refer to this one object, built on the first
// call.
const std::error_category& rpc_io_category() {
  static const RpcIoCategory category;
  return category;
}

}  // namespace quonet_std::rpc
