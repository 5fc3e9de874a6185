// The SAM bridge client's I/O-free half and key file: reply lines and their
// limits, reply parsing, the checks on command text, I2P base64, the
// destination inside a private key and the .b32.i2p address (checked against
// Python's base64 and hashlib), and the rules of the stored key.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "quonet_core/bytes.h"
#include "quonet_std/duration_text.h"
#include "quonet_std/interfaces/i2p/key_file.h"
#include "quonet_std/interfaces/i2p/sam.h"
#include "quonet_std/interfaces/i2p/sam_client.h"
#include "quonet_std/interfaces/i2p/session_setup.h"
#include "quonet_std/text_render.h"
#include "support/loopback.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

using namespace quonet_std::interfaces::i2p;
using namespace std::chrono_literals;
using quonet_core::Bytes;
using quonet_std_test::TempDir;

// Feeds bytes until the reader completes a line or fails; how many bytes it
// took comes back beside the outcome.
std::pair<std::optional<std::expected<std::string, SamError>>, std::size_t> feed_line(SamLineReader& reader,
                                                                                      std::string_view bytes) {
  // An engaged result from push means the line is finished, either accepted or refused. The
  // returned count is i + 1, so it includes the line feed or the refused byte, and bytes after
  // that are never offered to the reader.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (auto done = reader.push(static_cast<std::uint8_t>(bytes[i]))) return {std::move(done), i + 1};
  }
  return {std::nullopt, bytes.size()};
}

// The expected counts include the terminator. In the first case the text is 33 characters, and two
// carriage returns plus the line feed make 36, so NEXT stays unread. Carriage returns are dropped
// only directly before the line feed, and each invalid UTF-8 byte comes out as U+FFFD.
TEST(SamLineReader, EndsAtTheLineFeedWithinTheLimit) {
  struct Case {
    std::string bytes;
    std::optional<std::string> line;  // none: still waiting
    std::size_t taken;
  };
  // The longest line accepted. The limit does not count the line feed, which is why the matching
  // case takes 8193 bytes.
  const std::string full(8192, 'A');
  const std::vector<Case> cases = {
      {"HELLO REPLY RESULT=OK VERSION=3.1\r\r\nNEXT", "HELLO REPLY RESULT=OK VERSION=3.1", 36},
      {"A\rB\r\n", "A\rB", 5},
      {"\r\r\r\n", "", 4},
      {"\n", "", 1},
      {"bad \xff\xfe byte\n", "bad \xEF\xBF\xBD\xEF\xBF\xBD byte", 12},
      {full + "\nX", full, 8193},
      {"no line feed yet", std::nullopt, 16},
  };
  for (const Case& c : cases) {
    SamLineReader reader;
    auto [outcome, taken] = feed_line(reader, c.bytes);
    EXPECT_EQ(taken, c.taken) << c.bytes.substr(0, 40);
    // A waiting reader yields an empty optional, so the case must stop here before the outcome is
    // dereferenced.
    if (!c.line) {
      EXPECT_FALSE(outcome.has_value());
      continue;
    }
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->has_value()) << outcome->error().text();
    EXPECT_EQ(**outcome, *c.line);
    // A finished line leaves nothing in the buffer, so the next reply cannot begin with remains of
    // this one.
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

// Byte 8193 is refused because it is not a line feed, and feed_line stops there, leaving 807 of
// the 9000 bytes unoffered. The same reader must then accept a fresh line, which works only if the
// failure also emptied its buffer.
TEST(SamLineReader, RefusesTheByteBeyondTheLimitAndStartsAfresh) {
  SamLineReader reader;
  auto [outcome, taken] = feed_line(reader, std::string(9000, 'A'));
  EXPECT_EQ(taken, 8193u);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().text(), "SAM protocol error: SAM reply line too long");
  auto [next, next_taken] = feed_line(reader, "HELLO REPLY\n");
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ(**next, "HELLO REPLY");
}

