// The interactive session's pieces without a node: the application-data
// reader against inputs packed by Python's msgpack, the terminal form of
// peer texts, the relay address, typed hashes and command lines, and the
// event printer's updates of the shared state as /link and /target read it.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "quonet_cli/qnstest/app_data_text.h"
#include "quonet_cli/qnstest/event_printer.h"
#include "quonet_cli/qnstest/session_commands.h"
#include "quonet_cli/tools/hex_decode.h"
#include "support/run_program.h"

namespace {

namespace qt = quonet_cli::qnstest;
namespace ev = quonet_core::node::event;
using quonet_core::Bytes;

constexpr std::string_view FFFD = "\xEF\xBF\xBD";

// The cases fix how a text is picked: the longest string of an array wins, the first one on a tie,
// a map offers its values but not its keys, and a bin that holds packed data is read from the
// inside. Where the bytes are read as runs of text, `ab` is too short and `cde` counts.
TEST(QnstestAppData, TextsOfPackedShapes) {
  // One Python expression per case, packed with use_bin_type (bytes become
  // bin), or taken as raw bytes when it is a bytes literal marked "raw".
  const struct {
    std::string_view what;
    std::string_view python;
    // Owned strings, because several cases build theirs with std::string(n, c), and a view of such
    // a temporary would dangle.
    std::string expected;
  } cases[] = {
      {"plain text", "raw:b'qnstest-cli'", "qnstest-cli"},
      {"bin name and a number", "[b'node-name', 42]", "node-name"},
      {"fixstr of 3 and 5 letters", "['abc', 'abcde']", "abcde"},
      {"two of 3 letters: the first", "['abc', 'xyz']", "abc"},
      {"a map value, never its key", "{'a-much-longer-key': 'wxyz'}", "wxyz"},
      {"a bare str", "'hello'", "hello"},
      {"str32 stops the scan", "['a' * 65536, 'xyz']", std::string(65536, 'a')},
      {"0xFF, runs of 2 and 3", "raw:b'\\xffab\\xffcde\\xff'", "cde"},
      {"0xFF, a run of 2 only", "raw:b'\\xffab\\xff'", ""},
      {"bin8 wrapper", "raw:msgpack.packb(msgpack.packb(['abc', 'defgh']), use_bin_type=True)", "defgh"},
      {"bin16 wrapper", "raw:msgpack.packb(msgpack.packb(['abc', 'd' * 300]), use_bin_type=True)",
       std::string(300, 'd')},
      {"an empty str skips the bin wrapper reading", "raw:b'\\xa0\\xffabcd'", "abcd"},
      {"empty", "raw:b''", ""},
  };
  // One line per case, so that a single interpreter run serves them all. An expression must not
  // contain a real line break, or each later result would be matched with the wrong case.
  std::string input;
  for (const auto& c : cases) input += std::string(c.python) + "\n";
  const auto python = quonet_std_test::run_python_code(R"(
import msgpack, sys
for line in sys.stdin.read().splitlines():
    if line.startswith("raw:"):
        data = eval(line[4:])
    else:
        data = msgpack.packb(eval(line), use_bin_type=True)
    print(data.hex())
)",
                                                       input);
  ASSERT_EQ(python.status, 0) << python.err;
  std::istringstream lines(python.out);
  for (const auto& c : cases) {
    std::string hex;
    // `hex` is new in each round. The empty case prints an empty line, which decode_hex must turn
    // into zero bytes, not a failure.
    std::getline(lines, hex);
    const auto data = quonet_cli::tools::decode_hex(hex);
    ASSERT_TRUE(data) << c.what;
    EXPECT_EQ(qt::app_data_text(*data), c.expected) << c.what;
  }
}

