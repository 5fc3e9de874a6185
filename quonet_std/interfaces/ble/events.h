#pragma once
// The internal messages of one Bluetooth LE interface: the event channel
// every BlueZ-side task feeds the interface task through, the per-connection
// command channel, and the one-shot admission verdict.
//
// This header brings in Asio through the bounded queue; the record and table
// headers of this folder stay free of it.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "quonet_core/bytes.h"
#include "quonet_core/framing/ble.h"
#include "quonet_std/iface/bounded_queue.h"
#include "quonet_std/iface/spsc_queue.h"
#include "quonet_std/interfaces/ble/address.h"

namespace quonet_std::interfaces::ble {

inline constexpr std::size_t BLE_EVENT_CAPACITY = 64;
inline constexpr std::size_t BLE_COMMAND_CAPACITY = 32;

// One central's subscription to the notify characteristic. The session core
// sees only this face, so it runs on fakes as well as on D-Bus.
class NotifySubscription {
 public:
  virtual ~NotifySubscription() = default;
  virtual bool is_stopped() const = 0;
  // Sends one notification value; false when the subscription cannot take it.
  virtual bool emit(quonet_core::ByteView value) = 0;
};

// An ordered list of writes for the peer's write characteristic.
using BleCommandBatch = quonet_core::framing::BleFragmentList;

namespace detail {

// Ends a queue's stream when the last handle holding it goes, after what is
// already buffered.
template <typename Queue>
std::shared_ptr<Queue> ble_ending_on_release(std::shared_ptr<Queue> queue) {
  struct Owner {
    std::shared_ptr<Queue> queue;
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    explicit Owner(std::shared_ptr<Queue> q) : queue(std::move(q)) {}
    ~Owner() { queue->finish(); }
  };
  auto* raw = queue.get();
  auto owner = std::make_shared<Owner>(std::move(queue));
  return std::shared_ptr<Queue>(std::move(owner), raw);
}

}  // namespace detail

// The command channel has one sender (the interface task) and one receiver
// (the connection's task), and carries a batch for every packet sent on the
// link: a ring without a lock, whose batch buffers go round between the two.
using BleCommandQueue = driver::SpscQueue<BleCommandBatch>;
using BleCommandReceiver = driver::SpscReceiver<BleCommandBatch>;

// The sending end of a central connection's command channel. Only the
// interface task holds it; dropping it ends the channel.
class BleCommandSender {
 public:
  BleCommandSender() = default;
  explicit BleCommandSender(std::shared_ptr<BleCommandQueue> queue) : queue_(std::move(queue)) {}
  BleCommandSender(BleCommandSender&&) noexcept = default;
  BleCommandSender& operator=(BleCommandSender&&) noexcept = default;
  BleCommandSender(const BleCommandSender&) = delete;
  BleCommandSender& operator=(const BleCommandSender&) = delete;

  explicit operator bool() const { return queue_ != nullptr; }
  // Never waits: a slow peer loses the batch rather than stall the others.
  // Sent leaves `batch` empty, with the buffers of a batch the receiver has
  // finished with when there is one: cutting the next packet into it
  // allocates nothing.
  driver::TrySend try_send(BleCommandBatch&& batch) {
    if (!queue_) return driver::TrySend::Closed;
    const driver::TrySend sent = queue_->try_send(std::move(batch));
    if (sent == driver::TrySend::Sent) batch.clear();
    return sent;
  }

 private:
  std::shared_ptr<BleCommandQueue> queue_;
};

std::pair<BleCommandSender, BleCommandReceiver> make_ble_command_channel(
    asio::any_io_executor executor);

// The answer to a CentralReady: sent once; dropped unsent, it reads as a
// refusal.
class BleVerdictSender {
 public:
  BleVerdictSender() = default;
  explicit BleVerdictSender(std::shared_ptr<driver::BoundedQueue<bool>> queue) : queue_(std::move(queue)) {}
  BleVerdictSender(BleVerdictSender&&) noexcept = default;
  BleVerdictSender& operator=(BleVerdictSender&&) noexcept = default;
  BleVerdictSender(const BleVerdictSender&) = delete;
  BleVerdictSender& operator=(const BleVerdictSender&) = delete;

  // False when the connection task no longer waits for it.
  bool send(bool admitted) {
    auto queue = std::move(queue_);
    return queue && queue->try_send(std::move(admitted)) == driver::TrySend::Sent;
  }

 private:
  std::shared_ptr<driver::BoundedQueue<bool>> queue_;
};

class BleVerdictReceiver {
 public:
  explicit BleVerdictReceiver(driver::QueueReceiver<bool> receiver) : receiver_(std::move(receiver)) {}
  // True only for an explicit admission.
  asio::awaitable<bool> wait() {
    const std::optional<bool> verdict = co_await receiver_.receive();
    co_return verdict.value_or(false);
  }

 private:
  driver::QueueReceiver<bool> receiver_;
};

std::pair<BleVerdictSender, BleVerdictReceiver> make_ble_verdict(asio::any_io_executor executor);

// A write of a remote central to our write characteristic (never empty).
struct PeripheralData {
  BleAddress address{};
  std::uint64_t mtu = 0;
  quonet_core::Bytes data;
};

// A central's write socket ended.
struct PeripheralClosed {
  BleAddress address{};
};

struct NotifySubscribed {
  std::shared_ptr<NotifySubscription> subscription;
};

// One device the discovery reported.
struct AdvertSeen {
  bool service_listed = false;
  BleAddress address{};
  BleAddressClass address_class = BleAddressClass::Unreported;
  bool rssi_present = false;
  std::int16_t rssi = 0;
  // What the device carries under company 0xFFFF.
  std::optional<quonet_core::Bytes> manufacturer_data;
};

// A dialled peer presented its identity and waits for the verdict.
struct CentralReady {
  BleAddress address{};
  quonet_core::Hash16 identity{};
  std::uint64_t mtu = 0;
  BleCommandSender commands;
  BleVerdictSender verdict;
};

// One notification value of a dialled peer (possibly empty).
struct CentralData {
  BleAddress address{};
  quonet_core::Bytes data;
};

// A central connection ended; its task's last message.
struct CentralClosed {
  BleAddress address{};
};

using BleEvent = std::variant<PeripheralData, PeripheralClosed, NotifySubscribed, AdvertSeen, CentralReady,
                              CentralData, CentralClosed>;

// A producer's handle on the event channel; copies share it, and the last
// copy to go ends the stream after what is queued.
class BleEventSender {
 public:
  BleEventSender() = default;
  explicit BleEventSender(std::shared_ptr<driver::BoundedQueue<BleEvent>> queue) : queue_(std::move(queue)) {}

  // Waits while all slots are taken; false once the interface task is gone.
  asio::awaitable<bool> send(BleEvent event) {
    if (!queue_) co_return false;
    co_return co_await queue_->send(std::move(event)) == driver::TrySend::Sent;
  }
  void reset() { queue_.reset(); }

 private:
  std::shared_ptr<driver::BoundedQueue<BleEvent>> queue_;
};

std::pair<BleEventSender, driver::QueueReceiver<BleEvent>> make_ble_event_channel(asio::any_io_executor executor);

}  // namespace quonet_std::interfaces::ble