// A word is split at its first equals sign, so VALUE=abc= keeps the trailing one, and a word
// without any gets an empty value. A repeated key keeps its last value. Quotes have no meaning:
// MESSAGE="two words" falls into two separate fields.
TEST(SamReplyParse, WordsFieldsAndErrors) {
  struct Case {
    std::string line;
    std::string topic, action;
    std::map<std::string, std::string> fields;
    std::string error;  // the whole error text when the line is refused
  };
  const std::vector<Case> cases = {
      {"HELLO REPLY RESULT=OK VERSION=3.1", "HELLO", "REPLY", {{"RESULT", "OK"}, {"VERSION", "3.1"}}, ""},
      {"  NAMING \t REPLY RESULT=OK NAME=x.i2p VALUE=abc=  ",
       "NAMING",
       "REPLY",
       {{"RESULT", "OK"}, {"NAME", "x.i2p"}, {"VALUE", "abc="}},
       ""},
      {"STREAM STATUS RESULT=I2P_ERROR RESULT=OK FLAG", "STREAM", "STATUS", {{"RESULT", "OK"}, {"FLAG", ""}}, ""},
      {"A B MESSAGE=\"two words\" =lead", "A", "B", {{"MESSAGE", "\"two"}, {"words\"", ""}, {"", "lead"}}, ""},
      {"A\xC2\xA0"
       "B\xE3\x80\x80"
       "C=1",
       "A",
       "B",
       {{"C", "1"}},
       ""},
      {"HELLO REPLY", "HELLO", "REPLY", {}, ""},
      {"", "", "", {}, "SAM protocol error: empty SAM reply: "},
      {"   \t ", "", "", {}, "SAM protocol error: empty SAM reply:    \t "},
      {"HELLO", "", "", {}, "SAM protocol error: SAM reply missing action: HELLO"},
      {"  HELLO  ", "", "", {}, "SAM protocol error: SAM reply missing action:   HELLO  "},
  };
  for (const Case& c : cases) {
    auto reply = parse_sam_reply(c.line);
    if (!c.error.empty()) {
      ASSERT_FALSE(reply.has_value()) << c.line;
      EXPECT_EQ(reply.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(reply.has_value()) << c.line << ": " << reply.error().text();
    EXPECT_EQ(reply->topic, c.topic) << c.line;
    EXPECT_EQ(reply->action, c.action) << c.line;
    // Copied into an ordered map so that the comparison does not depend on the order in which the
    // reply holds its fields.
    const std::map<std::string, std::string> fields(reply->fields.begin(), reply->fields.end());
    EXPECT_EQ(fields, c.fields) << c.line;
  }
}

// The comparison is case-sensitive and uses the last RESULT given. A missing RESULT reads as
// UNKNOWN, while an empty one stays empty; both count as failure.
TEST(SamReplyParse, ResultIsOkOnlyWhenExactlyOk) {
  struct Case {
    std::string line;
    bool ok;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"HELLO REPLY RESULT=OK", true, "OK"},
      {"HELLO REPLY RESULT=ok", false, "ok"},
      {"HELLO REPLY RESULT=OK RESULT=NOVERSION", false, "NOVERSION"},
      {"HELLO REPLY RESULT=", false, ""},
      {"HELLO REPLY VERSION=3.1", false, "UNKNOWN"},
  };
  for (const Case& c : cases) {
    auto reply = parse_sam_reply(c.line);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(sam_result_ok(*reply), c.ok) << c.line;
    EXPECT_EQ(sam_result_text(*reply), c.text) << c.line;
  }
}

// Python's notion of white space (less the four separators 0x1C-0x1F it adds
// of its own) is the Unicode set that splits reply words, trims keys and is
// refused inside command fields.
TEST(SamReplyParse, EveryUnicodeWhiteSpaceSplitsAndIsRefusedInFields) {
  // Python prints the code points as decimal numbers on one line, separated by spaces, for the
  // stream below to read back.
  const auto run = quonet_std_test::run_python_code(
      "print(' '.join(str(c) for c in range(0x110000) if chr(c).isspace() and not 0x1C <= c <= 0x1F))\n");
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream in(run.out);
  std::set<std::uint32_t> spaces;
  for (std::uint32_t c; in >> c;) spaces.insert(c);
  // Pins the size of the set, so truncated output or a Python with different Unicode data fails
  // here instead of quietly testing fewer characters.
  ASSERT_EQ(spaces.size(), 25u);
  // Encodes up to three bytes, which is enough because the code points used here all lie below
  // 0x10000. For example 0x3000 becomes E3 80 80.
  auto utf8 = [](std::uint32_t c) {
    std::string s;
    if (c < 0x80) {
      s.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (c >> 6)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xE0 | (c >> 12)));
      s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return s;
  };
  for (std::uint32_t c : spaces) {
    const std::string blank = utf8(c);
    // The blank also stands at the end of the line, where it must not produce an additional empty
    // field; the count of one below checks that.
    auto reply = parse_sam_reply("A" + blank + "B" + blank + "K=V" + blank);
    ASSERT_TRUE(reply.has_value()) << c;
    EXPECT_EQ(reply->action, "B") << c;
    EXPECT_EQ(reply->fields.size(), 1u) << c;
    EXPECT_FALSE(check_sam_field("key" + blank + "more", "destination").has_value()) << c;
    EXPECT_EQ(quonet_std::trim_white_space(blank + "key" + blank), "key") << c;
  }
  // Characters that are not white space stay inside a word.
  for (std::uint32_t c : {0x1Cu, 0x200Bu, 0xFEFFu, 0x180Eu}) {
    // 0x1C is the telling case: Python calls it white space, but the parser must keep it inside
    // the word.
    auto reply = parse_sam_reply("A B" + utf8(c) + "C");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->action, "B" + utf8(c) + "C") << c;
  }
}

