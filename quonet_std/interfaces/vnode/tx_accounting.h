#pragma once
// The bookkeeping of frames on their way to a VNode modem. The modem keys
// its transmitter when its own carrier sense and airtime limits allow; the
// host sees that only as a rise of the short-term airtime in the modem's
// channel-time reports. These steps decide which handed-over frames went out,
// which cannot be judged yet, and which are handed over once more before
// being given up; they also drop duplicate and stale queued frames, drain the
// queue when the I/O task stops and forget a virtual port that went away.
//
// Times are arguments: the monotonic clock as a steady_clock time point, the
// task's 32-bit millisecond clock (wrapping) for queue ages, and the wall
// clock in ms for the log lines.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_std/iface/interface_stats.h"
#include "quonet_std/interfaces/vnode/command.h"

namespace quonet_std::interfaces::vnode {

using MonoTime = std::chrono::steady_clock::time_point;

inline constexpr std::size_t VNODE_TX_QUEUE_CAP = 64;
inline constexpr std::size_t VNODE_ACCOUNTING_CAP = 8;
// A queued frame older than this that waited through a duty hold is stale.
inline constexpr std::uint32_t VNODE_STALE_AGE_MS = 18000;
// How long after its release a handed-over frame may still be judged.
inline constexpr std::chrono::seconds VNODE_ACCOUNT_GRACE{1};
// The span the modem's short-term airtime figure covers.
inline constexpr std::uint64_t VNODE_SHORT_TERM_WINDOW_MS = 15000;

// One queued frame: the KISS data frame on a plain interface, the packet
// bytes on a multi-port one (whose vport select is added when it is sent).
struct VnodeTxEntry {
  quonet_core::Bytes frame;
  std::size_t packet_len = 0;
  std::uint32_t enqueue_ms = 0;
  bool priority = false;
  // Already handed over once; given up if it goes unaccounted again.
  bool rehanded = false;
  // Index into the port list; 0 on a plain interface.
  std::size_t port = 0;
};
using VnodeTxQueue = std::deque<VnodeTxEntry>;

// Where a queued frame's counters and log lines go: the interface itself, or
// one virtual port of a multi-port modem.
struct VnodeTxPort {
  std::string_view name;
  InterfaceStats* stats = nullptr;
  std::uint8_t vport = 0;  // the port number on the modem
};

// One frame handed to the modem, waiting for a channel-time report to tell
// whether it went out.
struct VnodeAccountRecord {
  VnodeTxEntry entry;
  MonoTime release{};   // handover + post-transmit hold
  MonoTime deadline{};  // release + 1 s
  std::uint64_t handover_wall_ms = 0;
  std::uint64_t hold_ms = 0;
  // Hundredths of a percent; 0 is no limit.
  std::uint16_t limit_short = 0;
  std::uint16_t limit_long = 0;
  // The airtime figures of the last report before the handover.
  std::uint16_t baseline_short = 0;
  std::uint16_t baseline_long = 0;
  // The rise of the short-term airtime this frame should cause.
  std::uint16_t expected_delta = 0;
};
using VnodeAccountQueue = std::deque<VnodeAccountRecord>;

// The rise of the short-term airtime figure (hundredths of a percent over
// 15 s) that `airtime_ms` of transmission causes, rounded up, at most 65535.
std::uint16_t vnode_expected_delta(std::uint64_t airtime_ms);

// Appends a handover, evicting the oldest record (undecided, no_chtm) when
// eight are already waiting.
void vnode_record_handover(std::string_view iface, VnodeAccountQueue& accounting, VnodeAccountRecord record);

// Judges the waiting records against a channel-time report taken at `now`;
// returns a frame to hand over again, with its rehanded flag set.
std::optional<VnodeTxEntry> vnode_account_chtm(std::string_view iface, InterfaceStats& stats,
                                               VnodeAccountQueue& accounting, const ChannelTimeReport& report,
                                               MonoTime now, std::uint64_t now_wall_ms);

// When the modem held frames back (flow control) and the last hold it
// released; times on the task's 32-bit millisecond clock.
struct HoldTracker {
  struct Hold {
    std::uint32_t start_ms = 0;
    std::uint32_t end_ms = 0;
  };
  std::optional<std::uint32_t> blocked_since_ms;
  std::optional<Hold> last_hold;
  std::uint32_t threshold_ms = 0;

  // Whether frames are held back at `now_ms`; a blocking that ends after
  // lasting the threshold becomes the last hold.
  void note(bool blocked, std::uint32_t now_ms);
  // The modem counts as held once the current blocking lasted the threshold.
  bool held(std::uint32_t now_ms) const {
    return blocked_since_ms && now_ms - *blocked_since_ms >= threshold_ms;
  }
};

// A change of the duty-hold verdict of one interface: its flag for the
// driver and the DUTY_HOLD notice.
void vnode_duty_hold_notice(std::string_view iface, InterfaceStats& stats, bool held);

// Drops stale frames from the front of the queue and takes the first fresh
// one out.
std::optional<VnodeTxEntry> vnode_pop_fresh_tx(std::span<const VnodeTxPort> ports, VnodeTxQueue& queue,
                                               const HoldTracker& holds, std::uint32_t now_ms);

// True when the same frame for the same port is already queued; the caller
// drops the new one.
bool vnode_tx_dedup(std::span<const VnodeTxPort> ports, const VnodeTxQueue& queue, std::span<const std::uint8_t> frame,
                    std::size_t port = 0);

// Makes room for one more frame in a queue of 64: the oldest is dropped and
// counted against its own port.
void vnode_evict_oldest_if_full(std::string_view iface, std::span<const VnodeTxPort> ports, VnodeTxQueue& queue);

// Empties the queue when the I/O task stops, counting every frame as a drop.
void vnode_drain_tx_queue(std::string_view iface, std::span<const VnodeTxPort> ports, VnodeTxQueue& queue,
                          VNodeStopReason reason);

// Forgets a virtual port whose driver side closed: its queued frames are
// dropped and counted. Returns how many; 0 when it was already deregistered.
std::size_t vnode_deregister_vport(std::string_view iface, std::span<const VnodeTxPort> ports,
                                   std::vector<bool>& deregistered, VnodeTxQueue& queue, std::size_t port);

}  // namespace quonet_std::interfaces::vnode
