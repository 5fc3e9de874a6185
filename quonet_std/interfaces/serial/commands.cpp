/*
 * Carries operator commands to the running serial interfaces and turns the results of media
 * commands into log lines. A sender copies the live subscribers under the channel lock, queues the
 * command under each subscriber's own lock, then posts a wake-up to that subscriber's executor,
 * where the wait loop collects it with try_next. Silenced media profiles sit in a separate
 * process-wide map keyed by interface name, so they outlive the subscription and the connection
 * that stored them. Silence and restore share one formatter and differ in the word table passed to
 * it.
 */
#include "quonet_std/interfaces/serial/commands.h"

#include <fmt/format.h>
#include <asio/post.hpp>

#include <algorithm>
#include <map>
#include <vector>

#include "quonet_core/log.h"
#include "quonet_std/interfaces/serial/radio_config.h"
#include "quonet_std/sync_ext.h"

namespace quonet_std::interfaces::serial {

namespace log = quonet_core::log;

// Shared between the subscription and, for a moment, a sender. The mutex guards queue and missed;
// executor and wakeup are set before the state is published in the channel and stay unchanged, so
// a sender reads them without the lock.
struct CommandSubscriberState {
  asio::any_io_executor executor;
  // Weak, so a posted wake-up that runs after the interface has dropped its own does nothing.
  std::weak_ptr<TaskWakeup> wakeup;
  std::mutex mutex;
  std::deque<SerialCommand> queue;
  std::uint64_t missed = 0;
};

namespace {

// Created on first use and kept for the process's life.
struct CommandChannel {
  std::mutex mutex;
  // Weak, so the channel does not keep a finished subscriber alive; expired entries are pruned
  // when a subscription is made or dropped.
  std::vector<std::weak_ptr<CommandSubscriberState>> subscribers;
};

CommandChannel& command_channel() {
  // Allocated and not freed, so a subscription destroyed during process exit still finds a live
  // mutex.
  static auto* channel = new CommandChannel;
  return *channel;
}

struct RememberedMedia {
  // The transparent comparator lets find take a string_view without building a string.
  TrackedMutex<std::map<std::string, MediaProfile, std::less<>>> map;
};

RememberedMedia& remembered_media() {
  static auto* remembered = new RememberedMedia;
  return *remembered;
}

std::string media_state_text(const MediaState& s) {
  return fmt::format("{} {}", format_lora_setting("running", s.running_lora, s.running_ble),
                     format_lora_setting("configured", s.configured_lora, s.configured_ble));
}

struct OutcomeWords {
  std::string_view event;
  std::string_view label;
  std::string_view applied;
  std::string_view unanswered_tail;
  std::string_view no_answer_tail;
};

constexpr OutcomeWords SILENCE_WORDS{
    "MEDIA_SILENCE", "remembered", "applied",
    "(board took the profile without persisting it and did not answer the query after; the profile stays remembered)",
    "(frame sent, no report back; the profile stays remembered)"};
constexpr OutcomeWords RESTORE_WORDS{
    "MEDIA_RESTORE", "restored", "restored",
    "(board took the profile without persisting it and did not answer the query after; still remembered)",
    "(frame sent, no report back; still remembered)"};

// Empty for MediaIoFailure, the one alternative left after the three tests. A durable silence of
// interface "a" that had only LoRa stored starts "MEDIA_SILENCE iface=a outcome=applied
// remembered_lora=1 remembered_ble=0", ends in "persist=durable" and is not marked unconfirmed.
std::optional<MediaOutcome> media_outcome(const OutcomeWords& w, std::string_view name, MediaProfile profile,
                                          const MediaApplyResult& result) {
  const std::string setting = format_lora_setting(w.label, profile.lora, profile.ble);
  if (const auto* applied = std::get_if<MediaApplied>(&result)) {
    return MediaOutcome{
        fmt::format("{} iface={} outcome={} {} {} {}", w.event, name, w.applied, setting,
                    media_state_text(applied->state), applied->stored ? "persist=durable" : "persist=unconfirmed"),
        !applied->stored};
  }
  if (std::holds_alternative<MediaAppliedUnanswered>(result)) {
    return MediaOutcome{fmt::format("{} iface={} outcome=unconfirmed {} persist=unconfirmed {}", w.event, name, setting,
                                    w.unanswered_tail),
                        true};
  }
  if (std::holds_alternative<MediaNoAnswer>(result)) {
    return MediaOutcome{fmt::format("{} iface={} outcome=unconfirmed {} {}", w.event, name, setting, w.no_answer_tail),
                        true};
  }
  return std::nullopt;
}

}  // namespace

CommandSubscription::CommandSubscription(asio::any_io_executor executor, SharedWakeup wakeup)
    : state_(std::make_shared<CommandSubscriberState>()) {
  state_->executor = std::move(executor);
  state_->wakeup = wakeup;
  CommandChannel& channel = command_channel();
  std::lock_guard lock(channel.mutex);
  std::erase_if(channel.subscribers, [](const auto& weak) { return weak.expired(); });
  channel.subscribers.push_back(state_);
}

CommandSubscription::~CommandSubscription() {
  CommandChannel& channel = command_channel();
  std::lock_guard lock(channel.mutex);
  // The own entry still locks here, because state_ is released only after this body. A sender that
  // already holds the state may queue one more command, which nobody reads.
  std::erase_if(channel.subscribers, [this](const auto& weak) { return weak.expired() || weak.lock() == state_; });
}

std::optional<CommandEvent> CommandSubscription::try_next() {
  std::lock_guard lock(state_->mutex);
  if (state_->missed != 0) return CommandEvent{MissedCommands{std::exchange(state_->missed, 0)}};
  if (state_->queue.empty()) return std::nullopt;
  const SerialCommand command = state_->queue.front();
  state_->queue.pop_front();
  return CommandEvent{command};
}

std::size_t send_serial_command(SerialCommand command) {
  // Strong references taken under the channel lock let the loop below lock each queue and post
  // with the channel already released.
  std::vector<std::shared_ptr<CommandSubscriberState>> reached;
  {
    CommandChannel& channel = command_channel();
    std::lock_guard lock(channel.mutex);
    for (const auto& weak : channel.subscribers) {
      if (auto s = weak.lock()) reached.push_back(std::move(s));
    }
  }
  for (const auto& s : reached) {
    {
      std::lock_guard lock(s->mutex);
      // A full queue gives up its oldest command. Six sends with no read in between leave missed
      // at 2 and the third to sixth queued, so try_next yields MissedCommands{2} and then those
      // four.
      if (s->queue.size() >= SERIAL_COMMAND_CAPACITY) {
        s->queue.pop_front();
        ++s->missed;
      }
      s->queue.push_back(command);
    }
    // The wake-up belongs to the subscriber's thread.
    asio::post(s->executor, [wakeup = s->wakeup] {
      if (auto w = wakeup.lock()) w->wake();
    });
  }
  // Counts the subscribers that were given the command, not those that carried it out; 0 means no
  // interface was listening.
  return reached.size();
}

std::size_t command_firmware_reset() { return send_serial_command(SerialCommand::FirmwareReset); }
std::size_t command_announce() { return send_serial_command(SerialCommand::Announce); }
std::size_t command_media_silence() { return send_serial_command(SerialCommand::MediaSilence); }
std::size_t command_media_restore() { return send_serial_command(SerialCommand::MediaRestore); }

std::optional<MediaProfile> lookup_remembered_media(std::string_view name) {
  auto map = lock_or_recover(remembered_media().map);
  const auto it = map->find(name);
  if (it == map->end()) return std::nullopt;
  return it->second;
}

void remember_media(std::string_view name, MediaProfile profile) {
  auto map = lock_or_recover(remembered_media().map);
  map->insert_or_assign(std::string(name), profile);
}

void forget_media(std::string_view name) {
  auto map = lock_or_recover(remembered_media().map);
  if (const auto it = map->find(name); it != map->end()) map->erase(it);
}

std::optional<MediaOutcome> media_silence_outcome(std::string_view name, MediaProfile remembered,
                                                  const MediaApplyResult& result) {
  return media_outcome(SILENCE_WORDS, name, remembered, result);
}

std::optional<MediaOutcome> media_restore_outcome(std::string_view name, MediaProfile restored,
                                                  const MediaApplyResult& result) {
  return media_outcome(RESTORE_WORDS, name, restored, result);
}

void log_media_outcome(const MediaOutcome& outcome) {
  log::messagef(SERIAL_LOG, outcome.unconfirmed ? log::Level::Warn : log::Level::Info, "{}", outcome.text);
}

void report_duty_hold(std::string_view name, bool held, std::uint32_t lt_ms, std::optional<std::string_view> cause) {
  // Skips building the strings when the event would not be written.
  if (!log::event_enabled(SERIAL_LOG, log::Level::Info)) return;
  std::vector<log::Field> fields{
      {"iface", std::string(name)}, {"state", held ? "held" : "lifted"}, {"lt_ms", std::to_string(lt_ms)}};
  if (cause) fields.push_back({"cause", std::string(*cause)});
  log::event_fields(SERIAL_LOG, log::Level::Info, "DUTY_HOLD", fields);
}

}  // namespace quonet_std::interfaces::serial
