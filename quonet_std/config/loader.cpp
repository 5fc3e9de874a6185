#include "quonet_std/config/loader.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "quonet_std/atomic_file.h"
#include "quonet_std/config/checks.h"
#include "quonet_std/config/ini_reader.h"
#include "quonet_std/config/toml_reader.h"

namespace quonet_std::config {

namespace {

// Follows symbolic links; anything that cannot be examined counts as absent.
bool loader_is_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool loader_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  while (i < n) {
    const unsigned char c = s[i];
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// The TOML dialect never puts an array of tables at the top level; a text
// that still parses as TOML with one (a "[[Radio]]" section, say) is an INI
// file that happens to be valid TOML, and reading it as TOML would drop its
// interfaces silently.
bool loader_has_top_level_table_array(std::string_view text) {
  try {
    const toml::table root = toml::parse(text);
    for (const auto& [key, node] : root) {
      if (node.is_array_of_tables()) return true;
    }
  } catch (const toml::parse_error&) {
    return false;
  }
  return false;
}

std::string loader_display(const std::filesystem::path& path) { return path.string(); }

}  // namespace

std::filesystem::path resolve_config_dir() {
  const std::filesystem::path system_dir(SYSTEM_CONFIG_DIR);
  if (loader_is_regular_file(system_dir / CONFIG_FILE_NAME)) return system_dir;
  const char* home_env = std::getenv("HOME");
  const std::filesystem::path home = home_env != nullptr ? std::filesystem::path(home_env) : std::filesystem::path(".");
  const std::filesystem::path xdg = home / ".config/varimesh";
  if (loader_is_regular_file(xdg / CONFIG_FILE_NAME)) return xdg;
  return home / ".varimesh";
}

std::filesystem::path resolve_storage_dir(const Config& config, const std::filesystem::path& config_dir) {
  const auto& storage = config.varimesh.storage_path;
  if (!storage) return config_dir / DEFAULT_STORAGE_DIR_NAME;
  if (storage->string().starts_with('/')) return *storage;
  return config_dir / *storage;
}

Dialect dialect_for_name(const std::filesystem::path& path) {
  // The extension is what follows the last dot of the name; a name whose
  // only dot is its first character (".toml") has none.
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "toml") return Dialect::TomlOnly;
  return Dialect::TomlThenIni;
}

std::expected<Config, RuntimeError> load_config_text(std::string_view text, const std::filesystem::path& path) {
  const std::string shown = loader_display(path);
  std::expected<Config, std::string> config;
  if (dialect_for_name(path) == Dialect::TomlOnly) {
    config = read_toml_config(text);
    if (!config) {
      return std::unexpected(
          RuntimeError::configuration(fmt::format("Failed to parse TOML config {}: {}", shown, config.error())));
    }
  } else if (config = read_toml_config(text); config && loader_has_top_level_table_array(text)) {
    config = parse_ini_config(text);
    if (!config) {
      return std::unexpected(
          RuntimeError::configuration(fmt::format("Failed to parse INI config {}: {}", shown, config.error())));
    }
  } else if (!config) {
    std::string toml_error = std::move(config.error());
    std::size_t ignored_lines = 0;
    config = parse_ini_config(text, &ignored_lines);
    if (!config) {
      return std::unexpected(RuntimeError::configuration(
          fmt::format("Failed to parse config {}: not valid Varimesh INI ({}) and not valid TOML ({})", shown,
                      config.error(), toml_error)));
    }
    // A TOML file with a mistake in it reads as INI without an error, but
    // with its tables skipped: running on what is left would hide the
    // mistake behind the INI reader's warnings.
    if (config->interfaces.empty() && ignored_lines > 0) {
      return std::unexpected(RuntimeError::configuration(
          fmt::format("Failed to parse config {}: not valid TOML ({}), and read as Varimesh INI it has no "
                      "interfaces and {} line(s) outside any section qnsd reads",
                      shown, toml_error, ignored_lines)));
    }
  }
  if (auto checked = apply_config_checks(*config); !checked) {
    return std::unexpected(RuntimeError::configuration(fmt::format("Invalid config {}: {}", shown, checked.error())));
  }
  return std::move(*config);
}

std::expected<Config, RuntimeError> load_config(const std::filesystem::path& path) {
  auto data = read_file(path, CONFIG_FILE_LIMITS);
  if (!data) return std::unexpected(RuntimeError::configuration("Failed to read config: " + data.error().message));
  if (!*data) {
    return std::unexpected(
        RuntimeError::configuration("Failed to read config: " + IoError::from_errno(ENOENT).message));
  }
  const std::string text((*data)->begin(), (*data)->end());
  if (!loader_valid_utf8(text)) {
    return std::unexpected(RuntimeError::configuration("Failed to read config: stream did not contain valid UTF-8"));
  }
  return load_config_text(text, path);
}

std::expected<Config, RuntimeError> load_builder_config(const std::filesystem::path& path) { return load_config(path); }

std::optional<std::uint8_t> read_early_loglevel(const std::filesystem::path& path) {
  auto data = read_file(path, CONFIG_FILE_LIMITS);
  if (!data || !*data) return std::nullopt;
  const std::string text((*data)->begin(), (*data)->end());
  return scan_early_loglevel(text);
}

}  // namespace quonet_std::config
