#pragma once
// The interactive session's texts and checks that need no node: the relay
// address, typed hashes, command words, and the /peers, /status, /link and
// /target decisions made on the shared state. The session (session.h) runs
// the node operations these decide on.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "quonet_cli/qnstest/session_state.h"
#include "quonet_core/bytes.h"
#include "quonet_core/identity.h"

namespace quonet_cli::qnstest {

// The longest text a link message may carry.
inline constexpr std::size_t MAX_LINK_MESSAGE = 458;

// An IPv4 address and a port, or an IPv6 address in brackets and a port;
// host names are not resolved. The error is "invalid socket address syntax".
std::expected<asio::ip::tcp::endpoint, std::string> parse_socket_address(std::string_view text);
// "127.0.0.1:4242", "[::1]:4242".
std::string socket_address_text(const asio::ip::tcp::endpoint& endpoint);

// Two hexadecimal digits (either case) per byte: "odd length hex string" or
// "invalid digit found in string".
std::expected<quonet_core::Bytes, std::string> hex_decode(std::string_view text);

bool is_closed_by_peer(std::string_view text);

// Without Unicode white space at either end.
std::string_view trim_white(std::string_view text);

// A command line split at its first blank; the argument is trimmed again.
struct CommandLine {
  std::string_view word;
  std::optional<std::string_view> argument;
};
CommandLine split_command(std::string_view trimmed);

// The fourteen lines of /help, each with its line feed.
std::string_view help_text();

// "  {hash}  {n|?} hops  app_data: {text}" per peer in key order, or the
// one line "No peers discovered yet.".
std::vector<std::string> peers_lines(SessionState& state);

struct StatusFigures {
  std::string identity_hex;
  std::string destination_hex;
  std::size_t path_count = 0;
  bool transport_enabled = false;
};
std::vector<std::string> status_lines(SessionState& state, const StatusFigures& figures);

// What /link opens: the destination and the Ed25519 key from its announce.
struct LinkTarget {
  quonet_core::Hash16 destination{};
  quonet_core::Ed25519Key signing_key{};
};
// The checks of /link in their order; the error is the line to print.
std::expected<LinkTarget, std::string> check_link_target(SessionState& state,
                                                         const std::optional<std::string_view>& argument);

// The checks of /target in their order; on success the sender `make_sender`
// gives for the destination becomes the target, under the state lock.
std::expected<void, std::string> choose_target(
    SessionState& state, const std::optional<std::string_view>& argument,
    const std::function<quonet_std::assembly::PacketSender(const quonet_core::Hash16&)>& make_sender);

}  // namespace quonet_cli::qnstest
