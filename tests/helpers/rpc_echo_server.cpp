// Serves "vns/{instance}/rpc" without a node, for the process tests. Each
// request is answered with itself in its own encoding, or, with
// --sized-replies, with a reply of the size the request names (an integer). Log lines go to standard error as "level
// target: text".
//
//   rpc_echo_server INSTANCE KEY_FILE [--request-deadline-ms N]
//                   [--reply-deadline-ms N] [--max-connections N] [--sized-replies]

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/error.hpp>
#include <asio/io_context.hpp>

#include "quonet_core/log.h"
#include "quonet_std/rpc/codec.h"
#include "quonet_std/rpc/server.h"
#include "support/helper_output.h"

namespace {

namespace log = quonet_core::log;
namespace rpc = quonet_std::rpc;

// A sanitized build checks the dynamic type behind every call on an error
// category, and the check needs a spare descriptor the first time it meets a
// type. The descriptor-exhaustion test starves the process of exactly that, so
// meet the categories once while descriptors are still free.
void warm_sanitizer_type_checks() {
  for (const std::error_code& code :
       {std::error_code(EAGAIN, std::system_category()), std::make_error_code(std::errc::timed_out),
        std::error_code(asio::error::eof), std::error_code(asio::error::operation_aborted)}) {
    volatile bool same = code == asio::error::would_block || code == asio::error::try_again ||
                         code == asio::error::interrupted || code == asio::error::eof;
    (void)same;
    (void)code.message();
  }
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: rpc_echo_server INSTANCE KEY_FILE [--request-deadline-ms N] [--reply-deadline-ms N] "
               "[--max-connections N] [--sized-replies]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) usage();
  const std::string instance = argv[1];
  std::ifstream key_in(argv[2], std::ios::binary);
  std::vector<std::uint8_t> key_bytes((std::istreambuf_iterator<char>(key_in)), std::istreambuf_iterator<char>());
  if (key_bytes.size() != rpc::RPC_KEY_SIZE) {
    std::fprintf(stderr, "key file must hold %zu bytes\n", rpc::RPC_KEY_SIZE);
    return 2;
  }
  std::array<std::uint8_t, rpc::RPC_KEY_SIZE> key_array{};
  std::copy(key_bytes.begin(), key_bytes.end(), key_array.begin());
  const rpc::RpcKey key(key_array);

  rpc::RpcServerLimits limits;
  bool sized = false;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> long {
      if (i + 1 >= argc) usage();
      return std::strtol(argv[++i], nullptr, 10);
    };
    if (arg == "--request-deadline-ms") {
      limits.request_deadline = std::chrono::milliseconds(next());
    } else if (arg == "--reply-deadline-ms") {
      limits.reply_deadline = std::chrono::milliseconds(next());
    } else if (arg == "--max-connections") {
      limits.max_connections = static_cast<std::size_t>(next());
    } else if (arg == "--sized-replies") {
      sized = true;
    } else {
      usage();
    }
  }

  quonet_helpers::StderrLogSink sink;
  log::set_sink(&sink);
  warm_sanitizer_type_checks();

  auto context = std::make_shared<rpc::RpcDispatchContext>();
  context->dispatch = [sized](
                          const rpc::RpcValue& request, rpc::RpcEncoding encoding,
                          std::chrono::steady_clock::time_point) -> std::expected<quonet_core::Bytes, rpc::RpcError> {
    if (!sized) return rpc::encode_rpc_reply(request, encoding);
    const std::int64_t* size = request.get_i64();
    if (size == nullptr || *size < 0)
      return std::unexpected(rpc::RpcError::invalid_message_format("expected a reply size"));
    return quonet_core::Bytes(static_cast<std::size_t>(*size), 0x78);
  };

  asio::io_context io(1);
  auto started = rpc::start_rpc_server(io, instance, key, std::chrono::steady_clock::now(), context, limits);
  if (!started) {
    std::fprintf(stderr, "Failed to start RPC server: %s\n", started.error().message().c_str());
    return 1;
  }
  io.run();
  return 0;
}
