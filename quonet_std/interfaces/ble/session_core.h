#pragma once
// The state and decisions of one session of a Bluetooth LE interface, apart
// from BlueZ and the driver: every call outside goes through BleEffects,
// every time comes from an injected session clock, and the dial delays from
// an injected seed, so whole sessions run on fakes in tests.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_std/iface/interface_stats.h"
#include "quonet_std/interfaces/ble/address.h"
#include "quonet_std/interfaces/ble/advert.h"
#include "quonet_std/interfaces/ble/dial.h"
#include "quonet_std/interfaces/ble/events.h"
#include "quonet_std/interfaces/ble/link_table.h"
#include "quonet_std/interfaces/ble/settings.h"
#include "quonet_std/thinned_log.h"

namespace quonet_std::interfaces::ble {

inline constexpr std::string_view BLE_LOG_TARGET = "quonet_std::interfaces::ble";
inline constexpr std::uint64_t BLE_FALLBACK_QUIET_MS = 30000;
// Advertisers whose last decision is remembered; rotating or spoofed
// addresses would grow the map without end.
inline constexpr std::size_t BLE_SCAN_DECISIONS_CAP = 256;
// No dial to a device for this long after a refusal by the link limits or
// the end of a central connection, and after any other refusal.
inline constexpr std::uint64_t BLE_LIMIT_HOLD_OFF_MS = 5000;
inline constexpr std::uint64_t BLE_REFUSED_HOLD_OFF_MS = 120000;
// A fragment is a 5-byte header and at most MTU - 8 payload bytes: below
// this MTU a link carries nothing, not even the identity handshake.
inline constexpr std::uint64_t BLE_MIN_LINK_MTU = 9;
// A device refused for such an MTU is not dialed again for this long,
// unless its advertisement changes first: dialing it sooner only finds the
// same MTU.
inline constexpr std::uint64_t BLE_NARROW_MTU_HOLD_OFF_MS = 600000;
// Successive notification bursts keep at least this gap.
inline constexpr std::uint64_t BLE_NOTIFY_GAP_MS = 100;

// Everything a session does outside itself. Each call completes before the
// session goes on.
class BleEffects {
 public:
  virtual ~BleEffects() = default;
  // Starts the central connection task (Device1.Connect, then ReadValue of
  // the peer's identity characteristic).
  virtual asio::awaitable<void> spawn_central(const BleAddress& address) = 0;
  // Device1.Disconnect; a failure is not reported.
  virtual asio::awaitable<void> disconnect_peer(const BleAddress& address) = 0;
  // The device's AddressType read through Device1; Unreported when unknown.
  virtual asio::awaitable<BleAddressClass> read_address_class(const BleAddress& address) = 0;
  // LEAdvertisingManager1.RegisterAdvertisement with this free-slot count.
  virtual asio::awaitable<std::expected<void, std::string>> register_advertisement(std::uint8_t free_slots) = 0;
  // LEAdvertisingManager1.UnregisterAdvertisement.
  virtual asio::awaitable<void> withdraw_advertisement() = 0;
  // One notification value to the subscribed centrals (PropertiesChanged of
  // Value); false when no subscription took it.
  virtual asio::awaitable<bool> notify(quonet_core::ByteView value) = 0;
  // A whole received packet to the node; waits while the inbound queue is full.
  virtual asio::awaitable<void> deliver_inbound(quonet_core::Bytes packet) = 0;
  // The same without waiting: true once the packet is taken, false with
  // `packet` left as it was when the inbound queue has no room now, for
  // deliver_inbound to wait with. Effects without a way to tell take none.
  virtual bool try_deliver_inbound(quonet_core::Bytes& packet) {
    (void)packet;
    return false;
  }
  // A peer up or lost notice to the driver; waits for room.
  virtual asio::awaitable<void> peer_notice(bool up, const quonet_core::Hash16& peer) = 0;
  virtual asio::awaitable<void> sleep(std::uint64_t ms) = 0;
};

struct BleSessionSetup {
  std::string name;
  BleSettings settings;
  quonet_core::Hash16 identity{};
  BleAddress adapter_address{};
  // Seeds the dial delays; the shell passes random bytes.
  std::uint64_t seed = 1;
  // Byte and drop counters shared with the driver.
  std::shared_ptr<InterfaceStats> stats = std::make_shared<InterfaceStats>();
};

// Remembers the last scan decision of each advertiser, forgetting the least
// recently reported past the cap.
class BleScanDecisions {
 public:
  // Stores `result`; true when it differs from what was stored (or nothing was).
  bool update(const BleAddress& address, const BleScanResult& result);
  std::size_t size() const { return index_.size(); }

