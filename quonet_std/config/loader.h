#pragma once
// Finding the configuration directory, reading its one file in either
// dialect and running the checks every loaded configuration goes through.
// The daemon, the node builder and the client programs share these, so they
// read the same directory with the same messages.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "quonet_std/config/config.h"
#include "quonet_std/runtime_error.h"

namespace quonet_std::config {

inline constexpr const char* SYSTEM_CONFIG_DIR = "/etc/varimesh";
inline constexpr const char* CONFIG_FILE_NAME = "config";
inline constexpr const char* DEFAULT_STORAGE_DIR_NAME = "storage";

// "/etc/varimesh" when it holds a regular file "config", else
// $HOME/.config/varimesh when that holds one, else $HOME/.varimesh. An unset
// HOME reads as ".", an empty one as the empty path.
std::filesystem::path resolve_config_dir();

// The daemon's storage directory: `storage_path` when absolute, else joined
// to the configuration directory ("storage" when absent). Creates nothing.
std::filesystem::path resolve_storage_dir(const Config& config, const std::filesystem::path& config_dir);

// Which reader a file goes to, decided from its name alone and, when the name
// does not settle it, by trying the readers.
enum class Dialect : std::uint8_t { TomlOnly, TomlThenIni };
Dialect dialect_for_name(const std::filesystem::path& path);

// Reads a configuration text with the dialect rules and the checks; `path`
// only fills the messages. The error is the message inside
// "configuration error: {}".
std::expected<Config, RuntimeError> load_config_text(std::string_view text, const std::filesystem::path& path);

// Reads the file and loads it as above.
std::expected<Config, RuntimeError> load_config(const std::filesystem::path& path);

// The node builder's loader: the same rules and messages.
std::expected<Config, RuntimeError> load_builder_config(const std::filesystem::path& path);

// The configured log level, found without a full parse; nothing when the file
// cannot be read or names none.
std::optional<std::uint8_t> read_early_loglevel(const std::filesystem::path& path);

}  // namespace quonet_std::config
