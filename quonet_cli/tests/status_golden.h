#pragma once
// Fixtures and golden texts of the status views, kept in tests/golden.

#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace quonet_cli_test {

// The wall-clock time at which the goldens were written, in seconds.
constexpr double NOW = 1'700'000'000.0;

inline std::string golden_text(const std::string& name) {
  std::ifstream in(std::string(QUONET_CLI_GOLDEN_DIR) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline nlohmann::json golden_json(const std::string& name) { return nlohmann::json::parse(golden_text(name)); }

}  // namespace quonet_cli_test
