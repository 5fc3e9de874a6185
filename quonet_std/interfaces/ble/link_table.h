#pragma once
// The Bluetooth LE links of one interface: admission under the role and size
// limits, the choice between two links to one peer, fragment intake through
// each link's reassembler, transmit planning, keep-alives and expiry. Owned
// by the interface task; no I/O and no locks here.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_core/framing/ble.h"
#include "quonet_std/interfaces/ble/address.h"
#include "quonet_std/interfaces/ble/settings.h"

namespace quonet_std::interfaces::ble {

inline constexpr std::uint64_t BLE_KEEPALIVE_MS = 15000;
inline constexpr std::uint64_t BLE_LINK_EXPIRY_MS = 45000;
inline constexpr std::uint64_t BLE_PENDING_EXPIRY_MS = 30000;
// An old link this silent gives way to a new one to the same peer.
inline constexpr std::uint64_t BLE_ABANDONED_MS = 30000;
inline constexpr std::uint64_t BLE_MIN_ATT_MTU = 23;

// "central" for an outgoing link, "peripheral" for an incoming one.
std::string_view ble_role_word(bool incoming);

// clamp(MTU - 3, 20, 512); an MTU of 65536 or more counts as 512.
std::uint16_t ble_usable_mtu(std::uint64_t mtu);

struct BleLink {
  // Last received fragment of 5 bytes or more.
  std::optional<std::uint64_t> last_data_ms;
  // One fragment that arrived before the start of its packet.
  std::optional<quonet_core::Bytes> stash;
  quonet_core::Hash16 identity{};
  std::uint64_t mtu = BLE_MIN_ATT_MTU;
  quonet_core::framing::BleReassembler reassembler;
  std::uint64_t last_activity_ms = 0;
  std::uint64_t keepalive_ms = 0;
  std::uint32_t stash_drops = 0;
  BleAddress address{};
  bool incoming = false;
};

struct BlePendingCentral {
  std::uint64_t first_seen_ms = 0;
  BleAddress address{};
};

struct BleAbandonReport {
  quonet_core::Hash16 identity{};
  std::uint32_t lost = 0;
  std::uint32_t total = 0;
};

enum class BleDupRule : std::uint8_t { Abandoned = 0, PeloraMtu = 1, PeloraIdentity = 2, SameRole = 3, WaitingMtu = 4 };
std::string_view ble_dup_rule_name(BleDupRule rule);

// What the duplicate rule compared.
struct BleDupDetails {
  std::uint16_t old_mtu = 0;
  std::uint16_t new_mtu = 0;
  std::uint64_t old_silence_ms = 0;
  std::optional<std::uint64_t> old_data_silence_ms;
  BleDupRule rule = BleDupRule::Abandoned;
};

struct BleReplacedLink {
  quonet_core::Hash16 identity{};
  BleAddress address{};
  bool incoming = false;
  BleDupDetails details;
};

enum class BleAdmissionKind : std::uint8_t { Admitted, SelfLink, Duplicate, Refused };

struct BleAdmission {
  BleAdmissionKind kind = BleAdmissionKind::Admitted;
  // Admitted or Refused: the link to the same peer removed on the way.
  std::optional<BleReplacedLink> replaced;
  // Duplicate: the kept link against the new one.
  BleDupDetails duplicate;
};

enum class BleIntakeKind : std::uint8_t { NoLink, TooShort, Incomplete, Packet, Rejected };

struct BleIntake {
  BleIntakeKind kind = BleIntakeKind::NoLink;
  quonet_core::Bytes packet;  // Packet only
};

// One write of a central to the write characteristic.
struct BlePeripheralWrite {
  enum class Kind : std::uint8_t { Intake, NotListed, Handshake };
  Kind kind = Kind::Intake;
  BleIntake intake;        // Intake
  BleAdmission admission;  // Handshake
  quonet_core::Hash16 identity{};  // NotListed, Handshake
};

enum class BleRouteKind : std::uint8_t { Flood, Incoming, Outgoing, Miss };

struct BleTxWrite {
  BleAddress address{};
  quonet_core::framing::BleFragmentList fragments;
};

struct BleTxPlan {
  // Sent once as notifications: they reach every subscribed central.
  quonet_core::framing::BleFragmentList notify;
  std::vector<BleTxWrite> writes;  // outgoing links, in table order
  BleRouteKind route = BleRouteKind::Flood;
  std::optional<quonet_core::Hash16> target;
  // The packet could not be cut (it cannot happen at link MTUs for frames a
  // link carries); nothing is planned then.
  bool cut_failed = false;
};

struct BleKeepalive {
  std::vector<BleAddress> outgoing;
  bool notify = false;
};

struct BleExpiredLink {
  quonet_core::Hash16 identity{};
  BleAddress address{};
  bool incoming = false;
};

struct BleExpiry {
  std::vector<BleExpiredLink> links;
  std::vector<BleAddress> pending;
};

struct BleLinkTable {
  BleLinkTable(std::uint32_t max_links, std::vector<BlePeerEntry> accept_list, const quonet_core::Hash16& own_identity);

