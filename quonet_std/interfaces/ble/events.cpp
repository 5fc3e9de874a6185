#include "quonet_std/interfaces/ble/events.h"

namespace quonet_std::interfaces::ble {

std::pair<BleCommandSender, BleCommandReceiver> make_ble_command_channel(asio::any_io_executor executor) {
  auto [queue, receiver] = driver::make_spsc_queue<BleCommandBatch>(std::move(executor), BLE_COMMAND_CAPACITY);
  return {BleCommandSender(detail::ble_ending_on_release(std::move(queue))), std::move(receiver)};
}

std::pair<BleVerdictSender, BleVerdictReceiver> make_ble_verdict(asio::any_io_executor executor) {
  // Room for the answer and the end mark behind it: a full queue would be
  // closed at the end, and a close discards the answer.
  auto [queue, receiver] = driver::make_bounded_queue<bool>(std::move(executor), 2);
  return {BleVerdictSender(detail::ble_ending_on_release(std::move(queue))), BleVerdictReceiver(std::move(receiver))};
}

std::pair<BleEventSender, driver::QueueReceiver<BleEvent>> make_ble_event_channel(asio::any_io_executor executor) {
  auto [queue, receiver] = driver::make_bounded_queue<BleEvent>(std::move(executor), BLE_EVENT_CAPACITY);
  return {BleEventSender(detail::ble_ending_on_release(std::move(queue))), std::move(receiver)};
}

}  // namespace quonet_std::interfaces::ble
