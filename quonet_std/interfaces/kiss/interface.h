#pragma once
// A KISS TNC on a serial port: one Varimesh packet per KISS data frame,
// optionally behind the AX.25 UI header of this station. The TNC's channel
// access is set after every open; with flow control the TNC's CMD_READY
// paces the frames. The port is reopened 5 s after it is lost, for as long
// as the driver listens.

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_core/framing/ax25.h"
#include "quonet_core/framing/kiss.h"
#include "quonet_std/iface/interface_record.h"
#include "quonet_std/radio/serial_port.h"
#include "quonet_std/runtime_error.h"

namespace quonet_std::interfaces::kiss {

inline constexpr std::string_view KISS_LOG = "quonet_std::interfaces::kiss";

inline constexpr std::size_t KISS_HW_MTU = 564;
inline constexpr std::size_t KISS_SEND_QUEUE_CAP = 64;
inline constexpr std::size_t KISS_READ_BUFFER = 1024;
inline constexpr std::chrono::milliseconds KISS_FRAME_TIMEOUT{100};
inline constexpr std::chrono::seconds KISS_READY_TIMEOUT{5};
inline constexpr std::chrono::seconds KISS_RECONNECT_DELAY{5};

inline constexpr std::uint8_t KISS_CMD_DATA = 0x00;
inline constexpr std::uint8_t KISS_CMD_READY = 0x0F;

// The TNC's channel access, in milliseconds except `persistence` (0-255).
struct KissTiming {
  std::uint32_t preamble = 350;
  std::uint32_t txtail = 20;
  std::uint32_t persistence = 64;
  std::uint32_t slottime = 20;
};

struct KissSettings {
  std::string name;
  std::string port;
  InterfaceId id = 0;
  radio::SerialSettings line{.speed = 9600};
  std::size_t buffer_size = 64;
  KissTiming timing;
  bool flow_control = false;
  // Present on an AX.25 KISS interface: put in front of every packet sent
  // and taken off every frame received.
  std::optional<quonet_core::framing::Ax25Header> ax25;
  NoticeSender reconnect_notices;
};

// TX delay, TX tail, persistence, slot time and the flow-control switch, as
// the five KISS frames written after every open. Each value is escaped like
// any payload byte, so a value of 0xC0 or 0xDB does not end the frame early.
quonet_core::Bytes kiss_tnc_config(const KissTiming& timing);

// The packets waiting for the TNC, at most 64: a full queue drops its
// oldest. With flow control a frame goes only when the TNC said it has room
// (or 5 s after the last frame went, when it never says so).
class KissSendQueue {
 public:
  using Clock = std::chrono::steady_clock;

  explicit KissSendQueue(bool flow_control) : flow_control_(flow_control) {}

  // False when the oldest packet was dropped to make room.
  bool push(quonet_core::Bytes packet);
  // The next packet to write, when the TNC may take one.
  std::optional<quonet_core::Bytes> next();
  // After a packet was written.
  void sent(Clock::time_point now);
  void on_ready();
  // True once the wait for CMD_READY has run out (5 s after the last frame),
  // which lets the next frame go.
  bool unlock_if_due(Clock::time_point now);
  // The end of the wait for CMD_READY, while there is one.
  std::optional<Clock::time_point> deadline() const;

  std::size_t size() const { return queue_.size(); }

 private:
  bool flow_control_;
  bool ready_ = true;
  Clock::time_point last_sent_{};
  std::deque<quonet_core::Bytes> queue_;
};

// What the TNC sends, as frames. A frame that stops arriving for 100 ms is
// dropped, and what follows the pause starts afresh: the rest of a cut frame
// never joins the next one. On an AX.25 KISS interface every data frame
// loses its header, and one that holds no more than the header carries
// nothing and is left out.
class KissReceiver {
 public:
  using Clock = std::chrono::steady_clock;

  explicit KissReceiver(bool ax25);

  // Bytes read at `now`; complete frames are appended to `frames` in order.
  // True when a partial frame had timed out and was dropped first.
  bool receive(quonet_core::ByteView bytes, Clock::time_point now,
               std::vector<quonet_core::framing::KissFrame>& frames);
  // Drops a partial frame whose 100 ms are up; true when one was dropped.
  bool expire(Clock::time_point now);
  // When a partly received frame times out, while there is one.
  std::optional<Clock::time_point> deadline() const;

 private:
  bool partial() const;

  bool ax25_;
  quonet_core::framing::KissDeframer deframer_;
  Clock::time_point last_rx_{};
};

// Makes the queues and the statistics, starts the supervisor on `runtime`
// and returns at once; the port is opened by the supervisor. A buffer size
// of 0 is refused.
std::expected<InterfaceEntry, RuntimeError> new_kiss_interface(const asio::any_io_executor& runtime,
                                                               KissSettings settings);

}  // namespace quonet_std::interfaces::kiss