  std::vector<BleLink> links;
  std::vector<BlePendingCentral> pending;
  std::vector<BleAbandonReport> abandon_reports;
  std::vector<BlePeerEntry> accept_list;
  quonet_core::Hash16 own_identity{};
  std::size_t link_limit = 1;
  std::size_t incoming_limit = 1;
  static constexpr std::size_t outgoing_limit = 1;
  // What all partial packets and held-back fragments of the links hold.
  quonet_core::framing::BleRxBudget rx_budget;

  BleLink* find(const BleAddress& address, bool incoming);
  const BleLink* find(const BleAddress& address, bool incoming) const;
  // A link of either role with this address.
  bool has_address(const BleAddress& address) const;
  bool is_pending(const BleAddress& address) const;
  std::size_t count(bool incoming) const;
  bool has_outgoing() const { return count(false) != 0; }
};

// One received fragment on the link of `address` in the given role.
BleIntake ble_link_intake(BleLinkTable& table, const BleAddress& address, bool incoming,
                          quonet_core::ByteView fragment, std::uint64_t now);
// The same on a link of the table.
BleIntake ble_link_intake(BleLinkTable& table, BleLink& link, quonet_core::ByteView fragment, std::uint64_t now);
// A write of the incoming link's central: the MTU it came with, then the fragment.
BleIntake ble_peripheral_intake(BleLinkTable& table, BleLink& link, std::uint64_t mtu, quonet_core::ByteView data,
                                std::uint64_t now);

// A whole packet in one fragment (a Lone or a Start of total 1) on a link
// that holds no partial packet and no held-back fragment: `packet` takes its
// payload, and the link ends as ble_link_intake would leave it, without the
// reassembler's bookkeeping that such a fragment never needs. False, with
// nothing changed, for every other fragment or link, which go through
// ble_link_intake.
bool ble_take_whole_packet(BleLink& link, quonet_core::ByteView fragment, std::uint64_t now,
                           std::optional<quonet_core::Bytes>& packet);

// The header of a packet in one fragment: type Lone or Start, sequence 0,
// total 1. (A Lone of a larger total is valid too, but rare enough to leave
// to the full intake.) Inline, since every fragment of a packet cut small
// is asked first.
inline bool ble_whole_packet_header(quonet_core::ByteView fragment) {
  return fragment.size() >= quonet_core::framing::BLE_FRAGMENT_HEADER_SIZE && fragment[0] <= 1 && fragment[4] == 1 &&
         (fragment[1] | fragment[2] | fragment[3]) == 0;
}

// False only when taking `fragment` on `link` cannot complete a packet, so
// that its intake has nothing to deliver; true may still end incomplete.
bool ble_intake_may_complete(const BleLink& link, quonet_core::ByteView fragment);

BlePeripheralWrite ble_peripheral_write(BleLinkTable& table, const BleAddress& address, std::uint64_t mtu,
                                        quonet_core::ByteView data, std::uint64_t now);

BleAdmission ble_admit_link(BleLinkTable& table, const quonet_core::Hash16& identity, const BleAddress& address,
                            bool incoming, std::uint64_t mtu, std::uint64_t now);

// (keep the old link, rule).
std::pair<bool, BleDupRule> ble_dup_rule(std::uint64_t old_silence_ms, bool old_incoming, bool new_incoming,
                                         std::uint16_t old_usable_mtu, std::uint16_t new_usable_mtu,
                                         const quonet_core::Hash16& own, const quonet_core::Hash16& peer);

// Plans one packet into `plan`, reusing its buffers.
void ble_tx_plan(const BleLinkTable& table, quonet_core::ByteView packet,
                 const std::optional<quonet_core::Hash16>& target, BleTxPlan& plan);

BleKeepalive ble_keepalive_due(BleLinkTable& table, std::uint64_t now);

// Remove the link of `address` in that role (an incoming removal also
// forgets a pending central of that address) and return it.
std::optional<BleExpiredLink> ble_remove_incoming_link(BleLinkTable& table, const BleAddress& address);
std::optional<BleExpiredLink> ble_remove_outgoing_link(BleLinkTable& table, const BleAddress& address);

std::uint8_t ble_free_slots(const BleLinkTable& table);

BleExpiry ble_expire(BleLinkTable& table, std::uint64_t now);

std::vector<BleAbandonReport> ble_take_abandon_reports(BleLinkTable& table);

}  // namespace quonet_std::interfaces::ble