 private:
  std::list<std::pair<std::uint64_t, BleScanResult>> order_;  // most recent first
  std::unordered_map<std::uint64_t, std::list<std::pair<std::uint64_t, BleScanResult>>::iterator> index_;
};

// What a device advertises, as far as it concerns dialing it.
struct BleAdvertContent {
  bool service_listed = false;
  std::optional<quonet_core::Bytes> manufacturer_data;

  friend bool operator==(const BleAdvertContent&, const BleAdvertContent&) = default;
};

class BleSessionCore {
 public:
  BleSessionCore(BleSessionSetup setup, BleEffects& effects, std::function<std::uint64_t()> session_ms);

  asio::awaitable<void> on_event(BleEvent event);
  // The data path without a coroutine, for the fragments that make up most
  // events: a PeripheralData or CentralData of an admitted link is taken
  // here, and true returned, unless the packet it completes finds the
  // inbound queue full. False: hand this same event to on_event before any
  // other. Every other event comes back untouched then; a fragment already
  // taken has its packet held, and on_event waits for room to deliver it
  // (meanwhile on_data_event declines every event).
  //
  //   if (!core.on_data_event(e)) co_await core.on_event(std::move(e));
  bool on_data_event(BleEvent& event);
  // One packet from the driver, flooded or routed to a peer identity.
  asio::awaitable<void> on_outbound(quonet_core::Bytes packet, std::optional<quonet_core::Hash16> target);
  // The transmit path without a coroutine, for a packet that needs no
  // notification (the command channels of dialled links never wait): it is
  // sent, dropped or refused here with the same records and counters as
  // on_outbound, and true returned. False, with nothing done, when it has
  // notifications to send, which may have to keep the gap between bursts:
  //
  //   if (!core.try_outbound(packet, target)) co_await core.on_outbound(std::move(packet), target);
  bool try_outbound(quonet_core::ByteView packet, const std::optional<quonet_core::Hash16>& target);
  asio::awaitable<void> on_tick();
  asio::awaitable<void> on_dial_deadline();
  // The session time at which on_dial_deadline is due; none without one.
  std::optional<std::uint64_t> next_dial_deadline() const { return dial.deadline(); }

  // ---- emitters of the link and peer records ----
  void emit_link_up(const quonet_core::Hash16& peer, const BleAddress& address, bool incoming, std::uint64_t mtu);
  void emit_link_down(const quonet_core::Hash16& peer, bool incoming, std::string_view reason);
  void emit_link_replaced(const quonet_core::Hash16& peer, const BleAddress& address, bool incoming,
                          const BleReplacedLink& replaced);
  void log_admission(const BleAdmission& admission, bool incoming, const quonet_core::Hash16& peer,
                     const BleAddress& address);
  void log_not_listed(bool incoming, const quonet_core::Hash16& peer, const BleAddress& address);
  void emit_rx_abandon();
  asio::awaitable<void> emit_peer_up(const quonet_core::Hash16& peer);
  asio::awaitable<void> emit_peer_lost(const quonet_core::Hash16& peer);

  // ---- churn ledger with its records ----
  void churn_loss(const quonet_core::Hash16& peer, const BleAddress& address, BleAddressClass address_class,
                  std::string_view reason, std::uint64_t now);
  bool churn_held(const BleAddress& address, BleAddressClass address_class, BleDialDecision decision,
                  std::uint64_t now);

  const std::string& name() const { return setup_.name; }
  const BleSettings& settings() const { return setup_.settings; }

  // The session state, open to the handlers and to tests.
  BleLinkTable links;
  BleScanWindow window;
  BleDialQueue dial;
  BleChurnLedger churn;
  BleHoldOff hold_off;
  BleScanDecisions scan_decisions;
  std::map<std::uint64_t, BleAddressClass> peer_address_class;
  // Devices held off for a link MTU too small, with the advertisement they
  // showed since (none until one is seen): a different one lifts the hold.
  std::map<std::uint64_t, std::optional<BleAdvertContent>> narrow_mtu;
  // The command channel of each admitted central connection, by address.
  std::map<std::uint64_t, BleCommandSender> central_senders;
  std::vector<std::shared_ptr<NotifySubscription>> notify_sessions;
  std::optional<std::uint64_t> last_notify_ms;
  // The free-slot count the registered advertisement carries; none while
  // none is registered.
  std::optional<std::uint8_t> adv_slot;