// A field is pasted into a command line, so a blank would start another word and a line feed
// another command. Empty text and equals signs pass. The case with a NUL gives its length
// explicitly, since the literal would otherwise be cut at the NUL.
TEST(SamCommandText, FieldsMustNotSplitOrEndTheLine) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"varimesh-abcdef", true},
      {"TRANSIENT", true},
      {"x.b32.i2p", true},
      {"Peer.I2P", true},
      {"AAAA-~+/==", true},
      {"", true},
      {"a b", false},
      {"a\nHELLO", false},
      {"a\r", false},
      {std::string("a\0b", 3), false},
      {"a\x7f", false},
      {"a\xc2\x85", false},  // NEL
      {"a\xc2\x9b", false},  // a C1 control
      {"a\xff", false},      // not UTF-8
  };
  for (const auto& [text, allowed] : cases) {
    auto checked = check_sam_field(text, "name");
    EXPECT_EQ(checked.has_value(), allowed) << text;
    if (!checked) {
      // The message carries the field name passed as the second argument and leaves out the
      // refused text. Invalid UTF-8 gets the same wording as white space.
      EXPECT_EQ(checked.error().text(), "SAM encoding error: name must not contain white space or control characters");
    }
  }
}

// An I/O error may carry a context string, which goes between the prefix and the system's own
// message. That last part is the platform's wording for the error code.
TEST(SamErrorText, EveryVariant) {
  EXPECT_EQ(SamError::timed_out(120s).text(), "SAM bridge did not reply within 120s");
  EXPECT_EQ(SamError::io_error(std::make_error_code(std::errc::connection_refused)).text(),
            "SAM I/O error: Connection refused");
  EXPECT_EQ(SamError::io_error(std::make_error_code(std::errc::is_a_directory), "could not read I2P key /k").text(),
            "SAM I/O error: could not read I2P key /k: Is a directory");
  EXPECT_EQ(SamError::result("CANT_REACH_PEER").text(), "SAM returned RESULT=CANT_REACH_PEER");
  EXPECT_EQ(SamError::protocol("NAMING REPLY missing VALUE").text(), "SAM protocol error: NAMING REPLY missing VALUE");
  EXPECT_EQ(SamError::encoding("invalid base64 symbol 0x20").text(), "SAM encoding error: invalid base64 symbol 0x20");
}

// The largest unit that gives at least one whole is chosen, with seconds as the top unit, so 120s
// does not become minutes. Trailing zeros of the fraction are dropped: 2050ms gives 2.05s, and
// 1,000,001ns gives 1.000001ms. Negative durations are shown as 0ns.
TEST(DurationText, CompactNotation) {
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {120s, "120s"},
      {110s, "110s"},
      {1500ms, "1.5s"},
      {1s + 1ns, "1.000000001s"},
      {2050ms, "2.05s"},
      {400ms, "400ms"},
      {1ms + 1ns, "1.000001ms"},
      {2us, "2µs"},
      {1500ns, "1.5µs"},
      {7ns, "7ns"},
      {0ns, "0ns"},
      {-5ns, "0ns"},
  };
  for (const auto& [duration, text] : cases) EXPECT_EQ(quonet_std::compact_duration_text(duration), text);
}

