// A VNode modem's byte stream, deframed in arbitrary chunks and every frame
// read as a report into an interface's statistics block. Beyond memory
// errors this checks that what the block holds stays inside the ranges the
// report layouts allow, whatever the modem sends.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "chunked_feed.h"
#include "quonet_core/framing/kiss.h"
#include "quonet_std/iface/interface_stats.h"
#include "quonet_std/interfaces/vnode/command.h"

namespace {

using quonet_core::ByteView;
using namespace quonet_std::interfaces::vnode;

// The trap ends the process at the failed check, so the fuzzer keeps the input as a crash. Unlike
// assert, it still works when NDEBUG is defined.
void vnode_fuzz_check(bool ok) {
  if (!ok) __builtin_trap();
}

// An absent value passes, since no report may have set it. Both bounds are included, and a NaN
// fails because both comparisons are false.
bool within(const std::optional<double>& v, double low, double high) { return !v || (*v >= low && *v <= high); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The deframer and the statistics block outlive the chunk callback, so a frame may span chunks
  // and later reports land on top of earlier ones.
  quonet_core::framing::KissDeframer deframer(508);
  quonet_std::InterfaceStats stats;
  std::vector<quonet_core::framing::KissFrame> frames;
  feed_in_chunks(ByteView(data, size), static_cast<std::uint32_t>(size), [&](ByteView chunk) {
    frames.clear();
    quonet_core::framing::kiss_deframer_push(deframer, chunk, frames);
    for (const auto& f : frames) {
      const bool handled = handle_vnode_report("fuzz", f.command, f.payload, stats);
      // Exactly these five command bytes must be claimed as reports, whatever their payload holds;
      // for any other command the handler must return false.
      const bool report =
          f.command == 0x23 || f.command == 0x24 || f.command == 0x25 || f.command == 0x27 || f.command == 0x29;
      vnode_fuzz_check(handled == report);
      // The parsers get every payload, not just those of a matching command. An odd last byte
      // yields no chip type: 5 bytes must give 2 entries.
      vnode_fuzz_check(parse_chip_types(f.payload).size() == f.payload.size() / 2);
      vnode_fuzz_check(parse_phy_report(f.payload).has_value() == (f.payload.size() >= 12));
      vnode_fuzz_check(parse_csma_state(f.payload).has_value() == (f.payload.size() >= 3));
      if (f.command == 0x90 && !f.payload.empty()) {
        const DeviceErrorVerdict verdict = vnode_device_error("fuzz", f.payload[0]);
        vnode_fuzz_check(!verdict.text.empty());
      }
    }
  });
  const auto state = quonet_std::lock_and_read_vnode_state(stats);
  if (state) {
    vnode_fuzz_check(within(state->rssi_dbm, -157, 98));
    vnode_fuzz_check(within(state->noise_floor_dbm, -157, 98));
    vnode_fuzz_check(within(state->snr_db, -32, 31.75));
    vnode_fuzz_check(within(state->cpu_temperature_c, -30, 90));
    vnode_fuzz_check(state->battery_state < 4);
    for (double v : {state->airtime_short, state->airtime_long, state->channel_load_short, state->channel_load_long})
      vnode_fuzz_check(v >= 0 && v <= 655.35);
  }
  return 0;
}