// `left` counts the bytes behind the first value: 92 01 A1 'x' FF is an array of two with one byte
// over, so 1. nullopt stands for a value that is cut short, such as 93 01 with one of its three
// elements, and for one outside the subset: DB 00 00 00 01 'a' is a complete str32 and is still
// refused.
TEST(QnstestAppData, SkipsOnlyItsSubsetAndNeverPastTheEnd) {
  const struct {
    Bytes data;
    std::optional<std::size_t> left;
  } cases[] = {
      {{0x92, 0x01, 0xA1, 'x', 0xFF}, 1}, {{0x81, 0xA1, 'k', 0x91, 0xC0}, 0},      {{0xCB, 1, 2, 3, 4, 5, 6, 7, 8}, 0},
      {{0xCB, 1, 2, 3}, std::nullopt},    {{0xDB, 0, 0, 0, 1, 'a'}, std::nullopt}, {{0xC5, 0x01}, std::nullopt},
      {{0x93, 0x01}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto rest = qt::skip_msgpack_value(c.data);
    ASSERT_EQ(rest.has_value(), c.left.has_value()) << quonet_core::to_hex(c.data);
    if (rest) {
      EXPECT_EQ(rest->size(), *c.left) << quonet_core::to_hex(c.data);
    }
  }
  // Deep nesting is counted, not recursed into.
  Bytes deep(100000, 0x91);
  // The nil fills the innermost of 100000 one-element arrays. Without it that array would lack its
  // element and the result would be nullopt, as for 93 01.
  deep.push_back(0xC0);
  EXPECT_EQ(qt::skip_msgpack_value(deep)->size(), 0U);
}

// Only a literal address with a port passes: four-part IPv4, or IPv6 in brackets without a scope.
// The port must be plain digits, at most 65535, and an accepted address must print as it was
// typed.
TEST(QnstestSessionInput, RelayAddresses) {
  const struct {
    std::string_view text;
    std::string_view shown;  // empty: refused
  } cases[] = {
      {"127.0.0.1:4242", "127.0.0.1:4242"},
      {"[::1]:4242", "[::1]:4242"},
      {"localhost:4242", ""},
      {"127.0.0.1", ""},
      {"127.0.0.1:", ""},
      {"127.0.0.1:65536", ""},
      {"127.0.0.1:+80", ""},
      {"::1:4242", ""},
      {"[fe80::1%lo]:4242", ""},
      {"127.1:4242", ""},
  };
  for (const auto& c : cases) {
    const auto parsed = qt::parse_socket_address(c.text);
    if (c.shown.empty()) {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), "invalid socket address syntax");
    } else {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(qt::socket_address_text(*parsed), c.shown);
    }
  }
}

TEST(QnstestSessionInput, HexLinesAndCommands) {
  // Each input breaks one rule only: `abc` has three valid digits, and `+a` has an even length but
  // a sign, which a number parser such as strtoul would take.
  EXPECT_EQ(qt::hex_decode("abc").error(), "odd length hex string");
  EXPECT_EQ(qt::hex_decode("+a").error(), "invalid digit found in string");
  EXPECT_EQ(*qt::hex_decode("0aFf"), (Bytes{0x0A, 0xFF}));

  // U+00A0 and U+3000 count as white space too, so trimming has to remove whole UTF-8 sequences.
  // The two spaces inside the text stay.
  EXPECT_EQ(qt::trim_white("\u00A0 \t/send  x \u3000"), "/send  x");
  EXPECT_EQ(qt::trim_white(" \u2003 "), "");
  const auto send = qt::split_command("/send   hello world");
  EXPECT_EQ(send.word, "/send");
  EXPECT_EQ(send.argument, "hello world");
  // A bare word gives no argument at all, not an empty one; check_link_target answers the two
  // differently, with the usage line or the length error.
  EXPECT_FALSE(qt::split_command("/peers").argument);
  EXPECT_TRUE(qt::is_closed_by_peer("[closed] link closed by peer"));
  EXPECT_FALSE(qt::is_closed_by_peer("[closed] link closed"));
}

// Different first bytes make different hashes. 0xAB gives hex that starts with letters, which the
// upper-case check below needs, since digits have no case.
quonet_core::Hash16 hash_of(std::uint8_t first) {
  quonet_core::Hash16 h{};
  h.fill(0x11);
  h[0] = first;
  return h;
}

quonet_std::driver::NodeEvent announce_of(const quonet_core::Hash16& destination, std::string_view app_data) {
  ev::AnnounceReceived announce;
  announce.announce.destination_hash = destination;
  for (std::size_t i = 0; i < announce.announce.public_key.size(); ++i) {
    // Each key byte equals its index, so a test can tell which part was taken: the signing key
    // must begin with 32.
    announce.announce.public_key[i] = static_cast<std::uint8_t>(i);
  }
  announce.announce.app_data = Bytes(app_data.begin(), app_data.end());
  return announce;
}