// Random byte strings encoded by Python in both alphabets, each with its hex.
struct PythonBase64Case {
  Bytes bytes;
  // The same bytes in two spellings: the I2P alphabet has - and ~ where the standard one has + and
  // /.
  std::string i2p, standard;
};

// The fixed seed gives the same data on each run. An empty column is printed as "-", because
// reading with >> would skip it and shift the remaining columns. That mark cannot be mistaken for
// real base64, whose padded length is a multiple of four.
std::vector<PythonBase64Case> python_base64_cases() {
  const auto run = quonet_std_test::run_python_code(R"(
import base64, hashlib, random
rng = random.Random(0x5a3)
for n in list(range(0, 12)) + [32, 386, 387, 391, 516, 1000]:
    for _ in range(3):
        data = bytes(rng.randrange(256) for _ in range(n))
        print(data.hex() or '-', base64.b64encode(data, altchars=b'-~').decode() or '-',
              base64.b64encode(data).decode() or '-',
              base64.b32encode(hashlib.sha256(data).digest()).decode().lower().rstrip('='))
)");
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function returning
  // void.
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<PythonBase64Case> cases;
  std::istringstream in(run.out);
  for (std::string hex, i2p, standard, b32; in >> hex >> i2p >> standard >> b32;) {
    PythonBase64Case c;
    if (hex != "-") c.bytes = quonet_core::from_hex(hex).value();
    c.i2p = i2p == "-" ? "" : i2p;
    c.standard = standard == "-" ? "" : standard;
    cases.push_back(std::move(c));
    // The address check happens here, while the cases are built, so the b32 column need not be
    // kept in the struct.
    EXPECT_EQ(i2p_b32_address(cases.back().bytes), b32) << hex;
  }
  return cases;
}

TEST(I2pBase64, AgreesWithPythonInBothAlphabets) {
  const auto cases = python_base64_cases();
  // Twelve short lengths and six longer ones, three samples each. A Python run that failed or was
  // cut short would otherwise leave the loop with little or nothing to check.
  ASSERT_EQ(cases.size(), 18u * 3);
  std::size_t with_i2p_symbols = 0;
  for (const auto& c : cases) {
    for (const std::string& text : {c.i2p, c.standard}) {
      auto decoded = decode_i2p_base64(text);
      ASSERT_TRUE(decoded.has_value()) << text << ": " << decoded.error().text();
      EXPECT_EQ(*decoded, c.bytes) << text;
    }
    // Counts the samples that contain a symbol peculiar to I2P, so the check after the loop shows
    // that this alphabet was really exercised.
    if (c.i2p.find_first_of("-~") != std::string::npos) ++with_i2p_symbols;
    // Equals signs are skipped wherever they stand.
    std::string scattered;
    // Removes the original padding and puts an equals sign before each symbol, so QUJD would
    // become =Q=U=J=D==.
    for (char ch : c.i2p) {
      if (ch != '=') scattered += "=" + std::string(1, ch);
    }
    auto decoded = decode_i2p_base64(scattered + "==");
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, c.bytes);
  }
  EXPECT_GT(with_i2p_symbols, 10u);
}

// Each symbol adds six bits and only whole bytes come out. Five symbols hold 30 bits, giving three
// bytes with six bits dropped; six symbols hold 36, giving four bytes with four bits dropped.
TEST(I2pBase64, LeftoversAndBadSymbols) {
  EXPECT_EQ(decode_i2p_base64("QUJD").value(), (Bytes{'A', 'B', 'C'}));
  EXPECT_EQ(decode_i2p_base64("QUJDQ").value(), (Bytes{'A', 'B', 'C'}));  // a lone character adds nothing
  EXPECT_EQ(decode_i2p_base64("QUJDQQ").value(), (Bytes{'A', 'B', 'C', 'A'}));
  EXPECT_EQ(decode_i2p_base64("").value(), Bytes{});
  // The error names the first offending byte, not the character, so a two-byte é is reported as
  // 0xc3. White space is refused too, so a caller has to trim text before decoding it.
  const std::vector<std::pair<std::string, std::string>> bad = {{"QUJD QUJD", "0x20"}, {"QUJD\n", "0x0a"},
                                                                {"QU.J", "0x2e"},      {"QUJ\xc3\xa9", "0xc3"},
                                                                {"_", "0x5f"},         {std::string("\0", 1), "0x00"}};
  for (const auto& [text, symbol] : bad) {
    auto decoded = decode_i2p_base64(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error().text(), "SAM encoding error: invalid base64 symbol " + symbol);
  }
}

