#pragma once
// The event loop's record of one live interface, and the interface task's
// end of the same two queues.
//
// An interface builder makes both halves with make_interface_pair: the
// InterfaceEntry goes to the event loop (which hands it to the transport's
// egress as an Interface), the InterfaceHandle stays with the interface's
// own task, which reads outbound frames, writes received frames inbound and
// updates the shared statistics. Dropping the handle's outbound receiver is
// how the task says it has gone: the entry then answers Closed.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_core/clock.h"
#include "quonet_core/ifac.h"
#include "quonet_core/transport/interface.h"
#include "quonet_std/iface/queue_status.h"
#include "quonet_std/iface/interface_stats.h"
#include "quonet_std/sync_ext.h"

namespace quonet_std::driver {

using quonet_core::Bytes;
using quonet_core::ByteView;
using quonet_core::Hash16;
using quonet_core::InterfaceId;
using quonet_core::transport::SendStatus;

// One element of an interface's outbound queue. `unicast` is set when the
// frame was meant for this interface alone, clear for one copy of a
// broadcast; `via_peer` names the peer an interface with several peers must
// send it to.
struct OutboundFrame {
  Bytes frame;
  bool unicast = false;
  std::optional<Hash16> via_peer;
};

// Frame buffers of up to this capacity go back to the queue they came
// through once spent, for the sender to fill again (BoundedQueue::recycle):
// a frame of the usual size costs no allocation on either thread then.
// Larger ones (a resource part on a fast link) are freed as usual.
inline constexpr std::size_t RECYCLED_FRAME_CAPACITY = 1024;
inline bool worth_recycling(const Bytes& frame) {
  return frame.capacity() > 0 && frame.capacity() <= RECYCLED_FRAME_CAPACITY;
}

// Frames the event loop takes from an interface's inbound queue at a time,
// and spent buffers it hands back at a time; the frames are still handled
// one per pass of its fair poll.
inline constexpr std::size_t INBOUND_BATCH = 16;

// The two values the transport keeps with an interface's bitrate; the
// driver passes them through without reading them.
struct RateSettings {
  std::optional<std::uint64_t> first;
  std::optional<std::uint64_t> second;
};

// Airtime a radio interface may still spend, shared between its transmit
// task and its entry.
struct AirtimeBudget {
  std::int64_t credit = 0;        // ms available at last_update
  std::uint64_t last_update = 0;  // node clock ms
  std::int64_t floor = 0;         // lowest the credit may go
  std::int64_t cap = 0;           // most credit that can be saved up
  std::uint32_t reference_length = 0;
  std::uint32_t bandwidth_hz = 0;
  std::uint16_t preamble_symbols = 0;
  std::uint8_t spreading_factor = 0;
  std::uint8_t coding_rate = 0;
};

using SharedAirtimeBudget = std::shared_ptr<TrackedMutex<AirtimeBudget>>;

// Airtime of a frame of `length` bytes under the budget's radio settings.
std::uint64_t budget_frame_airtime(const AirtimeBudget& budget, std::size_t length);
// Milliseconds of airtime still missing for a frame of `length` at `now`;
// 0 or less when it fits.
std::int64_t airtime_shortfall(const AirtimeBudget& budget, std::size_t length, std::uint64_t now_ms);

// Whole entries from interface builders and interface tasks to the event
// loop; nothing takes them out while the node starts.
inline constexpr std::size_t NEW_INTERFACE_CHANNEL_CAPACITY = 32;

// The small block an interface shares with the driver: the ready flag and
// the notifier of its waiters. The flag is set once, when the interface can
// first carry traffic, and never cleared.
struct InterfaceFlags {
  std::atomic<bool> ready{false};

  InterfaceFlags() = default;
  explicit InterfaceFlags(bool ready_now) : ready(ready_now) {}

