// Runs one client operation of the RPC for the process tests and prints its
// outcome on standard output.
//
//   rpc_client_call call SOCKET_NAME KEY_FILE REQUEST_HEX
//       the request as MessagePack hex; prints "ok REPLY_HEX" (the reply in
//       MessagePack) or "error TEXT"; standard error gets "call took N ms",
//       the call's own time without the program's start and exit
//   rpc_client_call call-raw SOCKET_NAME KEY_FILE REQUEST_HEX REPLY_FILE
//       sends the bytes as they are and leaves the reply's bytes in REPLY_FILE
//   rpc_client_call first-hop INSTANCE|- KEY_FILE|- DEST_HEX
//       prints "ms N" or "none"; "-" for no instance, or for an identity
//       without a private key; log lines go to standard error
//   rpc_client_call table INSTANCE KEY_FILE NAME
//       asks the named table; prints "ok JSON" or "error TEXT" (the runtime
//       error's display text)
//   rpc_client_call derive CONFIG_DIR [STORAGE_DIR]
//       prints "ok KEY_HEX PATH" (a test key only) or "error NOTES"

#include <chrono>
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
#include "quonet_core/log.h"
#include "quonet_std/rpc/client.h"
#include "quonet_std/rpc/first_hop.h"
#include "quonet_std/rpc/msgpack_value.h"
#include "quonet_std/rpc/table_query.h"
#include "quonet_std/rpc/value_json.h"
#include "support/helper_output.h"

namespace {

namespace log = quonet_core::log;
namespace rpc = quonet_std::rpc;

std::optional<rpc::RpcKey> read_key_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() != rpc::RPC_KEY_SIZE) return std::nullopt;
  std::array<std::uint8_t, rpc::RPC_KEY_SIZE> array{};
  std::copy(bytes.begin(), bytes.end(), array.begin());
  return rpc::RpcKey(array);
}

template <typename T>
T run_on_io(asio::awaitable<T> operation) {
  asio::io_context io(1);
  std::optional<T> outcome;
  asio::co_spawn(io, std::move(operation), [&](std::exception_ptr e, T r) {
    if (e) std::rethrow_exception(e);
    outcome = std::move(r);
  });
  io.run();
  return std::move(*outcome);
}

int usage() {
  std::fprintf(stderr,
               "usage: rpc_client_call call SOCKET_NAME KEY_FILE REQUEST_HEX\n"
               "       rpc_client_call call-raw SOCKET_NAME KEY_FILE REQUEST_HEX REPLY_FILE\n"
               "       rpc_client_call first-hop INSTANCE|- KEY_FILE|- DEST_HEX\n"
               "       rpc_client_call table INSTANCE KEY_FILE NAME\n"
               "       rpc_client_call derive CONFIG_DIR [STORAGE_DIR]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  if (command == "call" && argc == 5) {
    auto key = read_key_file(argv[3]);
    auto bytes = quonet_core::from_hex(argv[4]);
    if (!key || !bytes) return usage();
    auto request = rpc::decode_msgpack_value(*bytes);
    if (!request) return usage();
    const auto began = std::chrono::steady_clock::now();
    auto outcome = run_on_io(rpc::rpc_call(argv[2], *key, std::move(*request)));
    const auto took = std::chrono::steady_clock::now() - began;
    std::fprintf(stderr, "call took %lld ms\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    if (!outcome) {
      std::printf("error %s\n", outcome.error().display().c_str());
      return 1;
    }
    auto reply = rpc::encode_msgpack_value(*outcome);
    if (!reply) {
      std::printf("error %s\n", reply.error().display().c_str());
      return 1;
    }
    std::printf("ok %s\n", quonet_core::to_hex(*reply).c_str());
    return 0;
  }
  if (command == "call-raw" && argc == 6) {
    auto key = read_key_file(argv[3]);
    auto request = quonet_core::from_hex(argv[4]);
    if (!key || !request) return usage();
    auto outcome = run_on_io(rpc::rpc_call_bytes(argv[2], *key, std::move(*request)));
    if (!outcome) {
      std::printf("error %s\n", outcome.error().display().c_str());
      return 1;
    }
    std::ofstream out(argv[5], std::ios::binary);
    out.write(reinterpret_cast<const char*>(outcome->data()), static_cast<std::streamsize>(outcome->size()));
    std::printf("ok\n");
    return out ? 0 : 1;
  }
  if (command == "first-hop" && argc == 5) {
    std::optional<std::string> instance;
    if (std::string(argv[2]) != "-") instance = argv[2];
    std::optional<rpc::RpcKey> key;
    if (std::string(argv[3]) != "-") {
      key = read_key_file(argv[3]);
      if (!key) return usage();
    }
    auto dest = quonet_core::from_hex(argv[4]);
    if (!dest || dest->size() != 16) return usage();
    quonet_helpers::StderrLogSink sink;
    log::set_sink(&sink);
    const rpc::RpcKeySource key_source = [&]() -> std::expected<rpc::RpcKey, quonet_core::IdentityError> {
      if (!key) return std::unexpected(quonet_core::IdentityError::NoPrivateKey);
      return *key;
    };
    auto ms = run_on_io(rpc::query_first_hop_timeout(key_source, instance, quonet_core::to_array<16>(*dest)));
    log::set_sink(nullptr);
    if (ms) {
      std::printf("ms %llu\n", static_cast<unsigned long long>(*ms));
    } else {
      std::printf("none\n");
    }
    return 0;
  }
  if (command == "table" && argc == 5) {
    auto key = read_key_file(argv[3]);
    if (!key) return usage();
    auto outcome = run_on_io(rpc::query_path_table(argv[2], argv[4], *key));
    if (!outcome) {
      std::printf("error %s\n", outcome.error().text().c_str());
      return 1;
    }
    std::printf("ok %s\n", rpc::value_to_json(*outcome).dump().c_str());
    return 0;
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
