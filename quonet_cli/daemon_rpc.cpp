/*
 * Finds out which daemon to ask and with which key, then asks it one question and blocks until the
 * answer is there. The configuration is read first, since both the instance name and the storage
 * directory that leads to the key may come from it. A configuration that is missing or does not
 * load is no failure here: the later steps work from an empty optional. Each query runs its own
 * event loop, so no connection or state is shared between queries.
 */
#include "quonet_cli/daemon_rpc.h"

#include <sys/stat.h>

#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "quonet_std/config/loader.h"
#include "quonet_std/rpc/table_query.h"

namespace quonet_cli {

namespace fs = std::filesystem;

DaemonConfig read_daemon_config(const std::optional<fs::path>& dir) {
  DaemonConfig daemon;
  daemon.dir = dir ? *dir : quonet_std::config::resolve_config_dir();
  daemon.file = daemon.dir / quonet_std::config::CONFIG_FILE_NAME;
  struct stat info {};
  // Any stat failure counts as absent, a directory that may not be searched included; load_error
  // stays empty then.
  daemon.file_present = ::stat(daemon.file.c_str(), &info) == 0;
  if (!daemon.file_present) return daemon;
  if (auto loaded = quonet_std::config::load_config(daemon.file)) {
    daemon.config = std::move(*loaded);
  } else {
    daemon.load_error = loaded.error().text();
  }
  return daemon;
}

std::string resolve_instance_name(const std::optional<std::string>& name,
                                  const std::optional<quonet_std::config::Config>& config) {
  if (name) return *name;
  if (config) return config->varimesh.instance_name;
  return DEFAULT_INSTANCE_NAME;
}

std::expected<quonet_std::rpc::DerivedRpcKey, std::string> derive_daemon_rpc_key(const DaemonConfig& daemon) {
  std::optional<fs::path> storage;
  // Without a loaded configuration the storage path stays empty, and the derivation has only the
  // configuration directory to go by.
  if (daemon.config) storage = quonet_std::config::resolve_storage_dir(*daemon.config, daemon.dir);
  return quonet_std::rpc::derive_rpc_authkey(daemon.dir, storage);
}

std::expected<DaemonLocation, std::string> locate_daemon(const std::optional<fs::path>& dir,
                                                         const std::optional<std::string>& instance_name) {
  const DaemonConfig daemon = read_daemon_config(dir);
  std::string instance = resolve_instance_name(instance_name, daemon.config);
  auto key = derive_daemon_rpc_key(daemon);
  if (!key) return std::unexpected(std::move(key.error()));
  return DaemonLocation{std::move(instance), key->key};
}

std::expected<quonet_std::rpc::RpcValue, quonet_std::RuntimeError> query_daemon(const std::string& instance_name,
                                                                              const std::string& name,
                                                                              const quonet_std::rpc::RpcKey& key) {
  using Outcome = std::expected<quonet_std::rpc::RpcValue, quonet_std::RuntimeError>;
  asio::io_context io(1);
  std::optional<Outcome> outcome;
  std::exception_ptr failure;
  // The completion handler writes to locals by reference. That holds because io.run() below does
  // not return before the coroutine has completed and the handler has run.
  asio::co_spawn(io, quonet_std::rpc::query_path_table(instance_name, name, key),
                 [&](std::exception_ptr e, Outcome result) {
                   failure = e;
                   if (!e) outcome = std::move(result);
                 });
  io.run();
  if (failure) {
    try {
      // An exception from the coroutine becomes an I/O runtime error, so callers handle one error
      // type. Something not derived from std::exception would still propagate.
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      return std::unexpected(quonet_std::RuntimeError::io(e.what()));
    }
  }
  // With no failure recorded the handler has stored an outcome, so the optional is filled here.
  return std::move(*outcome);
}

}  // namespace quonet_cli
