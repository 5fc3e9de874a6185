#pragma once
// The transmit side of a VNode I/O task as a plain object: the bounded
// queue, the host jitter, the modem's flow control, the post-transmit hold,
// the gate and duty-hold watch, the heartbeat and the airtime accounting.
// It reads no clock and does no I/O: the task feeds it the time and what
// arrived, writes what it hands out, and sleeps until next_deadline(). Every
// deadline it sets lies after the `now` it was given, so a task that waits
// for it never spins.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "quonet_std/iface/interface_stats.h"
#include "quonet_std/interfaces/vnode/command.h"
#include "quonet_std/interfaces/vnode/jitter.h"
#include "quonet_std/interfaces/vnode/tx_accounting.h"
#include "quonet_std/thinned_log.h"

namespace quonet_std::interfaces::vnode {

inline constexpr std::chrono::seconds VNODE_HEARTBEAT_INTERVAL{300};
inline constexpr std::chrono::seconds VNODE_GATE_FIRST{2};
inline constexpr std::chrono::seconds VNODE_GATE_REPEAT{10};
inline constexpr std::chrono::milliseconds VNODE_READY_TIMEOUT_MAX{2000};

struct VNodeTxSettings {
  std::string name;
  std::uint32_t bandwidth = 0;
  std::uint8_t spreading_factor = 0;
  std::uint8_t coding_rate = 0;
  bool flow_control = false;
  JitterArm arm = JitterArm::HostAndModem;
  FrameLattice lattice;
  // Hundredths of a percent; 0 is no limit.
  std::uint16_t limit_short = 0;
  std::uint16_t limit_long = 0;
};

// How long the modem gets to answer a ready query: the time of a full
// frame at the raw bit rate, at most 2 s (2 s when that rate is unknown).
std::chrono::milliseconds vnode_ready_timeout_base(std::uint32_t bandwidth, std::uint8_t spreading_factor,
                                                   std::uint8_t coding_rate);

// Transmit blocked this long counts as a duty-cycle hold: the airtime of a
// full frame plus 2 s.
std::uint32_t vnode_hold_threshold_ms(std::uint32_t bandwidth, std::uint8_t spreading_factor, std::uint8_t coding_rate);

class VNodeTxMachine {
 public:
  using Random = std::function<std::uint32_t()>;

  VNodeTxMachine(VNodeTxSettings settings, JitterState jitter, InterfaceStats& stats, MonoTime start, Random random);

  // A packet from the driver; `priority` ones go ahead of the others.
  void enqueue(std::span<const std::uint8_t> packet, bool priority, MonoTime now);

  // The modem's answers and reports that steer transmission.
  void on_ready_answer(std::span<const std::uint8_t> payload);
  // True when it answered a pending heartbeat.
  bool on_detect_answer(std::span<const std::uint8_t> payload);
  void on_channel_time(const ChannelTimeReport& report, MonoTime now, std::uint64_t now_wall_ms);
  void on_phy(const PhyReport& report);
  void on_csma_state(const CsmaStateReport& report);

  // Fires every timer that is due at `now`; the writes it asks for.
  struct Due {
    bool ready_query = false;
    bool heartbeat = false;
  };
  Due fire_due(MonoTime now);
  // The earliest armed timer.
  std::optional<MonoTime> next_deadline() const;

  // The end of every pass: rehand, gate and duty-hold watch, then the frame
  // to write now, if any.
  std::optional<VnodeTxEntry> next_to_send(MonoTime now);
  // A frame whose write failed goes back to the front.
  void requeue_front(VnodeTxEntry entry) { queue_.push_front(std::move(entry)); }
  // After a frame was written: counters, hold, accounting. True when a
  // ready query must follow (flow control).
  bool transmitted(VnodeTxEntry entry, MonoTime now, std::uint64_t now_wall_ms);

  // Drops and counts what is still queued.
  void drain(VNodeStopReason reason);

  const VnodeTxQueue& queue() const { return queue_; }
  bool duty_held() const { return duty_held_; }
  bool modem_ready() const { return modem_ready_; }
  bool clear_to_send() const { return clear_to_send_; }
  bool heartbeat_pending() const { return heartbeat_pending_; }
  std::chrono::milliseconds ready_timeout() const { return ready_timeout_; }
  const JitterState& jitter() const { return jitter_; }

 private:
  std::uint32_t ms(MonoTime now) const;
  void draw_jitter(std::size_t packet_len, MonoTime now);
  void watch_gate(MonoTime now);
  void arm_ready_query(MonoTime now);
  std::uint64_t slot_ms() const;

  VNodeTxSettings settings_;
  JitterState jitter_;
  InterfaceStats& stats_;
  MonoTime start_;
  Random random_;
  VnodeTxPort port_;

  VnodeTxQueue queue_;
  VnodeAccountQueue accounting_;
  std::optional<VnodeTxEntry> rehand_;
  bool modem_ready_ = true;
  bool clear_to_send_ = false;
  bool heartbeat_pending_ = false;
  bool gate_warned_ = false;
  bool duty_held_ = false;
  bool report_seen_ = false;

  std::optional<MonoTime> hold_at_;
  std::optional<MonoTime> ready_at_;
  std::optional<MonoTime> gate_at_;
  MonoTime heartbeat_at_;
  std::uint64_t recorded_jitter_ms_ = 0;

  std::chrono::milliseconds ready_base_;
  std::chrono::milliseconds ready_timeout_;

  std::optional<std::uint16_t> phy_slot_ms_;
  std::optional<std::uint16_t> phy_difs_ms_;
  std::optional<std::uint8_t> cw_max_;
  // The last reports told as clamped, each kind at most a line a second.
  std::optional<std::pair<std::uint16_t, std::uint16_t>> warned_phy_;
  std::optional<std::uint8_t> warned_cw_max_;
  ThinnedLog phy_clamp_log_;
  ThinnedLog cw_clamp_log_;

  std::uint16_t baseline_short_ = 0;
  std::uint16_t baseline_long_ = 0;
  HoldTracker holds_;
};

}  // namespace quonet_std::interfaces::vnode
