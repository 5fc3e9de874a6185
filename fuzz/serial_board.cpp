// A radio board's byte stream, deframed in arbitrary chunks at the board's
// MTU, every frame classified as the receive path does and read as every
// kind of board frame and payload the host parses. Beyond memory errors it
// checks that the parsers agree with one another and with their limits.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "chunked_feed.h"
#include "quonet_core/framing/hdlc.h"
#include "quonet_std/interfaces/serial/board_frame.h"

namespace {

using quonet_core::ByteView;
using namespace quonet_std::interfaces::serial;

void serial_fuzz_check(bool ok) {
  if (!ok) __builtin_trap();
}

void check_frame(ByteView f) {
  serial_fuzz_check(f.size() <= 564);
  const auto board = parse_board_frame(f);
  serial_fuzz_check(board.has_value() == (is_board_frame(f) && f.size() >= 5 &&
                                          f.size() == 5 + static_cast<std::size_t>((f[3] << 8) | f[4])));
  const ReceivedFrame received = classify_received_frame(f);
  if (board) {
    serial_fuzz_check(board->payload.size() + 5 == f.size());
    if (const auto block = parse_radio_config_block(board->payload)) {
      serial_fuzz_check(block->spreading_factor >= 5 && block->spreading_factor <= 12);
      serial_fuzz_check(block->coding_rate >= 5 && block->coding_rate <= 8);
      serial_fuzz_check(build_radio_config_block(*block).size() == 21);
    }
    if (const auto media = parse_media_report(board->payload)) serial_fuzz_check(board->payload.size() == 2);
    if (received.kind == ReceivedKind::DutyHold) serial_fuzz_check(board->type == BOARD_DUTY_HOLD);
  } else {
    serial_fuzz_check(received.kind == ReceivedKind::Packet);
  }
  // The same bytes read as a bare payload, as a radio report carries one.
  (void)parse_radio_config_block(f);
  (void)parse_duty_hold(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quonet_core::framing::HdlcDeframer deframer(564);
  std::vector<quonet_core::framing::HdlcOutcome> outcomes;
  feed_in_chunks(ByteView(data, size), static_cast<std::uint32_t>(size), [&](ByteView chunk) {
    outcomes.clear();
    quonet_core::framing::hdlc_deframer_push(deframer, chunk, outcomes);
    for (const auto& o : outcomes) {
      if (const auto* f = std::get_if<quonet_core::Bytes>(&o)) check_frame(*f);
    }
  });
  check_frame(ByteView(data, std::min<std::size_t>(size, 564)));
  return 0;
}
