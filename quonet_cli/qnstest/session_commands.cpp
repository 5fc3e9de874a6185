/*
 * Holds the parts of the command loop that need no running node: parsing addresses and command
 * lines, decoding hashes, composing the help, peer and status texts, and deciding whether /link or
 * /target may go ahead. Errors come back as text ready to print. The functions given a
 * SessionState lock its mutex themselves, so a caller must not hold it. Together check_link_target
 * and choose_target keep a link and a single-packet target from being chosen side by side.
 */
#include "quonet_cli/qnstest/session_commands.h"

#include <algorithm>

#include <fmt/format.h>

#include "quonet_cli/tools/hex_decode.h"
#include "quonet_cli/tools/tool_helpers.h"
#include "quonet_core/text.h"
#include "quonet_std/text_render.h"

namespace quonet_cli::qnstest {

namespace {

constexpr std::string_view BAD_ADDRESS = "invalid socket address syntax";
constexpr std::string_view HASH_LENGTH = "destination hash must be 32 hex characters (16 bytes)";
constexpr std::string_view NOT_DISCOVERED = "destination not found in discovered peers, wait for announce";

// Expects 32 characters, which both callers check first. They decode to the 16 bytes copied here;
// a shorter text would make the copy read past the end.
std::expected<quonet_core::Hash16, std::string> decoded_hash(std::string_view text) {
  auto bytes = hex_decode(text);
  if (!bytes) return std::unexpected(fmt::format("invalid hex: {}", bytes.error()));
  quonet_core::Hash16 hash{};
  std::copy_n(bytes->begin(), hash.size(), hash.begin());
  return hash;
}

}  // namespace

std::expected<asio::ip::tcp::endpoint, std::string> parse_socket_address(std::string_view text) {
  // The last colon is the one before the port, as IPv6 addresses contain colons too: "[::1]:4242"
  // splits into "[::1]" and "4242".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(std::string(BAD_ADDRESS));
  const auto port = tools::parse_port_digits(text.substr(colon + 1));
  std::string_view host = text.substr(0, colon);
  if (!port) return std::unexpected(std::string(BAD_ADDRESS));
  std::error_code ec;
  // Only a bracketed host is read as IPv6. "::1:80" gives the host "::1", which then fails as an
  // IPv4 address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    // A zone index names an interface of this host only; the relay is
    // named by address alone.
    if (host.find('%') != std::string_view::npos) return std::unexpected(std::string(BAD_ADDRESS));
    const auto address = asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::unexpected(std::string(BAD_ADDRESS));
    return asio::ip::tcp::endpoint(address, *port);
  }
  // Takes numeric addresses only; a host name is not resolved and gives the syntax error.
  const auto address = asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::unexpected(std::string(BAD_ADDRESS));
  return asio::ip::tcp::endpoint(address, *port);
}