TEST(QnstestSessionState, LinkWaitsForTheAnnouncedKey) {
  qt::SessionState state;
  const auto peer = hash_of(0xAB);
  const std::string peer_hex = quonet_core::to_hex(peer);

  // A path notice alone makes a peer without a key: no link request is made
  // to it, and the notice stays hidden while not verbose.
  EXPECT_FALSE(qt::event_notice(state, ev::PathFound{peer, 1, 2}));
  auto refused = qt::check_link_target(state, peer_hex);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "destination not found in discovered peers, wait for announce");
  // The notice carries 1 and 2, so a shown 2 tells which of them is taken as the hop count.
  EXPECT_EQ(qt::peers_lines(state), (std::vector<std::string>{"  " + peer_hex + "  2 hops  app_data: "}));

  state.verbose = true;
  // ESC [2J would clear the user's screen; with the ESC replaced, the rest is printed as plain
  // letters.
  EXPECT_EQ(qt::event_notice(state, announce_of(peer, "\x1b[2Jname")),
            "[announce] " + peer_hex + "  app_data: " + std::string(FFFD) + "[2Jname");
  auto target = qt::check_link_target(state, peer_hex);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->destination, peer);
  for (std::size_t i = 0; i < target->signing_key.size(); ++i) EXPECT_EQ(target->signing_key[i], 32 + i);
  // The hop count of the path notice stays.
  EXPECT_EQ(qt::peers_lines(state)[0], "  " + peer_hex + "  2 hops  app_data: " + std::string(FFFD) + "[2Jname");

  // The peer has its key by now, so only the argument can cause these refusals. 31 characters give
  // the length error; 32 with `zz` in front reach the hex decoder, whose message gets a prefix.
  const struct {
    std::string argument;
    std::string_view error;
  } refusals[] = {
      {"", "destination hash must be 32 hex characters (16 bytes)"},
      {peer_hex.substr(1), "destination hash must be 32 hex characters (16 bytes)"},
      {"zz" + peer_hex.substr(2), "invalid hex: invalid digit found in string"},
  };
  for (const auto& r : refusals) {
    auto checked = qt::check_link_target(state, r.argument);
    ASSERT_FALSE(checked) << r.argument;
    EXPECT_EQ(checked.error(), r.error);
  }
  EXPECT_EQ(qt::check_link_target(state, std::nullopt).error(), "usage: /link <32-char hex destination hash>");
  std::string upper = peer_hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The same hash in capitals has the right length and valid digits, yet finds no peer: only the
  // lower-case form that to_hex writes is matched.
  EXPECT_EQ(qt::check_link_target(state, upper).error(),
            "destination not found in discovered peers, wait for announce");
}

TEST(QnstestSessionState, TargetAndLinkExcludeEachOther) {
  qt::SessionState state;
  const auto peer = hash_of(0x01);
  const std::string peer_hex = quonet_core::to_hex(peer);
  qt::event_notice(state, ev::PathFound{peer, 1, 1});
  auto make = [](const quonet_core::Hash16& h) {
    return quonet_std::assembly::PacketSender(std::nullopt, nullptr, nullptr, h);
  };

  // A target needs only a heard destination.
  ASSERT_TRUE(qt::choose_target(state, peer_hex, make));
  EXPECT_EQ(state.target->destination(), peer);
  // With the key from this announce the peer could be linked, so the refusal that follows comes
  // from the target alone.
  qt::event_notice(state, announce_of(peer, "x"));
  EXPECT_EQ(qt::check_link_target(state, peer_hex).error(), "clear single-packet target first (/untarget)");

  state.target.reset();
  const quonet_core::link::LinkId link{hash_of(0x77)};
  state.active_link = link;
  EXPECT_EQ(qt::check_link_target(state, peer_hex).error(), "close current link first (/close)");
  EXPECT_EQ(qt::choose_target(state, peer_hex, make).error(), "close active link first (/close)");

  const auto status = qt::status_lines(state, {"aa", "bb", 3, false});
  EXPECT_EQ(status, (std::vector<std::string>{"Identity:    aa", "Destination: bb",
                                              "Active link: " + quonet_core::to_hex(link.bytes), "Target:      none",
                                              "Paths:       3", "Transport:   false", "Peers:       1"}));

  // A closed notice of another link leaves the active one alone.
  const quonet_core::link::LinkId other{hash_of(0x78)};
  EXPECT_EQ(qt::event_notice(state, ev::LinkClosed{quonet_core::node::LinkCloseReason::PeerClosed, false, other, peer}),
            "[closed] link " + quonet_core::to_hex(other.bytes) + ": PeerClosed");
  EXPECT_EQ(state.active_link, link);
  EXPECT_EQ(qt::event_notice(state, ev::LinkClosed{quonet_core::node::LinkCloseReason::Timeout, true, link, peer}),
            "[closed] link " + quonet_core::to_hex(link.bytes) + ": Timeout");
  // Only the notice that names the active link clears it, whatever the reason of the close.
  EXPECT_FALSE(state.active_link);
}

}  // namespace
