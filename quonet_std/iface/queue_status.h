#pragma once
// The answer of a bounded queue's try-send, and the forward declaration that
// lets headers hold queues without bringing in Asio.

#include <cstdint>

namespace quonet_std::driver {

enum class TrySend : std::uint8_t { Sent, Full, Closed };

template <typename T>
class BoundedQueue;
template <typename T>
class QueueReceiver;

}  // namespace quonet_std::driver
