#pragma once
// Finding the daemon that qnstest asks: its configuration directory and
// file, the shared-instance name, the RPC key derived from its transport
// identity, and one "get" question on its RPC socket.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "quonet_std/config/config.h"
#include "quonet_std/rpc/authkey.h"
#include "quonet_std/rpc/value.h"
#include "quonet_std/runtime_error.h"

namespace quonet_cli {

inline constexpr const char* DEFAULT_INSTANCE_NAME = "default";

// The daemon's configuration as qnstest finds it. A file that is missing or
// fails to load leaves `config` empty; the tools then go on with defaults.
struct DaemonConfig {
  std::filesystem::path dir;
  std::filesystem::path file;
  bool file_present = false;
  std::optional<quonet_std::config::Config> config;
  std::string load_error;  // the runtime text, when present but not loaded
};

// `dir`: the --config option, else the usual search.
DaemonConfig read_daemon_config(const std::optional<std::filesystem::path>& dir);

// The given name, else the configuration's, else "default".
std::string resolve_instance_name(const std::optional<std::string>& name,
                                  const std::optional<quonet_std::config::Config>& config);

// The key from the configured storage directory's transport identity, else
// from the configuration directory's "storage"; the error names every file
// tried.
std::expected<quonet_std::rpc::DerivedRpcKey, std::string> derive_daemon_rpc_key(const DaemonConfig& daemon);

struct DaemonLocation {
  std::string instance_name;
  quonet_std::rpc::RpcKey key;
};

// The instance to ask and the key to ask it with; fails only when no key can
// be derived (a missing or broken configuration falls back to defaults).
std::expected<DaemonLocation, std::string> locate_daemon(const std::optional<std::filesystem::path>& dir,
                                                         const std::optional<std::string>& instance_name);

// One "get" request for `name` on the instance's RPC socket, within the RPC
// client's deadline; the reply as it came.
std::expected<quonet_std::rpc::RpcValue, quonet_std::RuntimeError> query_daemon(const std::string& instance_name,
                                                                              const std::string& name,
                                                                              const quonet_std::rpc::RpcKey& key);

}  // namespace quonet_cli