std::string socket_address_text(const asio::ip::tcp::endpoint& endpoint) {
  // Bracketed so that the port stays distinct from the address, in the form parse_socket_address
  // accepts.
  if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

std::expected<quonet_core::Bytes, std::string> hex_decode(std::string_view text) {
  // Two digits make one byte, so "abc" is refused here before decoding.
  if (text.size() % 2 != 0) return std::unexpected(std::string("odd length hex string"));
  return tools::decode_hex(text);
}

// Matches on wording, so the closed-link error in send_message must keep this phrase.
bool is_closed_by_peer(std::string_view text) { return text.find("closed by peer") != std::string_view::npos; }

std::string_view trim_white(std::string_view text) { return quonet_std::trim_white_space(text); }

// Splits at the first space only and keeps inner spacing: "/send  a  b" gives "/send" and "a  b".
// A tab does not end the word. As the input is already trimmed, an argument that is present is not
// empty.
CommandLine split_command(std::string_view trimmed) {
  const auto blank = trimmed.find(' ');
  if (blank == std::string_view::npos) return {trimmed, std::nullopt};
  return {trimmed.substr(0, blank), trim_white(trimmed.substr(blank + 1))};
}

std::string_view help_text() {
  return "Commands:\n"
         "  /peers           List discovered destinations\n"
         "  /link <hash>     Initiate link to destination (32-char hex)\n"
         "  /target <hash>   Set single-packet destination (32-char hex)\n"
         "  /untarget        Clear single-packet target\n"
         "  /send <msg>      Send data on active link or to target\n"
         "  /close           Close active link\n"
         "  /announce        Re-announce this destination\n"
         "  /quiet           Hide announce/path messages\n"
         "  /verbose         Show announce/path messages\n"
         "  /status          Show node status\n"
         "  /help            Show this help\n"
         "  /quit            Exit\n"
         "  <bare text>      Send as data on active link or to target\n";
}

std::vector<std::string> peers_lines(SessionState& state) {
  std::lock_guard lock(state.mutex);
  if (state.peers.empty()) return {"No peers discovered yet."};
  std::vector<std::string> lines;
  lines.reserve(state.peers.size());
  for (const auto& [hash, peer] : state.peers) {
    // Hops stay unknown until a path event arrives; an announce alone does not set them.
    const std::string hops = peer.hops ? std::to_string(*peer.hops) : "?";
    lines.push_back(fmt::format("  {}  {} hops  app_data: {}", hash, hops, peer.app_text));
  }
  return lines;
}

std::vector<std::string> status_lines(SessionState& state, const StatusFigures& figures) {
  std::lock_guard lock(state.mutex);
  return {
      fmt::format("Identity:    {}", figures.identity_hex),
      fmt::format("Destination: {}", figures.destination_hex),
      fmt::format("Active link: {}", state.active_link ? quonet_core::to_hex(state.active_link->bytes) : "none"),
      fmt::format("Target:      {}", state.target ? quonet_core::to_hex(state.target->destination()) : "none"),
      fmt::format("Paths:       {}", figures.path_count),
      fmt::format("Transport:   {}", figures.transport_enabled ? "true" : "false"),
      fmt::format("Peers:       {}", state.peers.size()),
  };
}

// Checks the form first, then the session's state, then the peer table, so the user gets the
// nearest reason. The active_link test counts a link that is still being set up, as open_link sets
// it when the request goes out.
std::expected<LinkTarget, std::string> check_link_target(SessionState& state,
                                                         const std::optional<std::string_view>& argument) {
  if (!argument) return std::unexpected(std::string("usage: /link <32-char hex destination hash>"));
  if (argument->size() != 32) return std::unexpected(std::string(HASH_LENGTH));
  {
    std::lock_guard lock(state.mutex);
    if (state.active_link) return std::unexpected(std::string("close current link first (/close)"));
    if (state.target) return std::unexpected(std::string("clear single-packet target first (/untarget)"));
  }
  auto hash = decoded_hash(*argument);
  if (!hash) return std::unexpected(hash.error());
  std::lock_guard lock(state.mutex);
  // Looked up by the text as typed, not by the decoded bytes, so it has to be spelled as /peers
  // lists it.
  const auto found = state.peers.find(std::string(*argument));
  // A path notice alone gives no key: a link request to a guessed key could
  // never be proven.
  if (found == state.peers.end() || !found->second.public_key) return std::unexpected(std::string(NOT_DISCOVERED));
  LinkTarget target{*hash, {}};
  const quonet_core::IdentityKey& key = *found->second.public_key;
  // The signing key is the tail of the announced public key: the last signing_key.size() bytes are
  // copied.
  std::copy(key.end() - static_cast<std::ptrdiff_t>(target.signing_key.size()), key.end(), target.signing_key.begin());
  return target;
}

std::expected<void, std::string> choose_target(
    SessionState& state, const std::optional<std::string_view>& argument,
    const std::function<quonet_std::assembly::PacketSender(const quonet_core::Hash16&)>& make_sender) {
  if (!argument) return std::unexpected(std::string("usage: /target <32-char hex destination hash>"));
  if (argument->size() != 32) return std::unexpected(std::string(HASH_LENGTH));
  {
    std::lock_guard lock(state.mutex);
    // An existing target is no obstacle, unlike in check_link_target: a second /target simply
    // replaces the first.
    if (state.active_link) return std::unexpected(std::string("close active link first (/close)"));
  }
  auto hash = decoded_hash(*argument);
  if (!hash) return std::unexpected(hash.error());
  std::lock_guard lock(state.mutex);
  // An entry made by a path event is enough here, since no public key is read from it.
  if (!state.peers.contains(std::string(*argument))) return std::unexpected(std::string(NOT_DISCOVERED));
  // make_sender runs with the state's mutex held, so it must not lock it itself.
  state.target.emplace(make_sender(*hash));
  return {};
}

}  // namespace quonet_cli::qnstest