  // Wakes the waiters only on the change from clear to set.
  void set_ready() {
    if (!ready.exchange(true, std::memory_order_acq_rel)) ready.notify_all();
  }
  void wait_ready() const { ready.wait(false, std::memory_order_acquire); }
};

// The values an interface builder fixes; the queues are made with them.
struct InterfaceSettings {
  InterfaceId id = 0;
  std::string name;
  std::size_t buffer_size = 64;     // outbound queue capacity
  std::size_t inbound_capacity = 64;
  std::optional<std::uint32_t> hw_mtu;
  std::optional<std::uint32_t> bitrate;
  std::optional<std::uint32_t> announce_cap_bitrate;
  bool local_client = false;
  std::optional<bool> ingress_control;
  std::uint8_t mode = 0;
  std::uint8_t kind = 0;
  RateSettings rate_settings;
  std::optional<quonet_core::IfacIdentity> ifac;
};

class InterfaceEntry final : public quonet_core::transport::Interface {
 public:
  RateSettings rate_settings;
  std::optional<quonet_core::IfacIdentity> ifac;
  std::string name_text;
  std::optional<std::uint32_t> hw_mtu;
  std::optional<std::uint32_t> bitrate;
  std::optional<std::uint32_t> announce_cap_bitrate;
  InterfaceId interface_id = 0;
  bool local_client = false;
  std::optional<bool> ingress_control;
  std::uint8_t mode_byte = 0;
  std::uint8_t kind_byte = 0;
  // Set for a connection a server accepted from whoever asked: the source
  // (an address) its lines are thinned by, since that peer can connect and
  // close as fast as it likes. Empty for the node's own interfaces, whose
  // lines are always written.
  std::string log_source;
  // The server that accepted the connection (its id and name), for every
  // connection a server accepted: the transport thins the connection's
  // peer lines in that server's counters, so closing and reconnecting
  // opens no fresh window. Absent for the node's own interfaces.
  std::optional<quonet_core::transport::AcceptingServer> accepted_by;
  // Whole received frames, polled by the event loop.
  std::unique_ptr<QueueReceiver<Bytes>> inbound;
  std::shared_ptr<BoundedQueue<OutboundFrame>> outbound;
  std::shared_ptr<InterfaceStats> stats;
  // Shared with the interface's task; absent for interfaces that are ready
  // from the start and never say so.
  std::shared_ptr<InterfaceFlags> flags;
  SharedAirtimeBudget airtime;
  // The node clock the airtime budget is counted on; needed only with one.
  std::shared_ptr<const quonet_core::Clock> clock;

  InterfaceEntry();
  ~InterfaceEntry() override;
  InterfaceEntry(InterfaceEntry&&) noexcept;
  InterfaceEntry& operator=(InterfaceEntry&&) noexcept;

  InterfaceId id() const override { return interface_id; }
  std::string_view name() const override { return name_text; }
  std::uint32_t mtu() const override { return 500; }
  std::uint8_t mode() const override { return mode_byte; }
  std::uint8_t kind() const override { return kind_byte; }
  bool is_online() const override;
  SendStatus send_full(ByteView frame, std::optional<Hash16> via_peer, bool unicast) override;
  // A large frame's bytes go into the queue as they are: a relayed resource
  // part is about 16 KB.
  SendStatus send_full_taking(Bytes& frame, std::optional<Hash16> via_peer, bool unicast) override;
  // Relayed announces may fill only the first sixteenth of the outbound
  // queue; past that they are shed and counted with the transmit drops, so
  // a frame addressed to the client never waits behind more of them, nor
  // finds the queue full of them.
  SendStatus send_relayed(ByteView frame) override;
  // The transport asks this of the interface a relayed broadcast came from;
  // nothing goes back out there.
  SendStatus send_except_peer(ByteView, const Hash16&, bool) override { return SendStatus::Queued; }
  std::uint64_t airtime_allowance(std::size_t frame_length, std::uint64_t now_ms) const override;
  std::uint64_t config_value_a() const override { return rate_settings.first.value_or(0); }
  std::uint64_t config_value_b() const override { return rate_settings.second.value_or(0); }

 private:
  // Charges the frame's airtime; false when the budget cannot take it now.
  bool spend_airtime(std::size_t frame_length);
  SendStatus queue_frame(OutboundFrame& element);
  // Queues a copy of `frame` in a buffer the interface's task handed back;
  // none when it has handed none back.
  std::optional<SendStatus> queue_copy_in_spent(ByteView frame, const std::optional<Hash16>& via_peer, bool unicast);

  // Spent frames taken from the outbound queue's bin several at a time:
  // the task's core writes the bin, and a look at it per frame would bring
  // it to this core and back each time.
  std::vector<OutboundFrame> spent_frames_;
};

// The interface task's end.
struct InterfaceHandle {
  InterfaceId id = 0;
  std::shared_ptr<BoundedQueue<Bytes>> inbound;
  std::unique_ptr<QueueReceiver<OutboundFrame>> outbound;
  std::shared_ptr<InterfaceStats> stats;
  SharedAirtimeBudget airtime;

  InterfaceHandle();
  ~InterfaceHandle();
  InterfaceHandle(InterfaceHandle&&) noexcept;
  InterfaceHandle& operator=(InterfaceHandle&&) noexcept;
};

struct InterfacePair {
  InterfaceEntry entry;
  InterfaceHandle handle;
};

// The event loop's live interfaces, in arrival order, and the index of the
// one whose inbound queue it serves next.
struct InterfaceEntries {
  std::vector<InterfaceEntry> list;
  std::size_t cursor = 0;
};

// Removes every entry with that id, keeping the others' order; the cursor
// stays within the shorter list. True when something was removed.
bool remove_interface_entries(InterfaceEntries& entries, InterfaceId id);
// The entry's name, or "unknown".
std::string interface_name_by_id(const InterfaceEntries& entries, InterfaceId id);
InterfaceEntry* find_interface_entry(InterfaceEntries& entries, InterfaceId id);

}  // namespace quonet_std::driver
