// Runs operations of the SAM bridge client against the bridge named on the
// command line, for the process tests. Each line of standard input is one
// operation, its words in hex ("-" for an empty one) so that any byte can be
// passed; each answer is one line: "OK ..." or "ERROR <error text>".
//
//   TIMEOUT_MS hello
//   TIMEOUT_MS session NICKNAME DESTINATION
//       "OK <b32 of the session's destination> <DESTINATION field or ->"
//   TIMEOUT_MS lookup NAME                       "OK <VALUE>"
//   TIMEOUT_MS connect NICKNAME DESTINATION      "OK" once the stream is confirmed
//   TIMEOUT_MS accept NICKNAME                   "OK <peer line>"
//   TIMEOUT_MS endpoint NICKNAME KEY_PATH       "OK <b32>" of the endpoint's session
//   TIMEOUT_MS peer NICKNAME PEER               "OK" once the peer's tunnel stands
//   TIMEOUT_MS pair MODE A_READ B_READ
//       two TRANSIENT sessions a and b ("probe-a<n>", "probe-b<n>" for the
//       n-th pair); a accepts, b connects to a (MODE
//       "b64": a's destination; "b32": a's "<b32>.b32.i2p" looked up first).
//       b sends "from-b", a sends "from-a"; a reads A_READ bytes after its
//       peer line, b B_READ bytes after its confirmation. Answers
//       "OK a=<b32> b=<b32> peer=<b32 of a's peer line> a_got=<text> b_got=<text>"
//
// Nothing here waits without a bound: every stream read has a 5 s deadline.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "quonet_core/bytes.h"
#include "quonet_std/interfaces/i2p/sam_client.h"
#include "quonet_std/interfaces/i2p/session_setup.h"
#include "quonet_std/text_render.h"

