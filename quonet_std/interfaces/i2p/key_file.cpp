/*
 * Loads and stores an endpoint's private key as text, telling a missing key apart from an
 * unreadable one and logging every failure to store.
 */
#include "quonet_std/interfaces/i2p/key_file.h"

#include <fmt/format.h>

#include "quonet_core/log.h"
#include "quonet_std/interfaces/i2p/sam.h"
#include "quonet_std/text_render.h"

namespace quonet_std::interfaces::i2p {

namespace {


// Logs the text and hands it back, so that a caller can log and return a failure in one
// expression.
std::string i2p_key_failure(std::string text) {
  quonet_core::log::message(I2P_LOG, quonet_core::log::Level::Warn, text);
  return text;
}

}  // namespace

std::expected<std::optional<std::string>, IoError> load_i2p_key(const std::filesystem::path& path) {
  auto content = read_file(path, KEY_FILE_LIMITS);
  if (!content) return std::unexpected(std::move(content.error()));
  // The outer value is success and the inner one is empty: no file is a normal answer, not an
  // error.
  if (!content->has_value()) return std::optional<std::string>{};
  const quonet_core::Bytes& bytes = **content;
  const std::string_view key =
      trim_white_space(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (key.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(key));
}

std::expected<void, std::string> persist_i2p_key(const std::filesystem::path& path, std::string_view key) {
  std::filesystem::path directory = path.parent_path();
  // A bare file name has an empty parent path, and then there is no directory to create.
  if (!directory.empty()) {
    if (auto created = create_private_directories(directory); !created) {
      return std::unexpected(i2p_key_failure(
          fmt::format("could not create I2P key directory {}: {}", directory.string(), created.error().message)));
    }
  }
  const quonet_core::ByteView bytes(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
  if (auto placed = place_new_file(path, bytes); !placed) {
    return std::unexpected(
        i2p_key_failure(fmt::format("could not persist I2P key {}: {}", path.string(), placed.error().text())));
  }
  return {};
}

}  // namespace quonet_std::interfaces::i2p
