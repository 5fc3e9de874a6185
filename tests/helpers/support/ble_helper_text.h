#pragma once
// What the Bluetooth LE helper programs share: their line output, their
// command lines on standard input and the hex forms of the bytes they print
// and take.

#include <unistd.h>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <cstdio>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "quonet_core/bytes.h"

namespace quonet_helpers {

// One line on standard output, flushed at once for the test reading it.
inline void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

inline std::string hex(quonet_core::ByteView bytes) {
  std::string out;
  for (const auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

inline std::optional<quonet_core::Bytes> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  quonet_core::Bytes out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    if (std::sscanf(std::string(text.substr(i, 2)).c_str(), "%2x", &value) != 1) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(value));
  }
  return out;
}

// Standard input, one command line at a time, read on the helper's runtime.
class CommandLines {
 public:
  explicit CommandLines(asio::io_context& io) : input_(io, ::dup(STDIN_FILENO)) {}

  // The next line without its newline; none at the end of input.
  asio::awaitable<std::optional<std::string>> next() {
    std::error_code ec;
    co_await asio::async_read_until(input_, buffer_, '\n', asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    std::istream stream(&buffer_);
    std::string line;
    std::getline(stream, line);
    co_return line;
  }

 private:
  asio::posix::stream_descriptor input_;
  asio::streambuf buffer_;
};

}  // namespace quonet_helpers