// A small encoder for the tests, which gathers three bytes into a 24-bit group and cuts it into
// four six-bit symbols, padding a short last group.
std::string i2p_test_base64(const Bytes& bytes) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-~";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (n > 1) group |= std::uint32_t{bytes[i + 1]} << 8;
    if (n > 2) group |= bytes[i + 2];
    // A group of n bytes fills n + 1 symbols and the rest become equals signs. The single byte
    // 0x41 gives the group 0x410000, whose first two symbols are both 16, hence QQ==.
    for (std::size_t k = 0; k < 4; ++k) out.push_back(k <= n ? ALPHABET[(group >> (18 - 6 * k)) & 0x3F] : '=');
  }
  return out;
}

// Bytes 385 and 386 hold the certificate length, high byte first, and the destination is the first
// 387 bytes plus that length. With 0x0100 it takes 643 of the 800 bytes; with 0x0200 it would need
// 899, so the key is refused.
TEST(I2pPrivateKey, DestinationFollowsTheCertificateLength) {
  Bytes key(800);
  // Varying content, so that a destination cut from the wrong offset would not compare equal.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  struct Case {
    std::size_t size;
    std::uint16_t certificate_length;
    std::string error;  // empty: the destination is the first 387 + length bytes
  };
  const std::vector<Case> cases = {
      {386, 0, "SAM encoding error: private key too short: 386 bytes"},
      {0, 0, "SAM encoding error: private key too short: 0 bytes"},
      {387, 0, ""},
      {389, 4, "SAM encoding error: private key shorter than declared destination: 389 < 391"},
      {391, 4, ""},
      {711, 4, ""},
      {800, 0x0100, ""},
      {800, 0x0200, "SAM encoding error: private key shorter than declared destination: 800 < 899"},
  };
  for (const Case& c : cases) {
    Bytes blob(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(c.size));
    // A shorter blob has no complete length field, and writing one would run past its end.
    if (blob.size() >= 387) {
      blob[385] = static_cast<std::uint8_t>(c.certificate_length >> 8);
      blob[386] = static_cast<std::uint8_t>(c.certificate_length);
    }
    auto destination = destination_from_private_key(i2p_test_base64(blob));
    if (!c.error.empty()) {
      ASSERT_FALSE(destination.has_value()) << c.size;
      EXPECT_EQ(destination.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(destination.has_value()) << c.size << ": " << destination.error().text();
    EXPECT_EQ(*destination, Bytes(blob.begin(), blob.begin() + 387 + c.certificate_length));
  }
  // A decoding failure is passed on with its own message instead of being reported as a key that
  // is too short.
  auto bad = destination_from_private_key("AAAA AAAA");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "SAM encoding error: invalid base64 symbol 0x20");
}

