/*
 * Writes JSON values as single-line text for the terminal and puts the transport tables into an
 * object document.
 */
#include "quonet_cli/status/json_output.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "quonet_std/text_render.h"

namespace quonet_cli::status {

std::string json_text(const nlohmann::json& value) {
  try {
    // The replace handler matters: the default one throws on invalid UTF-8.
    return quonet_std::json_terminal_safe(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (const std::exception&) {
    return "null";
  }
}

void merge_transport_tables(nlohmann::json& document, std::optional<nlohmann::json> tables) {
  if (!document.is_object() || !tables) return;
  document["transport_tables"] = std::move(*tables);
}

}  // namespace quonet_cli::status
