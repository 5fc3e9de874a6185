#pragma once
// The operator's out-of-band commands to every running radio-board serial
// interface of the process (firmware reset, commanded announce, media
// silence and restore), the process-wide memory of silenced media profiles,
// the outcome lines of a media command and the duty-hold record.

#include <asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "quonet_std/iface/task_wakeup.h"
#include "quonet_std/interfaces/serial/board_frame.h"

namespace quonet_std::interfaces::serial {

// The byte carried on the command channel.
enum class SerialCommand : std::uint8_t { FirmwareReset = 0, Announce = 1, MediaSilence = 2, MediaRestore = 3 };

// Commands a subscriber may fall behind by before it loses the oldest.
inline constexpr std::size_t SERIAL_COMMAND_CAPACITY = 4;

// What a subscriber takes next: a command, or how many it lost.
struct MissedCommands {
  std::uint64_t count = 0;
};
using CommandEvent = std::variant<SerialCommand, MissedCommands>;

struct CommandSubscriberState;

// One interface's subscription, held while its wait loop runs; dropping it
// unsubscribes. The wake-up is woken (on the subscriber's executor) when a
// command arrives.
class CommandSubscription {
 public:
  CommandSubscription(asio::any_io_executor executor, SharedWakeup wakeup);
  ~CommandSubscription();
  CommandSubscription(const CommandSubscription&) = delete;
  CommandSubscription& operator=(const CommandSubscription&) = delete;

  // A missed count comes before the commands that followed the loss.
  std::optional<CommandEvent> try_next();

 private:
  std::shared_ptr<CommandSubscriberState> state_;
};

// Sends to every subscriber and returns how many there were.
std::size_t send_serial_command(SerialCommand command);
std::size_t command_firmware_reset();
std::size_t command_announce();
std::size_t command_media_silence();
std::size_t command_media_restore();

// A media profile: which carriers are on.
struct MediaProfile {
  bool lora = false;
  bool ble = false;
  friend bool operator==(const MediaProfile&, const MediaProfile&) = default;
};

std::optional<MediaProfile> lookup_remembered_media(std::string_view name);
void remember_media(std::string_view name, MediaProfile profile);
void forget_media(std::string_view name);

// The outcome of applying a media profile.
struct MediaApplied {
  MediaState state;
  bool stored = false;
};
struct MediaAppliedUnanswered {};
struct MediaNoAnswer {};
struct MediaIoFailure {};
using MediaApplyResult = std::variant<MediaApplied, MediaAppliedUnanswered, MediaNoAnswer, MediaIoFailure>;

// The line to log and whether it is unconfirmed (logged at warn); nothing
// after an I/O failure.
struct MediaOutcome {
  std::string text;
  bool unconfirmed = false;
};
std::optional<MediaOutcome> media_silence_outcome(std::string_view name, MediaProfile remembered,
                                                  const MediaApplyResult& result);
std::optional<MediaOutcome> media_restore_outcome(std::string_view name, MediaProfile restored,
                                                  const MediaApplyResult& result);
void log_media_outcome(const MediaOutcome& outcome);

// The DUTY_HOLD event: state "held" or "lifted", and the cause when given.
void report_duty_hold(std::string_view name, bool held, std::uint32_t lt_ms, std::optional<std::string_view> cause);

}  // namespace quonet_std::interfaces::serial
