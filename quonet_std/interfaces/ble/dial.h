#pragma once
// Dialling: the scan window that collects candidates for 3000 ms and picks
// the best, the dial queue that starts one central connection at a time
// after a random delay, and the churn ledger that holds fallback dials to
// rotating-address peers whose links keep ending.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>

#include "quonet_core/bytes.h"
#include "quonet_std/interfaces/ble/address.h"
#include "quonet_std/interfaces/ble/advert.h"
#include "quonet_std/interfaces/ble/link_table.h"

namespace quonet_std::interfaces::ble {

inline constexpr std::uint64_t BLE_SCAN_WINDOW_MS = 3000;
inline constexpr std::size_t BLE_SCAN_SLOTS = 16;
inline constexpr std::uint64_t BLE_DIAL_DELAY_MIN_MS = 250;
inline constexpr std::uint64_t BLE_DIAL_DELAY_SPAN = 1751;  // up to 2000 ms
inline constexpr std::uint64_t BLE_CHURN_WINDOW_MS = 300000;
inline constexpr std::uint64_t BLE_CHURN_COOLDOWN_MS = 120000;
inline constexpr std::uint32_t BLE_CHURN_THRESHOLD = 3;

// No dial to an address before its time (session milliseconds).
using BleHoldOff = std::map<std::uint64_t, std::uint64_t>;

struct BleCandidate {
  std::uint64_t number = 0;
  std::uint32_t order = 0;
  BleAddress address{};
  BleAddressClass address_class = BleAddressClass::Unreported;
  BleDialDecision decision = BleDialDecision::InitiateLowerAddress;
  bool slot_count_present = false;
  std::uint8_t free_slots = 0;
  bool used = false;
};

// Lower ranks first.
using BleRank = std::tuple<std::uint8_t, std::uint8_t, std::uint8_t, std::uint64_t>;
BleRank ble_rank(const BleCandidate& c);

struct BleScanWindow {
  bool open = false;
  std::uint64_t deadline = 0;
  std::array<BleCandidate, BLE_SCAN_SLOTS> slots{};
  std::uint32_t sightings = 0;
  // The fallback clock of the session.
  std::uint64_t last_progress_ms = 0;
  bool fallback_announced = false;

  void touch(std::uint64_t now) {
    last_progress_ms = now;
    fallback_announced = false;
  }
};

struct BleDialEntry {
  bool scheduled = false;
  std::uint64_t due = 0;
  std::uint64_t delay = 0;
  BleAddress address{};
  BleDialDecision decision = BleDialDecision::InitiateLowerAddress;
};

struct BleDialQueue {
  explicit BleDialQueue(std::uint64_t seed) : state(seed | 1) {}
  std::deque<BleDialEntry> entries;
  std::uint64_t state;
  std::optional<BleAddress> in_progress;

  bool queued(const BleAddress& a) const;
  // The next xorshift delay, 250 to 2000 ms.
  std::uint64_t next_delay();
  // Schedules the head at now + its delay when it waits unscheduled.
  void schedule_head(std::uint64_t now);
  // When the loop must wake for the head; none while a dial runs.
  std::optional<std::uint64_t> deadline() const;
};

struct BleChurnSlot {
  bool used = false;
  quonet_core::Hash16 identity{};
  std::uint64_t window_start = 0;
  std::uint64_t last_loss = 0;
  std::uint32_t run = 0;
};

struct BleChurnLedger {
  std::array<BleChurnSlot, 8> slots{};
  bool armed = false;
  std::uint64_t hold_until = 0;
  bool hold_logged = false;
  std::uint64_t logged_until = 0;
};

// What a scan-window step hands the session to log; the names are those of
// the records.
struct BleWindowPick {
  std::size_t seen = 0;
  BleAddress chosen{};
  BleDialDecision decision = BleDialDecision::InitiateLowerAddress;
  std::size_t depth = 0;
  std::uint64_t wait_ms = 0;
};

bool ble_window_offer(BleScanWindow& window, const BleAddress& address, BleAddressClass address_class,
                      BleDialDecision decision, bool slot_count_present, std::uint8_t free_slots, std::uint64_t now);

// Closes a due window and may enqueue its pick; the pick is returned when it
// was queued (the caller logs BLE_SCAN_WINDOW and BLE_DIAL_QUEUE). The dial
// service runs separately.
std::optional<BleWindowPick> ble_close_scan_window(BleScanWindow& window, const BleLinkTable& table,
                                                   BleDialQueue& queue, const BleHoldOff& hold_off,
                                                   std::uint64_t now);

struct BleDialStart {
  std::optional<BleAddress> dial;       // start a central connection to it
  std::vector<BleAddress> dropped;      // queued dials no longer eligible
};

BleDialStart ble_dial_service(BleDialQueue& queue, const BleLinkTable& table, const BleHoldOff& hold_off,
                              std::uint64_t now);

// (run, hold armed by this call).
std::pair<std::uint32_t, bool> ble_churn_record(BleChurnLedger& ledger, const quonet_core::Hash16& identity,
                                                std::uint64_t now);

}  // namespace quonet_std::interfaces::ble
