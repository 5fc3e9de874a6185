// Prints the Config read from a configuration file as canonical JSON (keys
// sorted, absent optionals as null, interfaces by map key), so that tests can
// compare what the readers made of a file with hand-written expectations.
// The file is read as TOML, or with --ini as nested INI, and then goes
// through the checks and fix-ups that the loader applies after either
// reader. A file that does not read or pass prints the message on stderr,
// status 1.
//
// With --build DIR it runs the daemon's start-up up to the node builder on
// the configuration directory DIR (loader, storage directory, window policy
// from the environment, builder with event channels off) and prints every
// log record on stderr, one per line ("LEVEL target: text" or
// "LEVEL target: EVENT key=value ..."), and on stdout, as JSON, the table
// limits, node settings and interfaces handed to the driver. --identity FILE
// gives the builder an explicit identity (64 private key bytes).
// --resolve-dir prints the configuration directory found without --config.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quonet_core/log.h"
#include "quonet_std/config/checks.h"
#include "quonet_std/config/config.h"
#include "quonet_std/config/ini_reader.h"
#include "quonet_std/config/loader.h"
#include "quonet_std/config/toml_reader.h"
#include "quonet_std/driver/builder.h"
#include "quonet_std/resource_policy.h"

namespace {

using nlohmann::json;
using namespace quonet_std::config;

template <class Record>
json record_json(const Record& record);

template <class T>
json value_json(const T& value) {
  if constexpr (requires { value.has_value(); }) {
    return value.has_value() ? value_json(*value) : json(nullptr);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return value.string();
  } else if constexpr (std::is_same_v<T, float>) {
    return static_cast<double>(value);
  } else if constexpr (std::is_same_v<T, PathChoiceSetting>) {
    return std::string(keyword(value));
  } else if constexpr (std::is_same_v<T, std::vector<SubinterfaceConfig>>) {
    json list = json::array();
    for (const auto& sub : value) list.push_back(record_json(sub));
    return list;
  } else {
    return json(value);
  }
}

template <class Record>
json record_json(const Record& record) {
  json out = json::object();
  for_each_field(record, [&](FieldKey key, const auto& field) { out[std::string(key.name)] = value_json(field); });
  return out;
}

class StderrSink final : public quonet_core::log::Sink {
 public:
  bool enabled(std::string_view, quonet_core::log::Level) const override { return true; }
  void write(const quonet_core::log::Record& record) override {
    static constexpr const char* names[] = {"", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
    std::string line = fmt::format("{} {}: ", names[static_cast<int>(record.level)], record.target);
    if (record.event.empty()) {
      line += record.message;
    } else {
      line += record.event;
      for (const auto& field : record.fields) line += fmt::format(" {}={}", field.key, field.value);
    }
    std::cerr << line << '\n';
  }
};

json settings_json(const quonet_std::driver::BuilderNodeSettings& s) {
  json allowed = json::array();
  for (const auto& hash : s.remote_management_allowed) allowed.push_back(quonet_core::to_hex(hash));
  return {{"keepalive_interval", value_json(s.keepalive_interval)},
          {"link_limit", value_json(s.link_limit)},
          {"path_lifetime_secs", s.path_lifetime_secs},
          {"management_announce_interval_ms", s.management_announce_interval_ms},
          {"transport_enabled", s.transport_enabled},
          {"path_entries_dump", s.path_entries_dump},
          {"path_choice", std::string(keyword(s.path_choice))},
          {"hop_limit", s.hop_limit},
          {"transport_identity",
           s.transport_identity ? json(quonet_core::to_hex(s.transport_identity->hash())) : json(nullptr)},
          {"remote_management_allowed", allowed},
          {"respond_to_probes", s.respond_to_probes},
          {"remote_management_enabled", s.remote_management_enabled},
          {"window_policy", static_cast<int>(s.window_policy)}};
}

int run_build(const std::filesystem::path& config_dir, const char* identity_file) {
  StderrSink sink;
  quonet_core::log::set_sink(&sink);
  const std::filesystem::path config_file = config_dir / CONFIG_FILE_NAME;
  Config config;
  std::error_code status_error;
  if (std::filesystem::exists(config_file, status_error) && !status_error) {
    auto loaded = load_config(config_file);
    if (!loaded) {
      std::cerr << "qnsd: " << loaded.error().text() << '\n';
      return 1;
    }
    config = std::move(*loaded);
  }
  config.varimesh.storage_path = resolve_storage_dir(config, config_dir);
  quonet_std::driver::NodeBuilder builder;
  builder.config = config;
  builder.settings.window_policy = quonet_std::resource_window_policy_from_env();
  builder.create_event_channels = false;
  if (identity_file != nullptr) {
    std::ifstream in(identity_file, std::ios::binary);
    const std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto identity = quonet_core::identity_from_private_key(
        quonet_core::ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
    if (!identity) {
      std::cerr << "bad identity file\n";
      return 2;
    }
    builder.settings.transport_identity = std::move(*identity);
  }
  auto built = quonet_std::driver::build_driver(std::move(builder));
  quonet_core::log::set_sink(nullptr);
  if (!built) {
    std::cerr << "qnsd: " << built.error().text() << '\n';
    return 1;
  }
  std::size_t known = 0;
  built->storage.tables.for_each_known_identity([&known](const auto&, const auto&) { ++known; });
  const auto& c = built->caps;
  json interfaces = json::array();
  for (const auto& interface : built->interfaces) interfaces.push_back(record_json(interface));
  const json out = {
      {"caps",
       {c.packet_cache, c.known_identities, c.paths, c.reverse_table, c.link_table, c.announce_table, c.destinations,
        c.local_clients, c.receipts}},
      {"settings", settings_json(built->settings)},
      {"interfaces", interfaces},
      {"storage_dir", built->storage_dir.string()},
      {"network_identity",
       built->network_identity ? json(quonet_core::to_hex(built->network_identity->hash())) : json(nullptr)},
      {"known_identities", known},
      {"instance_name", value_json(built->instance_name)},
      {"flush_interval_secs", built->flush_interval_secs},
      {"create_event_channels", built->create_event_channels}};
  std::cout << out.dump(2) << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--resolve-dir") {
    std::cout << resolve_config_dir().string() << '\n';
    return 0;
  }
  if (argc >= 3 && std::string_view(argv[1]) == "--build") {
    const char* identity = argc == 5 && std::string_view(argv[3]) == "--identity" ? argv[4] : nullptr;
    return run_build(argv[2], identity);
  }
  const bool ini = argc == 3 && std::string_view(argv[1]) == "--ini";
  if (argc != 2 && !ini) {
    std::fprintf(stderr, "usage: config_dump [--ini] FILE\n");
    return 2;
  }
  const char* path = argv[argc - 1];
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path);
    return 2;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto config = ini ? parse_ini_config(text) : read_toml_config(text);
  if (!config) {
    // The TOML reader's messages end in a line feed, the INI reader's do not.
    std::cerr << config.error() << (ini ? "\n" : "");
    return 1;
  }
  if (const auto checked = apply_config_checks(*config); !checked) {
    std::cerr << "Invalid config " << path << ": " << checked.error() << '\n';
    return 1;
  }
  json interfaces = json::object();
  for (const auto& [key, interface] : config->interfaces) interfaces[key] = record_json(interface);
  const json out = {{"varimesh", record_json(config->varimesh)}, {"interfaces", interfaces}};
  std::cout << out.dump(2) << '\n';
  return 0;
}