  // Registers, replaces or withdraws the advertisement to match the free
  // incoming capacity.
  asio::awaitable<void> advertising_gate();

 private:
  asio::awaitable<void> on_peripheral_data(PeripheralData data, std::uint64_t now);
  asio::awaitable<void> on_peripheral_closed(const BleAddress& address, std::uint64_t now);
  asio::awaitable<void> on_central_ready(CentralReady ready, std::uint64_t now);
  asio::awaitable<void> on_central_closed(const BleAddress& address, std::uint64_t now);
  asio::awaitable<void> admitted(const BleAdmission& admission, const quonet_core::Hash16& peer,
                                 const BleAddress& address, bool incoming, std::uint64_t mtu, std::uint64_t now,
                                 BleCommandSender* commands);
  asio::awaitable<void> housekeeping(std::uint64_t now);
  // Whether advertising_gate would change anything: the free incoming
  // capacity differs from what the registered advertisement carries.
  bool gate_due() const;
  // The data events of admitted links, and notifications of a link already
  // gone, taken without waiting: true for those, with the packet a fragment
  // completes put in `packet` for delivery.
  bool take_data(BleEvent& event, std::optional<quonet_core::Bytes>& packet);
  // The end of take_data for a packet ble_take_whole_packet took.
  bool took_whole_packet();
  void log_bad_fragment(const BleAddress& address);
  // Refuses a link set up with an MTU below BLE_MIN_LINK_MTU: the warning,
  // the long hold-off.
  void refuse_narrow_mtu(const BleAddress& address, std::uint64_t mtu, std::uint64_t now);
  // Lifts that hold-off once the device advertises something new.
  void note_narrow_mtu_advert(const AdvertSeen& advert);
  // One line a second per kind of record an advertiser or a central can
  // cause at will; session time, so that tests drive it.
  std::optional<std::uint64_t> thinned(ThinnedLog& thin, std::uint64_t now);
  // Adds the bytes received since the last count to rx_bytes.
  void count_rx();
  void count_tx_drop(std::size_t len);
  // Plans `packet` into plan_ and logs its route; false when nothing is
  // left to send (the packet could not be cut, or the route missed).
  bool plan_outbound(quonet_core::ByteView packet, const std::optional<quonet_core::Hash16>& target);
  // Whether plan_ has notifications for a live subscription.
  bool notify_planned();
  // try_outbound for the common link table of one outgoing link, planned
  // and sent in one step with the general path's counters and drop record;
  // false, with nothing sent or counted, for anything else. plan_ keeps
  // only the buffers of its one write then, for the next cut.
  bool try_lone_write(quonet_core::ByteView packet, const std::optional<quonet_core::Hash16>& target);
  // Hands plan_'s writes to the command channels; true when one took them.
  bool send_planned_writes(std::size_t len);
  // A link's command channel had no room for its `depth` writes: counted and
  // logged apart from the send, which it would otherwise slow down.
  [[gnu::noinline, gnu::cold]] void fanout_drop(const BleAddress& address, std::size_t len, std::size_t depth);

  asio::awaitable<void> on_advert(AdvertSeen advert, std::uint64_t now);
  // Closes a due scan window, logs its pick, then runs the dial service.
  asio::awaitable<void> close_window_and_dial(std::uint64_t now);
  asio::awaitable<void> dial_service(std::uint64_t now);
  bool dial_gate_open(const AdvertSeen& advert, const BleScanResult& result, std::uint64_t now);

  BleSessionSetup setup_;
  BleEffects& effects_;
  std::function<std::uint64_t()> session_ms_;
  BleTxPlan plan_;
  // The packet of a fragment on_data_event took, waiting for room in the
  // inbound queue; on_event delivers it.
  std::optional<quonet_core::Bytes> held_inbound_;
  // Bytes of fragments taken but not yet in rx_bytes.
  std::uint64_t rx_uncounted_ = 0;
  ThinnedLog decision_log_;
  ThinnedLog not_allowed_log_;
  ThinnedLog narrow_mtu_log_;
};

}  // namespace quonet_std::interfaces::ble
