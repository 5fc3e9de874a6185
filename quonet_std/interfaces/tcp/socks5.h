#pragma once
// The CONNECT handshake of a SOCKS5 proxy without authentication, run on a
// connection already open to the proxy.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace quonet_std::interfaces::tcp {

// Where the proxy is asked to connect: always sent as a domain name, also
// when the text is an address.
struct Socks5Target {
  std::string host;
  std::uint16_t port = 0;
};

inline constexpr std::size_t SOCKS5_MAX_HOST = 255;

// Success leaves the next byte on the connection to the tunnelled stream; on
// failure the caller closes the connection. A host longer than 255 bytes
// fails before anything is sent.
asio::awaitable<std::error_code> socks5_connect(asio::ip::tcp::socket& socket, std::string_view host,
                                                std::uint16_t port);

}  // namespace quonet_std::interfaces::tcp
