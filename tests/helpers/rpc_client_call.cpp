// Runs one client call for the process tests and prints its outcome on
// standard output: "ok HEX" with the reply payload, or "error TEXT".
//
//   rpc_client_call call SOCKET_NAME KEY_FILE REQUEST_HEX [REPLY_FILE]
//   rpc_client_call derive CONFIG_DIR [STORAGE_DIR]
//
// With REPLY_FILE the reply is written there instead, and "ok" printed alone.
// "derive" prints "ok KEY_HEX PATH" (a test key only) or "error NOTES".

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "quonet_core/bytes.h"
#include "quonet_std/rpc/client.h"

namespace {

namespace rpc = quonet_std::rpc;

std::optional<rpc::RpcKey> read_key_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() != rpc::RPC_KEY_SIZE) return std::nullopt;
  std::array<std::uint8_t, rpc::RPC_KEY_SIZE> array{};
  std::copy(bytes.begin(), bytes.end(), array.begin());
  return rpc::RpcKey(array);
}

int usage() {
  std::fprintf(stderr,
               "usage: rpc_client_call call SOCKET_NAME KEY_FILE REQUEST_HEX [REPLY_FILE]\n"
               "       rpc_client_call derive CONFIG_DIR [STORAGE_DIR]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  if (command == "call" && (argc == 5 || argc == 6)) {
    auto key = read_key_file(argv[3]);
    auto request = quonet_core::from_hex(argv[4]);
    if (!key || !request) return usage();
    asio::io_context io(1);
    std::optional<std::expected<quonet_core::Bytes, rpc::RpcError>> outcome;
    asio::co_spawn(io, rpc::rpc_call_bytes(argv[2], *key, std::move(*request)),
                   [&](std::exception_ptr e, std::expected<quonet_core::Bytes, rpc::RpcError> r) {
                     if (e) std::rethrow_exception(e);
                     outcome = std::move(r);
                   });
    io.run();
    if (!outcome) return 1;
    if (*outcome && argc == 6) {
      std::ofstream out(argv[5], std::ios::binary);
      out.write(reinterpret_cast<const char*>((*outcome)->data()), static_cast<std::streamsize>((*outcome)->size()));
      std::printf("ok\n");
      return out ? 0 : 1;
    }
    if (*outcome) {
      std::printf("ok %s\n", quonet_core::to_hex(**outcome).c_str());
      return 0;
    }
    std::printf("error %s\n", outcome->error().display().c_str());
    return 1;
  }
  if (command == "derive" && (argc == 3 || argc == 4)) {
    std::optional<std::filesystem::path> storage;
    if (argc == 4) storage = argv[3];
    auto derived = rpc::derive_rpc_authkey(argv[2], storage);
    if (!derived) {
      std::printf("error %s\n", derived.error().c_str());
      return 1;
    }
    std::printf("ok %s %s\n", quonet_core::to_hex(derived->key.bytes()).c_str(), derived->path.c_str());
    return 0;
  }
  return usage();
}