// SHA-256 gives 256 bits and a base32 character carries five, so 51 characters cover 255 bits and
// a 52nd holds the last one. The input size, even zero, makes no difference to the length.
TEST(I2pB32Address, AlwaysFiftyTwoLowerCaseCharacters) {
  std::mt19937 rng(7);
  for (std::size_t n : {0u, 1u, 31u, 391u, 4096u}) {
    Bytes data(n);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const std::string address = i2p_b32_address(data);
    EXPECT_EQ(address.size(), I2P_B32_ADDRESS_LENGTH);
    EXPECT_EQ(address.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
  }
  // The last character carries one bit: it is always "a" or "q".
  EXPECT_NE(std::string("aq").find(i2p_b32_address(Bytes{1, 2, 3}).back()), std::string::npos);
}

// The connection reader takes nothing past the reply's line feed, and a
// time-out too large to add to the clock means no deadline.
TEST(SamClient, ReplyAndStreamBytesInOneWriteStayApart) {
  REQUIRE_LOOPBACK();
  asio::io_context io(1);
  // The bridge's side runs on its own context and thread, with a deadline:
  // a client that never connects or never writes ends the test, not hangs it.
  asio::io_context sio(1);
  // Port 0 lets the system choose a free port. The acceptor is already listening once constructed,
  // so the client may connect before the server thread has begun to run.
  asio::ip::tcp::acceptor acceptor(sio, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  std::string server_got;
  asio::co_spawn(
      sio,
      [&]() -> asio::awaitable<void> {
        auto peer = co_await acceptor.async_accept(asio::use_awaitable);
        // Exactly the length of the expected greeting, 29 characters and the line feed; async_read
        // completes only when the whole buffer is filled.
        std::string line(30, '\0');
        co_await asio::async_read(peer, asio::buffer(line), asio::use_awaitable);
        server_got = line;
        // Reply and stream data go out in a single write so that they can arrive together. A
        // client that read the reply in blocks could then swallow the start of the stream.
        const std::string reply = "HELLO REPLY RESULT=OK VERSION=3.1\n\x7e\x01stream bytes";
        co_await asio::async_write(peer, asio::buffer(reply), asio::use_awaitable);
        // Keeps the peer's socket open a little longer, since it closes when this coroutine ends.
        asio::steady_timer linger(sio, 100ms);
        co_await linger.async_wait(asio::use_awaitable);
      },
      asio::detached);
  std::thread server([&] { sio.run_for(5s); });
  std::optional<std::string> rest;
  std::optional<std::string> failure;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        SamBridge bridge{fmt::format("127.0.0.1:{}", port)};
        auto connection = co_await sam_connect(bridge);
        if (!connection) {
          failure = connection.error().text();
          co_return;
        }
        // Adding this maximum to the current time would overflow and could give a deadline already
        // in the past.
        auto hello = co_await sam_hello(*connection, std::chrono::nanoseconds::max());
        if (!hello) {
          failure = hello.error().text();
          co_return;
        }
        // The two leading bytes and the twelve characters of "stream bytes". If the handshake had
        // consumed any of them, this read could not fill its buffer and rest would stay empty.
        std::string stream(14, '\0');
        co_await asio::async_read(connection->socket, asio::buffer(stream), asio::use_awaitable);
        rest = stream;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run_for(5s);
  // The join must come before server_got is read, because the server thread writes that string
  // without a lock.
  server.join();
  ASSERT_FALSE(failure.has_value()) << *failure;
  EXPECT_EQ(server_got, "HELLO VERSION MIN=3.1 MAX=3.1\n");
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, "\x7e\x01stream bytes");
}

TEST(I2pSessionSetUp, NicknamesAndPeerNames) {
  // Each byte is reduced modulo 26 to pick a letter: 26 wraps round to a, 255 leaves 21 and gives
  // v, and 51 leaves 25 and gives z.
  EXPECT_EQ(sam_nickname_from({0, 25, 26, 255, 51, 52}), "varimesh-azavza");
  std::set<std::string> drawn;
  for (int i = 0; i < 20; ++i) {
    auto nickname = make_sam_nickname();
    ASSERT_TRUE(nickname.has_value());
    ASSERT_EQ(nickname->size(), 15u);
    EXPECT_TRUE(nickname->starts_with("varimesh-"));
    EXPECT_EQ(nickname->find_first_not_of("abcdefghijklmnopqrstuvwxyz", 9), std::string::npos) << *nickname;
    drawn.insert(*nickname);
  }
  // Six letters allow about 309 million names, so repeats among twenty draws are very unlikely.
  // The loose bound tolerates a few but catches a generator that returns a constant.
  EXPECT_GT(drawn.size(), 15u);
  // Only the exact lower-case ending .i2p makes a name; a trailing dot or capitals do not. The
  // bare suffix .i2p also counts.
  const std::vector<std::pair<std::string, bool>> peers = {
      {"x.b32.i2p", true}, {"forum.i2p", true}, {".i2p", true},       {"i2p", false},
      {"", false},         {"Peer.I2P", false}, {"peer.i2p.", false}, {"AAAA-~AAAA", false}};
  for (const auto& [peer, name] : peers) EXPECT_EQ(i2p_peer_is_name(peer), name) << peer;
}

mode_t i2p_mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask removes the file type and keeps the permission bits together with set-user-ID,
  // set-group-ID and sticky, so an unexpected special bit also fails the comparison.
  return st.st_mode & 07777;
}

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// alike here.
std::string i2p_read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class I2pKeyFile : public ::testing::Test {
 protected:
  // Must stay declared before key_path, whose initializer uses it; members are initialized in
  // order of declaration.
  TempDir dir;
  std::filesystem::path key_path = dir / "storage" / "i2p" / "i2p_iface_3.i2p";
};

