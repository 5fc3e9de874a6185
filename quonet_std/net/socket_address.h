#pragma once
// Address and port texts as configurations write them. Nothing here asks
// the resolver.

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quonet_std {

// Decimal 0..65535 with an optional leading "+"; leading zeros are allowed.
std::optional<std::uint16_t> parse_port_text(std::string_view text);

// An IPv4 or IPv6 address literal.
std::optional<asio::ip::address> parse_address_text(std::string_view text);

// Letters, digits, '-', '.' and '_', at most 253 of them.
bool is_host_name(std::string_view text);

// "host:port" as a literal socket address: an IPv4 address, or an IPv6 one
// in brackets. The error is the message to show.
std::expected<asio::ip::tcp::endpoint, std::string> parse_listen_text(const std::string& host, std::uint16_t port);

}  // namespace quonet_std
