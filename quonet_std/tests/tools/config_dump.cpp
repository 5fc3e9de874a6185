// Prints the Config read from a configuration file as canonical JSON (keys
// sorted, absent optionals as null, interfaces by map key), so that tests can
// compare what the readers made of a file with hand-written expectations.
// The file is read as TOML, or with --ini as nested INI, and then goes
// through the checks and fix-ups that the loader applies after either
// reader. A file that does not read or pass prints the message on stderr,
// status 1.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quonet_std/config/checks.h"
#include "quonet_std/config/config.h"
#include "quonet_std/config/ini_reader.h"
#include "quonet_std/config/toml_reader.h"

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

}  // namespace

int main(int argc, char** argv) {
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
