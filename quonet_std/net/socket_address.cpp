/*
 * Turns configuration texts into ports, addresses and listen endpoints, by checking characters or
 * by parsing literals. Bad input comes back as an empty optional, false or an error text.
 */
#include "quonet_std/net/socket_address.h"

#include <fmt/format.h>

#include <system_error>

namespace quonet_std {

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // A lone "+" ends here too.
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // The limit is checked after each digit, so value is at most 655359 before the check and
    // cannot wrap, however long the text: "65536" stops at its fifth digit.
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<asio::ip::address> parse_address_text(std::string_view text) {
  std::error_code ec;
  auto address = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

bool is_host_name(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  for (char c : text) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<asio::ip::tcp::endpoint, std::string> parse_listen_text(const std::string& host, std::uint16_t port) {
  const std::string text = fmt::format("{}:{}", host, port);
  std::string_view address = host;
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    // The IPv6 parser takes the bare literal, so the brackets go first. An unbracketed "::1"
    // reaches the IPv4 parser below and fails.
    address = address.substr(1, address.size() - 2);
    std::error_code ec;
    const auto parsed = asio::ip::make_address_v6(std::string(address), ec);
    if (ec) return std::unexpected(fmt::format("invalid socket address syntax: {}", text));
    return asio::ip::tcp::endpoint(parsed, port);
  }
  std::error_code ec;
  const auto parsed = asio::ip::make_address_v4(std::string(address), ec);
  if (ec) return std::unexpected(fmt::format("invalid socket address syntax: {}", text));
  return asio::ip::tcp::endpoint(parsed, port);
}

}  // namespace quonet_std
