// Payloads the self-test receives from the network. Beyond memory errors this
// checks that a payload moves exactly one counter (or none, for a foreign
// label), that only a payload carrying the check of its own fields counts as
// received, and that the same payload again is a duplicate.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quonet_cli/selftest/message.h"

namespace {

void selftest_message_fuzz_check(bool ok) {
  if (!ok) __builtin_trap();
}

std::uint64_t moved(const quonet_cli::selftest::SelftestCounters& c) {
  return c.link_corrupt + c.packet_corrupt + c.link_duplicates + c.packet_duplicates + c.link_received[0] +
         c.link_received[1] + c.packet_received[0] + c.packet_received[1];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quonet_cli::selftest;
  if (size == 0) return 0;
  // The first byte picks the receiving side and the phase.
  const Side side = (data[0] & 1) ? Side::B : Side::A;
  SelftestCounters c;
  c.packet_phase_active = (data[0] & 2) != 0;
  const std::span<const std::uint8_t> payload(data + 1, size - 1);

  check_selftest_message(c, payload, side);
  selftest_message_fuzz_check(moved(c) <= 1);
  const std::uint64_t received = c.link_received[0] + c.link_received[1] + c.packet_received[0] + c.packet_received[1];
  if (received == 1) {
    // Intact: the payload carries the check of the message its own fields
    // build (a sign or leading zeros are no part of what the check covers).
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    const bool link = c.link_received[0] + c.link_received[1] == 1;
    const std::uint64_t sequence = link ? c.link_last_seq[static_cast<std::size_t>(side)]
                                        : c.packet_last_seq[static_cast<std::size_t>(side)];
    const std::size_t time_start = text.find(':', 5) + 1;
    const std::size_t time_end = text.find(':', time_start);
    const std::string rebuilt = selftest_message(link ? LINK_KIND : PACKET_KIND, text.substr(2, 2), sequence,
                                                 std::stoull(std::string(text.substr(time_start, time_end - time_start))));
    selftest_message_fuzz_check(text.size() >= 9 && rebuilt.ends_with(text.substr(text.size() - 9)));
    // The same payload again is a duplicate and nothing else.
    check_selftest_message(c, payload, side);
    selftest_message_fuzz_check(c.link_duplicates + c.packet_duplicates == 1);
    selftest_message_fuzz_check(moved(c) == 2);
  }
  return 0;
}
