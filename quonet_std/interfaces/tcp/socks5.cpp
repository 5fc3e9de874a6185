/*
 * Asks a proxy, over a socket already connected to it, to open a tunnel to a host and port.
 * socks5_connect runs in strict turns: greeting, method choice, request, reply, each step awaiting
 * the one before. The two helpers move whole buffers and report failures as error codes, and the
 * first error ends the handshake. Nothing is kept between calls, and no deadline is set here, so a
 * caller that wants one has to impose it.
 */
#include "quonet_std/interfaces/tcp/socks5.h"

#include <array>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "quonet_std/interfaces/tcp/tcp.h"

namespace quonet_std::interfaces::tcp {

namespace {

constexpr std::uint8_t SOCKS5_VERSION = 0x05;
constexpr std::uint8_t SOCKS5_NO_AUTH = 0x00;
constexpr std::uint8_t SOCKS5_CONNECT = 0x01;
// Requests use only the domain type, but the reply may carry any of the three, and its type
// decides how many bytes remain to be read.
constexpr std::uint8_t SOCKS5_ATYP_IPV4 = 0x01;
constexpr std::uint8_t SOCKS5_ATYP_DOMAIN = 0x03;
constexpr std::uint8_t SOCKS5_ATYP_IPV6 = 0x04;

// Exactly `length` bytes; a stream that ends early is asio's end-of-file.
asio::awaitable<std::error_code> socks5_read_exact(asio::ip::tcp::socket& socket, std::uint8_t* data,
                                                   std::size_t length) {
  std::error_code ec;
  co_await asio::async_read(socket, asio::buffer(data, length), asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

asio::awaitable<std::error_code> socks5_write_all(asio::ip::tcp::socket& socket, const std::uint8_t* data,
                                                  std::size_t length) {
  std::error_code ec;
  const std::size_t n =
      co_await asio::async_write(socket, asio::buffer(data, length), asio::redirect_error(asio::use_awaitable, ec));
  // A write that ends short without an error becomes WriteZero, so callers have one code to test.
  if (!ec && n != length) ec = make_error_code(TcpIoErrc::WriteZero);
  co_return ec;
}

}  // namespace

// The coroutine keeps only a reference to the socket and a view of the host, so both must outlive
// it.
asio::awaitable<std::error_code> socks5_connect(asio::ip::tcp::socket& socket, std::string_view host,
                                                std::uint16_t port) {
  // The request has one byte for the host's length. This check keeps the cast below from
  // truncating and the copy within the 262-byte request buffer.
  if (host.size() > SOCKS5_MAX_HOST) co_return make_error_code(TcpIoErrc::Socks5HostTooLong);

  const std::array<std::uint8_t, 3> greeting{SOCKS5_VERSION, 1, SOCKS5_NO_AUTH};
  if (auto ec = co_await socks5_write_all(socket, greeting.data(), greeting.size())) co_return ec;
  std::array<std::uint8_t, 2> choice{};
  if (auto ec = co_await socks5_read_exact(socket, choice.data(), choice.size())) co_return ec;
  if (choice[0] != SOCKS5_VERSION || choice[1] != SOCKS5_NO_AUTH) {
    co_return make_error_code(TcpIoErrc::Socks5NoAuthRejected);
  }

  std::array<std::uint8_t, 7 + SOCKS5_MAX_HOST> request{};
  std::size_t length = 0;
  for (const std::uint8_t b : {SOCKS5_VERSION, SOCKS5_CONNECT, std::uint8_t{0x00}, SOCKS5_ATYP_DOMAIN,
                               static_cast<std::uint8_t>(host.size())}) {
    request[length++] = b;
  }
  for (const char c : host) request[length++] = static_cast<std::uint8_t>(c);
  // The port goes out high byte first: 443 becomes 0x01, 0xBB.
  request[length++] = static_cast<std::uint8_t>(port >> 8);
  request[length++] = static_cast<std::uint8_t>(port & 0xFF);
  if (auto ec = co_await socks5_write_all(socket, request.data(), length)) co_return ec;

  // Version and reserved bytes of the reply are not checked: proxies differ
  // there, and only the reply code and the address type matter.
  std::array<std::uint8_t, 4> header{};
  if (auto ec = co_await socks5_read_exact(socket, header.data(), header.size())) co_return ec;
  // The rest of a refusal is left unread, since the connection is of no further use.
  if (header[1] != 0x00) co_return socks5_connect_failed(header[1]);

  std::size_t bound_length = 0;
  switch (header[3]) {
    case SOCKS5_ATYP_IPV4:
      bound_length = 4 + 2;
      break;
    case SOCKS5_ATYP_IPV6:
      bound_length = 16 + 2;
      break;
    case SOCKS5_ATYP_DOMAIN: {
      std::uint8_t name_length = 0;
      // A domain reply starts with its own length byte, so this must be read before the total is
      // known: a name of 11 bytes leaves 13 to read, port included.
      if (auto ec = co_await socks5_read_exact(socket, &name_length, 1)) co_return ec;
      bound_length = std::size_t{name_length} + 2;
      break;
    }
    default:
      co_return socks5_unknown_atyp(header[3]);
  }
  // Room for the longest case, a 255-byte name and a 2-byte port. The bound address is not used,
  // but exactly its bytes must be consumed: fewer would leak into the tunnelled stream, more would
  // swallow its beginning.
  std::array<std::uint8_t, 257> bound{};
  co_return co_await socks5_read_exact(socket, bound.data(), bound_length);
}

}  // namespace quonet_std::interfaces::tcp
