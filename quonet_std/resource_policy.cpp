/*
 * Reads the resource window policy from the environment and falls back to the current policy when
 * it gets no usable word. The value must pass a strict UTF-8 check before it is parsed or quoted
 * in the log.
 */
#include "quonet_std/resource_policy.h"

#include <cstdlib>
#include <string>

#include "quonet_core/log.h"
#include "quonet_std/text_render.h"

namespace quonet_std {

namespace {

constexpr std::string_view RESOURCE_POLICY_LOG = "quonet_std::resource_policy";

bool policy_env_is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length; 0 marks a stray continuation byte or an impossible
    // lead.
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > text.size()) return false;
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past U+10FFFF: C0 AF decodes to 0x2F, which
    // fits one byte, and ED A0 80 to 0xD800.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

quonet_core::resource::ResourceWindowPolicy resource_window_policy_from_env() {
  using quonet_core::resource::ResourceWindowPolicy;
  const char* value = std::getenv(RESOURCE_WINDOW_POLICY_ENV);
  // Falls back silently, unlike an unknown word.
  if (value == nullptr || !policy_env_is_utf8(value)) return ResourceWindowPolicy::Current;
  if (auto policy = quonet_core::resource::parse_window_policy(value)) return *policy;
  quonet_core::log::messagef(RESOURCE_POLICY_LOG, quonet_core::log::Level::Warn,
                             "unknown {} value {}, using \"current\"", RESOURCE_WINDOW_POLICY_ENV, quote_text(value));
  return ResourceWindowPolicy::Current;
}

}  // namespace quonet_std
