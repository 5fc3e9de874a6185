/*
 * Builds self-test messages and judges received ones by rebuilding the check from the parsed
 * fields. message_body and check_text serve both directions, so a change to either alters what is
 * sent and what is accepted alike. check_selftest_message runs a payload through parse_intact,
 * drops messages with the wrong direction label, then sorts the rest into new, duplicate or out of
 * order, separately for links and packets and for each side.
 */
#include "quonet_cli/selftest/message.h"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "quonet_core/hash.h"
#include "quonet_core/text.h"

namespace quonet_cli::selftest {

namespace {

// Four digest bytes, lower-case.
std::array<char, 8> check_text(std::string_view body) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  const auto digest = quonet_core::full_hash(
      quonet_core::ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  std::array<char, 8> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    // High half first: a byte of 0x3A becomes "3a".
    out[2 * i] = DIGITS[digest[i] >> 4];
    out[2 * i + 1] = DIGITS[digest[i] & 0x0F];
  }
  return out;
}

std::string message_body(std::string_view kind, std::string_view label, std::uint64_t sequence,
                         std::uint64_t time_ms) {
  return fmt::format("{}:{}:{}:{}", kind, label, sequence, time_ms);
}

// Digits after at most one "+", within 64 bits. The sign and leading zeros
// are taken here; the recomputed check then refuses them, since it is made
// from the plain form.
std::optional<std::uint64_t> parse_field_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value can't wrap. At 1844674407370955161 a next digit 5
    // gives exactly UINT64_MAX and passes, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The views point into the received payload and are valid only while it is.
struct Parsed {
  std::string_view kind;
  std::string_view label;
  std::uint64_t sequence = 0;
};

std::optional<Parsed> parse_intact(std::string_view text) {
  if (!quonet_core::valid_utf8(text)) return std::nullopt;
  std::array<std::string_view, 5> fields;
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const std::size_t colon = text.find(':', start);
    // A sixth field is refused before it could be written past the array. Labels therefore can't
    // contain a colon.
    if (count == fields.size()) return std::nullopt;
    fields[count++] = text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (count != fields.size()) return std::nullopt;
  if (fields[0] != LINK_KIND && fields[0] != PACKET_KIND) return std::nullopt;
  const auto sequence = parse_field_number(fields[2]);
  const auto time_ms = parse_field_number(fields[3]);
  if (!sequence || !time_ms) return std::nullopt;
  const auto check = check_text(message_body(fields[0], fields[1], *sequence, *time_ms));
  if (fields[4] != std::string_view(check.data(), check.size())) return std::nullopt;
  return Parsed{fields[0], fields[1], *sequence};
}

}  // namespace

std::string selftest_message(std::string_view kind, std::string_view label, std::uint64_t sequence,
                             std::uint64_t time_ms) {
  std::string body = message_body(kind, label, sequence, time_ms);
  const auto check = check_text(body);
  body += ':';
  body.append(check.data(), check.size());
  return body;
}

void check_selftest_message(SelftestCounters& counters, std::span<const std::uint8_t> payload, Side receiver) {
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  const auto message = parse_intact(text);
  if (!message) {
    // A damaged message's kind can't be relied on, so the current phase decides which counter it
    // goes to.
    ++(counters.packet_phase_active ? counters.packet_corrupt : counters.link_corrupt);
    return;
  }
  const std::string_view accepted = receiver == Side::A ? LABEL_BA : LABEL_AB;
  // Intact but labelled for the other direction: left out of every count.
  if (message->label != accepted) return;

  const bool link = message->kind == LINK_KIND;
  const auto side = static_cast<std::size_t>(receiver);
  std::set<std::uint64_t>& seen = (link ? counters.link_seen : counters.packet_seen)[side];
  std::uint64_t& last = (link ? counters.link_last_seq : counters.packet_last_seq)[side];
  std::uint64_t& received = (link ? counters.link_received : counters.packet_received)[side];
  // A repeat leaves `last` and `received` alone, so it is neither a delivery nor a reordering.
  if (!seen.insert(message->sequence).second) {
    ++(link ? counters.link_duplicates : counters.packet_duplicates);
    return;
  }
  // Compared with the previous new arrival, not the highest so far: after 5, 7, 6, 8 only the 6
  // counts. The test on `received` exempts the first message, which has no predecessor.
  if (message->sequence < last && received > 0) ++(link ? counters.link_out_of_order : counters.packet_out_of_order);
  last = message->sequence;
  ++received;
}

}  // namespace quonet_cli::selftest