namespace {

namespace i2p = quonet_std::interfaces::i2p;

using Outcome = std::expected<std::string, std::string>;

std::string probe_error(const i2p::SamError& error) { return error.text(); }

// Reads exactly n bytes within 5 s.
asio::awaitable<Outcome> probe_read(i2p::SamSocket& socket, std::size_t n) {
  asio::steady_timer timer(socket.get_executor(), std::chrono::seconds(5));
  timer.async_wait([&socket](std::error_code ec) {
    if (!ec) socket.cancel();
  });
  std::string data(n, '\0');
  std::error_code ec;
  co_await asio::async_read(socket, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
  timer.cancel();
  if (ec) co_return std::unexpected(fmt::format("stream read: {}", ec.message()));
  co_return data;
}

asio::awaitable<std::expected<void, std::string>> probe_write(i2p::SamSocket& socket, std::string text) {
  std::error_code ec;
  co_await asio::async_write(socket, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(fmt::format("stream write: {}", ec.message()));
  co_return std::expected<void, std::string>{};
}

std::string b32_of_key(const std::string& key) {
  auto destination = i2p::destination_from_private_key(key);
  return destination ? i2p::i2p_b32_address(*destination) : destination.error().text();
}

// I2P base64 (with "-" and "~"), as a bridge writes destinations.
std::string probe_base64(quonet_core::ByteView bytes) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-~";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (n > 1) group |= std::uint32_t{bytes[i + 1]} << 8;
    if (n > 2) group |= bytes[i + 2];
    for (std::size_t k = 0; k < 4; ++k) out.push_back(k <= n ? ALPHABET[(group >> (18 - 6 * k)) & 0x3F] : '=');
  }
  return out;
}

asio::awaitable<Outcome> probe_accept(i2p::SamBridge bridge, std::string nickname, std::chrono::nanoseconds timeout,
                                      std::size_t a_read) {
  auto stream = co_await i2p::accept_stream(bridge, nickname, timeout);
  if (!stream) co_return std::unexpected("accept: " + probe_error(stream.error()));
  auto peer = i2p::decode_i2p_base64(quonet_std::trim_white_space(stream->peer_line));
  const std::string peer_b32 = peer ? i2p::i2p_b32_address(*peer) : "unknown";
  std::string hello_from_a = "from-a";
  if (auto sent = co_await probe_write(stream->connection.socket, std::move(hello_from_a)); !sent) {
    co_return std::unexpected(sent.error());
  }
  auto got = co_await probe_read(stream->connection.socket, a_read);
  if (!got) co_return got;
  co_return fmt::format("peer={} a_got={}", peer_b32, *got);
}

asio::awaitable<Outcome> run_pair(i2p::SamBridge bridge, std::chrono::nanoseconds timeout, std::string mode,
                                  std::size_t a_read, std::size_t b_read) {
  // Names of their own per pair: the bridge may not yet have seen the
  // previous pair's sessions end.
  static int pairs = 0;
  ++pairs;
  const std::string a_name = fmt::format("probe-a{}", pairs);
  const std::string b_name = fmt::format("probe-b{}", pairs);
  auto a = co_await i2p::open_stream_session(bridge, a_name, "TRANSIENT", timeout);
  if (!a) co_return std::unexpected("session a: " + probe_error(a.error()));
  auto b = co_await i2p::open_stream_session(bridge, b_name, "TRANSIENT", timeout);
  if (!b) co_return std::unexpected("session b: " + probe_error(b.error()));
  const std::string a_key = a->reply.fields.at("DESTINATION");
  const std::string b_key = b->reply.fields.at("DESTINATION");
  auto a_destination = i2p::destination_from_private_key(a_key);
  if (!a_destination) co_return std::unexpected(probe_error(a_destination.error()));
  const std::string a_b32 = i2p::i2p_b32_address(*a_destination);

  // The accept side runs beside the connect side on the same thread.
  auto executor = co_await asio::this_coro::executor;
  auto accepted = std::make_shared<std::optional<Outcome>>();
  asio::co_spawn(executor, probe_accept(bridge, a_name, timeout, a_read),
                 [accepted](std::exception_ptr e, Outcome outcome) {
                   *accepted = e ? Outcome(std::unexpected(std::string("accept threw"))) : std::move(outcome);
                 });

  std::string destination = probe_base64(*a_destination);
  if (mode == "b32") {
    const std::string a_name_b32 = a_b32 + ".b32.i2p";
    auto looked_up = co_await i2p::lookup_name(bridge, a_name_b32, timeout);
    if (!looked_up) co_return std::unexpected("lookup: " + probe_error(looked_up.error()));
    destination = *looked_up;
  }
  auto stream = co_await i2p::connect_stream(bridge, b_name, destination, timeout);
  if (!stream) co_return std::unexpected("connect: " + probe_error(stream.error()));
  std::string hello_from_b = "from-b";
  if (auto sent = co_await probe_write(stream->socket, std::move(hello_from_b)); !sent) {
    co_return std::unexpected(sent.error());
  }
  auto got = co_await probe_read(stream->socket, b_read);
  if (!got) co_return got;

  asio::steady_timer wait(executor);
  for (int i = 0; i < 500 && !*accepted; ++i) {
    wait.expires_after(std::chrono::milliseconds(10));
    co_await wait.async_wait(asio::use_awaitable);
  }
  if (!*accepted) co_return std::unexpected(std::string("accept side did not finish"));
  if (!**accepted) co_return std::unexpected((*accepted)->error());
  co_return fmt::format("a={} b={} {} b_got={}", a_b32, b32_of_key(b_key), ***accepted, *got);
}

asio::awaitable<Outcome> run_probe(std::vector<std::string> args) {
  i2p::SamBridge bridge{args[0]};
  const std::chrono::nanoseconds timeout = std::chrono::milliseconds(std::strtoll(args[1].c_str(), nullptr, 10));
  const std::string& op = args[2];
  if (op == "hello" && args.size() == 3) {
    auto connection = co_await i2p::sam_connect(bridge);
    if (!connection) co_return std::unexpected(probe_error(connection.error()));
    auto hello = co_await i2p::sam_hello(*connection, timeout);
    if (!hello) co_return std::unexpected(probe_error(hello.error()));
    co_return std::string();
  }
  if (op == "session" && args.size() == 5) {
    auto session = co_await i2p::open_stream_session(bridge, args[3], args[4], timeout);
    if (!session) co_return std::unexpected(probe_error(session.error()));
    const std::string* generated = session->reply.field("DESTINATION");
    const std::string key = args[4] == "TRANSIENT" && generated ? *generated : args[4];
    co_return fmt::format("{} {}", b32_of_key(key), generated ? *generated : "-");
  }
  if (op == "lookup" && args.size() == 4) {
    auto value = co_await i2p::lookup_name(bridge, args[3], timeout);
    if (!value) co_return std::unexpected(probe_error(value.error()));
    co_return *value;
  }
  if (op == "connect" && args.size() == 5) {
    auto stream = co_await i2p::connect_stream(bridge, args[3], args[4], timeout);
    if (!stream) co_return std::unexpected(probe_error(stream.error()));
    co_return std::string();
  }
  if (op == "accept" && args.size() == 4) {
    auto stream = co_await i2p::accept_stream(bridge, args[3], timeout);
    if (!stream) co_return std::unexpected(probe_error(stream.error()));
    co_return stream->peer_line;
  }
  if (op == "endpoint" && args.size() == 5) {
    auto session = co_await i2p::open_i2p_endpoint_session(bridge, args[3], args[4], timeout);
    if (!session) co_return std::unexpected(probe_error(session.error()));
    co_return session->b32;
  }
  if (op == "peer" && args.size() == 5) {
    auto stream = co_await i2p::open_i2p_peer_stream(bridge, args[3], args[4], timeout);
    if (!stream) co_return std::unexpected(probe_error(stream.error()));
    co_return std::string();
  }
  if (op == "pair" && args.size() == 6) {
    co_return co_await run_pair(bridge, timeout, args[3], std::strtoul(args[4].c_str(), nullptr, 10),
                                std::strtoul(args[5].c_str(), nullptr, 10));
  }
  co_return std::unexpected(std::string("unknown operation"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: sam_client_probe BRIDGE < operations\n", stderr);
    return 2;
  }
  for (std::string line; std::getline(std::cin, line);) {
    std::vector<std::string> args{argv[1]};
    std::istringstream words(line);
    bool readable = true;
    for (std::string word; words >> word;) {
      auto bytes = quonet_core::from_hex(word == "-" ? "" : word);
      if (!bytes) readable = false;
      args.emplace_back(bytes ? std::string(bytes->begin(), bytes->end()) : std::string());
    }
    std::optional<Outcome> outcome;
    if (!readable || args.size() < 3) {
      outcome = Outcome(std::unexpected(std::string("unreadable operation")));
    } else {
      // A context per operation: an accept still waiting for its peer is
      // dropped with it.
      asio::io_context io(1);
      asio::co_spawn(io, run_probe(std::move(args)), [&](std::exception_ptr e, Outcome result) {
        outcome = e ? Outcome(std::unexpected(std::string("operation threw"))) : std::move(result);
      });
      while (!outcome && io.run_one() > 0) {
      }
    }
    if (!outcome || !*outcome) {
      std::printf("ERROR %s\n", outcome ? outcome->error().c_str() : "no outcome");
    } else {
      std::printf("OK%s%s\n", (*outcome)->empty() ? "" : " ", (*outcome)->c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}