TEST_F(I2pKeyFile, StoredPrivatelyWhateverTheUmaskAndNeverReplaced) {
  // Only the outer directory is made here, so persist_i2p_key has to create the i2p directory
  // itself, and its mode can be checked below.
  std::filesystem::create_directory(dir / "storage");
  // With an empty mask the system removes no permission bits, so the modes seen below are the ones
  // the code set itself. The mask belongs to the whole process, so it is restored before any
  // assertion can leave the test.
  const mode_t old_mask = ::umask(0);
  auto stored = persist_i2p_key(key_path, "KEY-one~");
  ::umask(old_mask);
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_EQ(i2p_read_text(key_path), "KEY-one~");
  EXPECT_EQ(i2p_mode_of(key_path), 0600u);
  EXPECT_EQ(i2p_mode_of(key_path.parent_path()), 0700u);
  EXPECT_EQ(load_i2p_key(key_path).value(), std::optional<std::string>("KEY-one~"));

  // A second store must fail even though the path is writable, and the first key must survive it
  // unchanged.
  auto again = persist_i2p_key(key_path, "KEY-two");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().starts_with("could not persist I2P key " + key_path.string() + ": ")) << again.error();
  EXPECT_EQ(i2p_read_text(key_path), "KEY-one~");
  // No temporary sibling is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(key_path.parent_path()), {}), 1);
}

TEST_F(I2pKeyFile, OnlyAMissingOrBlankFileIsAbsent) {
  // Even the parent directories are missing at this point, and that still counts as an absent key,
  // not an error.
  EXPECT_EQ(load_i2p_key(key_path).value(), std::nullopt);
  std::filesystem::create_directories(key_path.parent_path());
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"KEY\n", "KEY"}, {"  \tKEY  \r\n", "KEY"}, {"", std::nullopt}, {" \n\t", std::nullopt}, {"KE Y\n", "KE Y"}};
  for (const auto& [content, expected] : cases) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is loaded.
    std::ofstream(key_path, std::ios::binary | std::ios::trunc) << content;
    EXPECT_EQ(load_i2p_key(key_path).value(), expected) << content;
  }
}

TEST_F(I2pKeyFile, ADirectoryInPlaceOfTheKeyIsAnErrorAndNothingIsWritten) {
  // This makes the key path itself a directory, not just its parents.
  std::filesystem::create_directories(key_path);
  auto loaded = load_i2p_key(key_path);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().code, EISDIR);
  auto stored = persist_i2p_key(key_path, "KEY");
  ASSERT_FALSE(stored.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(key_path));
  // Nothing may be left inside the directory, and the single entry counted in its parent is the
  // directory itself, so the failed store leaves no temporary file in either place.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(key_path), {}), 0);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(key_path.parent_path()), {}), 1);
}

TEST_F(I2pKeyFile, AFileInPlaceOfTheDirectoryIsReported) {
  std::filesystem::create_directories(dir / "storage");
  // A plain file takes the name of the key's parent directory, so the store must fail before it
  // reaches the key. The error therefore names the directory, and the file keeps its content.
  std::ofstream(dir / "storage" / "i2p") << "not a directory";
  auto stored = persist_i2p_key(key_path, "KEY");
  ASSERT_FALSE(stored.has_value());
  EXPECT_TRUE(stored.error().starts_with("could not create I2P key directory " + key_path.parent_path().string()))
      << stored.error();
  EXPECT_EQ(i2p_read_text(dir / "storage" / "i2p"), "not a directory");
}

}  // namespace
