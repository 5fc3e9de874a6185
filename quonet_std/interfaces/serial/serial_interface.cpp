/*
 * Runs one serial interface from spawn to shutdown and moves HDLC frames between the port and the
 * driver's queues. spawn_serial_interface builds the entry and starts run_serial_interface, which
 * repeats low-latency setup, open, run_connection and a delay until the driver lets go or the
 * radio bring-up gives up. Inside a connection, SerialSession polls four sources and sleeps on one
 * shared wake-up. A media command takes over the port while it waits for its answer, using the
 * same deframer and delivery path as the loop. The airtime gate is priced from the requested
 * profile at spawn and again from the bring-up's profile on each connection.
 */
#include "quonet_std/interfaces/serial/serial_interface.h"

#include <fmt/format.h>
#include <unistd.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <exception>
#include <random>
#include <thread>
#include <variant>

#include "quonet_core/framing/hdlc.h"
#include "quonet_core/interface_kind.h"
#include "quonet_core/interface_mode.h"
#include "quonet_core/log.h"
#include "quonet_std/clock.h"
#include "quonet_std/interfaces/serial/commands.h"
#include "quonet_std/interfaces/stream/interface_task.h"
#include "quonet_std/interfaces/stream/stream_connection.h"
#include "quonet_std/process.h"
#include "quonet_std/radio/direct_ingress.h"
#include "quonet_std/radio/lora_airtime.h"
#include "quonet_std/thinned_log.h"

namespace quonet_std::interfaces::serial {

namespace {

namespace log = quonet_core::log;
using namespace std::chrono_literals;
using quonet_core::Bytes;
using quonet_core::ByteView;

constexpr std::size_t SERIAL_READ_BUFFER = 1024;
constexpr std::size_t SERIAL_OUTPUT_BUFFER = 1000;
// Counted from the last bytes received, not from the start of the frame, so a slow frame survives
// as long as its gaps stay shorter.
constexpr auto FRAME_TIMEOUT = 100ms;
// Only an upper bound on a sleep; when it runs out the loop polls once more and sleeps again.
constexpr auto IDLE_WAIT = 3600s;
constexpr auto RECONNECT_DELAY = 5s;
// media_exchange spells these two waits as "3.5s" and "2s" in its log line, so the texts must
// change with the values.
constexpr auto MEDIA_PROFILE_WAIT = 3500ms;
constexpr auto MEDIA_QUERY_WAIT = 2000ms;
constexpr auto STTY_DEADLINE = 5s;
// Bounds both the memory and the length of the error text when stty writes a lot.
constexpr std::size_t STTY_STDERR_LIMIT = 4096;

// Makes child output fit for a log line: each byte that does not start a complete valid sequence
// becomes U+FFFD, then surrounding whitespace is cut. A text ending in the first two bytes of a
// three-byte character gets two replacements, as the scan moves on by one byte and judges the
// second on its own.
std::string lenient_utf8_trimmed(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    // 0xC0 and 0xC1 could only begin overlong forms and bytes above 0xF4 lie beyond Unicode, so
    // they count as invalid, like a stray continuation byte.
    std::size_t length = b < 0x80                   ? 1
                         : (b >= 0xC2 && b <= 0xDF) ? 2
                         : (b >= 0xE0 && b <= 0xEF) ? 3
                         : (b >= 0xF0 && b <= 0xF4) ? 4
                                                    : 0;
    bool valid = length != 0 && i + length <= bytes.size();
    for (std::size_t k = 1; valid && k < length; ++k) valid = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    if (valid) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  const auto first = out.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

// Named, not anonymous: these types live in coroutine frames.
namespace stty_detail {

// An empty optional means the spawn is still under way, an error inside it that the child could
// not be started.
struct SpawnedChild {
  std::optional<std::expected<SupervisedChild, SpawnError>> child;
};

// The spawner blocks its caller until the child runs; that wait happens on
// a thread of its own, never on the runtime's.
std::shared_ptr<SpawnedChild> spawn_off_thread(ChildCommand command, const asio::any_io_executor& executor,
                                               const SharedWakeup& wakeup) {
  auto spawned = std::make_shared<SpawnedChild>();
  // The thread is detached and may outlive the waiting coroutine, so it holds everything by value
  // or shared pointer.
  std::thread([spawned, wakeup, executor, command = std::move(command)] {
    auto child =
        std::make_shared<std::expected<SupervisedChild, SpawnError>>(spawn_supervised_child(command, executor));
    // The result is stored on the executor, where the coroutine looks at it, so the slot needs no
    // lock. Waking comes second, or the waiter could find the slot still empty and sleep on.
    asio::post(executor, [spawned, wakeup, child] {
      spawned->child.emplace(std::move(*child));
      wakeup->wake();
    });
  }).detach();
  return spawned;
}

using ExitSlot = std::shared_ptr<std::optional<std::expected<ChildExit, SpawnError>>>;

// Takes the child by reference, so the caller must keep it alive until the slot is filled; the
// slot itself is shared. The wake-up follows the store so that the woken caller sees the result.
asio::awaitable<void> await_exit(SupervisedChild& child, ExitSlot slot, SharedWakeup wakeup) {
  *slot = co_await child.wait();
  wakeup->wake();
}

}  // namespace stty_detail

// Case is ignored, and text other than the four accepted spellings, the empty string included,
// means no parity rather than an error.
radio::SerialParity parse_parity(std::string_view text) {
  std::string lower;
  // The cast to unsigned char is needed because tolower is undefined for negative values.
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "even" || lower == "e") return radio::SerialParity::even;
  if (lower == "odd" || lower == "o") return radio::SerialParity::odd;
  return radio::SerialParity::none;
}

// Runs stty in three stages: start it on another thread, collect its error output, then wait for
// its exit. Failure comes back as text for the caller to log; nothing here stops the interface
// from opening the port.
asio::awaitable<std::expected<void, std::string>> set_serial_low_latency(std::string port) {
  auto executor = co_await asio::this_coro::executor;
  ChildCommand command;
  command.program = "stty";
  command.args = {"-F", std::move(port), "low_latency"};
  command.stdin_mode = ChildStdio::Null;
  command.stdout_mode = ChildStdio::Null;
  command.stderr_mode = ChildStdio::Pipe;
  command.kill_on_drop = true;

  auto wakeup = std::make_shared<TaskWakeup>();
  asio::steady_timer timer(executor);
  auto spawned = stty_detail::spawn_off_thread(std::move(command), executor, wakeup);
  while (!spawned->child) co_await wait_for_wakeup(wakeup, timer);
  // Two levels are told apart here: the loop above waited for the optional to fill, and this tests
  // whether the spawn succeeded.
  if (!*spawned->child)
    co_return std::unexpected(fmt::format("stty not runnable: {}", spawned->child->error().message()));
  SupervisedChild& child = **spawned->child;

  // One deadline covers reading the error output and waiting for the exit; time spent starting the
  // child does not count.
  const auto deadline = Clock::now() + STTY_DEADLINE;
  std::string errors;
  {
    // release hands the descriptor over, so the pipe is closed by this object and not by the child
    // as well.
    asio::posix::stream_descriptor stderr_pipe(executor, child.stderr_pipe.release());
    std::error_code ec;
    // The read below must return EAGAIN instead of blocking the executor; if the mode cannot be
    // set, ec skips the loop and only the exit status is used.
    stderr_pipe.non_blocking(true, ec);
    auto readable = std::make_shared<ReadinessWatch>();
    char chunk[512];
    while (!ec && errors.size() < STTY_STDERR_LIMIT) {
      // The request shrinks near the limit: with 4000 bytes collected, at most 96 more are asked
      // for.
      const ssize_t n =
          ::read(stderr_pipe.native_handle(), chunk, std::min(sizeof chunk, STTY_STDERR_LIMIT - errors.size()));
      if (n > 0) {
        errors.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      // End of file or a real error ends the collection; EAGAIN and EINTR fall through to the
      // deadline check and the wait.
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;
      // Reached only when no data is ready. A child that writes without pause is stopped by the
      // size limit instead.
      if (Clock::now() >= deadline) {
        child.kill();
        break;
      }
      readable->ready = false;
      arm_readiness(stderr_pipe, asio::posix::stream_descriptor::wait_read, readable, wakeup);
      co_await wait_for_wakeup(wakeup, timer, deadline);
      if (readable->error) break;
    }
    // Closed before the exit is awaited, so a child with more to write gets a broken pipe rather
    // than blocking on a full one.
    stderr_pipe.close(ec);
  }
  // stderr closed early (or was never written): the child may still run.
  auto waiting = std::make_shared<std::optional<std::expected<ChildExit, SpawnError>>>();
  // Kept until the exit is in: the waiting coroutine refers to the child.
  asio::co_spawn(executor, stty_detail::await_exit(child, waiting, wakeup), asio::detached);
  bool killed = false;
  while (!*waiting) {
    // The flag makes the kill happen once in this loop, however often it wakes before the exit
    // arrives.
    if (!killed && Clock::now() >= deadline) {
      child.kill();
      killed = true;
    }
    // After the kill the deadline lies in the past and would end each wait at once, so the loop
    // then waits for the exit alone.
    co_await wait_for_wakeup(wakeup, timer, killed ? Clock::time_point::max() : deadline);
  }
  if (!**waiting) co_return std::unexpected(fmt::format("stty not runnable: {}", (*waiting)->error().message()));
  // Three steps down: the shared slot, its optional, and the expected whose error was handled
  // above.
  const ChildExit& exit = ***waiting;
  if (exit.code && *exit.code == 0) co_return std::expected<void, std::string>{};
  // A child ended by a signal has no exit code, so the signal number is named instead, or 0 if
  // that is absent too.
  const std::string status = exit.code ? std::to_string(*exit.code) : fmt::format("signal {}", exit.signal.value_or(0));
  co_return std::unexpected(fmt::format("stty exited with {}: {}", status, lenient_utf8_trimmed(errors)));
}

// Named, not anonymous: the loops live in the frames of spawned coroutines.
namespace serial_detail {

struct MediaReport {
  MediaState state;
};
// The board took the profile but refused to persist it; apply_media_profile then asks for the
// state in a second exchange.
struct MediaNotStored {};
using MediaExchangeResult = std::variant<MediaReport, MediaNotStored, MediaNoAnswer, MediaIoFailure>;

// Nothing lets the round go on to the next source, Handled starts a new round, and End finishes
// the connection.
enum class Step : std::uint8_t { Nothing, Handled, End };

// One connection's wait loop over the port, the outbound queue, the command
// channel and the partial-frame timer.
class SerialSession {
 public:
  // Settings, link, inbound sender and stats are kept by reference and must outlive the session,
  // which holds because run_connection keeps the session inside its own frame.
  SerialSession(const SerialInterfaceSettings& s, SerialLink& link, const stream::InboundSender& inbound,
                const std::shared_ptr<InterfaceStats>& stats, OutboundSource outbound,
                const asio::any_io_executor& executor)
      : s_(s),
        link_(link),
        inbound_(inbound),
        stats_(stats),
        outbound_(std::move(outbound)),
        executor_(executor),
        pause_(executor),
        deframer_(SERIAL_HW_MTU),
        read_buffer_(SERIAL_READ_BUFFER),
        commands_(executor, link.wakeup()),
        rng_(std::random_device{}()) {
    output_buffer_.reserve(SERIAL_OUTPUT_BUFFER);
    // Packets from the driver wake the same object as the port and the commands, so a single sleep
    // covers them all.
    OutboundTakeAccess::set_wake(*outbound_, [wakeup = link_.wakeup()] { wakeup->wake(); });
  }
  // The outbound queue lives on across reconnects, so the hook has to go, or it would keep waking
  // the wake-up of a closed link.
  ~SerialSession() { OutboundTakeAccess::set_wake(*outbound_, nullptr); }
  SerialSession(const SerialSession&) = delete;
  SerialSession& operator=(const SerialSession&) = delete;

  // Polls until a source ends the connection. A round stops at the first source that did
  // something, and the loop sleeps only after all four had nothing.
  asio::awaitable<void> run() {
    last_rx_ = Clock::now();
    for (;;) {
      Step step = Step::Nothing;
      // A random start keeps a steadily busy source from starving the rest. A start of 2 polls
      // commands, timer, port, then outbound.
      const std::size_t start = rng_() % 4;
      for (std::size_t k = 0; k < 4 && step == Step::Nothing; ++k) step = co_await poll((start + k) % 4);
      if (step == Step::End) co_return;
      if (step == Step::Handled) continue;
      OutboundTakeAccess::arm(outbound_, executor_);
      link_.arm_readable();
      // A packet may have been queued between its poll and the arming above; this check catches
      // it, where sleeping at once could leave it waiting.
      if (OutboundTakeAccess::arrived(*outbound_)) continue;
      // With a partial frame pending the sleep ends when that frame expires, so poll_timer can
      // discard it.
      co_await link_.wait(partial() ? last_rx_ + FRAME_TIMEOUT : Clock::now() + IDLE_WAIT);
    }
  }

 private:
  asio::awaitable<Step> poll(std::size_t source) {
    switch (source) {
      case 0:
        co_return co_await poll_port();
      case 1:
        co_return co_await poll_outbound();
      case 2:
        co_return co_await poll_commands();
      default:
        co_return co_await poll_timer();
    }
  }

  // An opened frame with nothing in it is not partial, so a quiet line between frames does not
  // time out. A lone escape byte counts, although nothing is buffered yet.
  bool partial() const { return deframer_.in_frame() && (deframer_.buffered_size() > 0 || deframer_.escape()); }

  asio::awaitable<Step> poll_port() {
    ReadResult r = link_.try_read(read_buffer_);
    // An empty read can hide a failed readiness wait. Turning that into a read error ends the
    // connection instead of letting the loop arm the same failing wait again.
    if (r.status == ReadStatus::Timeout) {
      if (auto error = link_.take_wait_error()) r = ReadResult{ReadStatus::Error, 0, error};
    }
    switch (r.status) {
      case ReadStatus::Timeout:
        co_return Step::Nothing;
      case ReadStatus::Eof:
        log::messagef(SERIAL_LOG, log::Level::Debug, "Serial interface {} EOF", s_.name);
        co_return Step::End;
      case ReadStatus::Error:
        log::messagef(SERIAL_LOG, log::Level::Debug, "Serial interface {} read error: {}", s_.name, r.error.message());
        co_return Step::End;
      case ReadStatus::Data:
        break;
    }
    last_rx_ = Clock::now();
    outcomes_.clear();
    // One read may complete several frames or none. The unfinished rest stays in the deframer for
    // the next read, and even a read without a full frame counts as Handled.
    quonet_core::framing::hdlc_deframer_push(deframer_, ByteView(read_buffer_.data(), r.size), outcomes_);
    for (auto& outcome : outcomes_) {
      if (auto* frame = std::get_if<Bytes>(&outcome)) {
        if (!co_await deliver(std::move(*frame))) co_return Step::End;
      } else {
        log::messagef(SERIAL_LOG, log::Level::Trace, "Serial {}: frame exceeds HW_MTU, discarded", s_.name);
      }
    }
    co_return Step::Handled;
  }

  asio::awaitable<Step> poll_outbound() {
    bool ended = false;
    auto packet = OutboundTakeAccess::take_now(*outbound_, ended);
    // ended separates a queue the driver has closed from one that is merely empty; both give no
    // packet.
    if (ended) {
      log::messagef(SERIAL_LOG, log::Level::Debug, "Serial interface {} outgoing channel closed", s_.name);
      co_return Step::End;
    }
    if (!packet) co_return Step::Nothing;
    log::messagef(SERIAL_LOG, log::Level::Debug, "Serial interface {} TX {} bytes", s_.name, packet->frame.size());
    quonet_core::framing::hdlc_frame(packet->frame, output_buffer_);
    // Counts the framed size, before the write, so flags and escapes are included and a failed
    // write is too. rx_bytes counts frames after deframing.
    stats_->tx_bytes.fetch_add(output_buffer_.size(), std::memory_order_relaxed);
    if (auto ec = co_await link_.write_all(output_buffer_)) {
      log::messagef(SERIAL_LOG, log::Level::Debug, "Serial interface {} write error: {}", s_.name, ec.message());
      co_return Step::End;
    }
    co_return Step::Handled;
  }

  // Takes one event per call, so a backlog of commands shares the rounds with port and outbound
  // traffic.
  asio::awaitable<Step> poll_commands() {
    auto event = commands_.try_next();
    if (!event) co_return Step::Nothing;
    // Lost commands are only reported. Running a guess could reset the board or switch off its
    // carriers without anyone having asked.
    if (const auto* missed = std::get_if<MissedCommands>(&*event)) {
      log::messagef(SERIAL_LOG, log::Level::Warn,
                    "Serial {}: {} out-of-band firmware request(s) missed while this port was busy; not guessing "
                    "which",
                    s_.name, missed->count);
      co_return Step::Handled;
    }
    const bool kept = co_await carry_out(std::get<SerialCommand>(*event));
    co_return kept ? Step::Handled : Step::End;
  }

  asio::awaitable<Step> poll_timer() {
    // Checked against the clock again, because the sleep may have ended for another reason or new
    // bytes may have moved last_rx_ on.
    if (!partial() || Clock::now() < last_rx_ + FRAME_TIMEOUT) co_return Step::Nothing;
    discard_partial();
    pause_.expires_after(1ms);
    std::error_code ignored;
    co_await pause_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_return Step::Handled;
  }

  void discard_partial() {
    log::messagef(SERIAL_LOG, log::Level::Trace, "Serial {}: frame timeout, discarding partial frame", s_.name);
    deframer_.reset();
  }

  // The receive path of one frame; false once the inbound queue is closed.
  asio::awaitable<bool> deliver(Bytes frame) {
    // Board notices are used up here and reach neither the driver nor rx_bytes; only the Packet
    // kind goes on below the switch.
    const ReceivedFrame received = classify_received_frame(frame);
    switch (received.kind) {
      case ReceivedKind::MediaReport:
        // The reply to the media query that run_connection writes before the session starts also
        // ends up here.
        log::messagef(SERIAL_LOG, log::Level::Debug, "Serial {}: unsolicited media report taken", s_.name);
        co_return true;
      case ReceivedKind::UnknownDutyHold:
        // pass returns nothing while the line is held back, otherwise a suffix to append to it.
        if (auto suffix = unknown_duty_log_.pass()) {
          log::messagef(SERIAL_LOG, log::Level::Warn,
                        "Serial {}: duty-hold notice with an unknown state, ignored ({} payload bytes){}", s_.name,
                        frame.size() >= 5 ? frame.size() - 5 : 0, *suffix);
        }
        co_return true;
      case ReceivedKind::DutyHold:
        take_duty_hold(received.notice);
        co_return true;
      case ReceivedKind::Packet:
        break;
    }
    // Filtered before counting, so a dropped frame does not show in rx_bytes.
    if (radio::should_drop_direct_ingress(s_.test_drop_direct_ingress, s_.name, frame, *stats_)) co_return true;
    stats_->rx_bytes.fetch_add(frame.size(), std::memory_order_relaxed);
    // The quick path avoids suspending. On Full the awaited send holds up this loop, and with it
    // further reads from the port, until there is room. The second move relies on try_send leaving
    // the frame intact when it answers Full.
    auto sent = inbound_->try_send(std::move(frame));
    if (sent == driver::TrySend::Full) sent = co_await inbound_->send(std::move(frame));
    co_return sent != driver::TrySend::Closed;
  }

  void take_duty_hold(const DutyHoldNotice& notice) {
    const bool was_held = stats_->duty_hold.load(std::memory_order_acquire);
    // Repeated notices of the same state are ignored, so DUTY_HOLD is logged once per change.
    if (notice.held == was_held) return;
    stats_->duty_hold.store(notice.held, std::memory_order_release);
    report_duty_hold(s_.name, notice.held, notice.lt_ms, std::nullopt);
  }

  // False when the port is lost.
  asio::awaitable<bool> carry_out(SerialCommand command) {
    // A command that merely got no answer still returns true; false ends the session and leads to
    // a reconnect.
    switch (command) {
      case SerialCommand::FirmwareReset:
        co_return co_await send_firmware_frame("reset", ByteView(FIRMWARE_RESET_FRAME));
      case SerialCommand::Announce: {
        const Bytes frame = announce_request_frame();
        co_return co_await send_firmware_frame("announce", frame);
      }
      case SerialCommand::MediaSilence:
        co_return co_await media_silence();
      case SerialCommand::MediaRestore:
        co_return co_await media_restore();
    }
    co_return true;
  }

  // Writes the frame and does not wait for an answer, so "sent" in the log says nothing about the
  // board having acted on it.
  asio::awaitable<bool> send_firmware_frame(std::string_view label, ByteView frame) {
    log::messagef(SERIAL_LOG, log::Level::Info, "Serial {}: commanded firmware {} requested, sending frame", s_.name,
                  label);
    Bytes framed;
    quonet_core::framing::hdlc_frame(frame, framed);
    if (auto ec = co_await link_.write_all(framed)) {
      log::messagef(SERIAL_LOG, log::Level::Warn, "Serial {}: {} frame write failed: {}", s_.name, label, ec.message());
      co_return false;
    }
    log::messagef(SERIAL_LOG, log::Level::Info, "Serial {}: {} frame sent", s_.name, label);
    co_return true;
  }

  // Reads the board's stored profile, remembers it, and only then switches both carriers off.
  asio::awaitable<bool> media_silence() {
    log::messagef(SERIAL_LOG, log::Level::Info,
                  "Serial {}: commanded media silence requested, reading the board's profile", s_.name);
    const Bytes query = media_query_frame();
    const MediaExchangeResult read = co_await media_exchange(BOARD_MEDIA_QUERY, query);
    if (std::holds_alternative<MediaIoFailure>(read)) co_return false;
    const auto* report = std::get_if<MediaReport>(&read);
    // Without a known profile there would be nothing to restore later, so the carriers are left as
    // they are and the session goes on.
    if (report == nullptr) {
      log::messagef(SERIAL_LOG, log::Level::Warn,
                    "MEDIA_SILENCE iface={} outcome=no-report (board did not report its profile; nothing written)",
                    s_.name);
      co_return true;
    }
    // Taken from the configured flags, not the running ones: a carrier stored as on but not
    // running in this boot is remembered as on.
    const MediaProfile stored{report->state.configured_lora, report->state.configured_ble};
    // Remembered before the write, so a restore remains possible when the board goes silent or the
    // port fails halfway.
    remember_media(s_.name, stored);
    const MediaProfile silent{false, false};
    const MediaApplyResult applied = co_await apply_media_profile(silent);
    if (auto outcome = media_silence_outcome(s_.name, stored, applied)) log_media_outcome(*outcome);
    co_return !std::holds_alternative<MediaIoFailure>(applied);
  }

  // Works from the memory that a silence filled. That memory belongs to the process, so it
  // survives a reconnect but not a restart of the daemon.
  asio::awaitable<bool> media_restore() {
    const auto remembered = lookup_remembered_media(s_.name);
    if (!remembered) {
      log::messagef(SERIAL_LOG, log::Level::Warn,
                    "MEDIA_RESTORE iface={} outcome=nothing-remembered (no silence from this daemon; nothing written)",
                    s_.name);
      co_return true;
    }
    log::messagef(SERIAL_LOG, log::Level::Info, "Serial {}: commanded media restore requested, {}", s_.name,
                  format_lora_setting("remembered", remembered->lora, remembered->ble));
    const MediaApplyResult applied = co_await apply_media_profile(*remembered);
    // Forgotten only once the board confirmed the profile as stored; after any other result the
    // restore can be commanded again.
    if (const auto* done = std::get_if<MediaApplied>(&applied); done != nullptr && done->stored) forget_media(s_.name);
    if (auto outcome = media_restore_outcome(s_.name, *remembered, applied)) log_media_outcome(*outcome);
    co_return !std::holds_alternative<MediaIoFailure>(applied);
  }

  // A report in answer to the profile frame means applied and stored. A "not stored" refusal leads
  // to a query for the actual state, which comes back with stored=false, or as
  // MediaAppliedUnanswered when the query brings no report.
  asio::awaitable<MediaApplyResult> apply_media_profile(MediaProfile profile) {
    const Bytes profile_frame = media_profile_frame(profile.lora, profile.ble);
    const MediaExchangeResult set = co_await media_exchange(BOARD_MEDIA_PROFILE, profile_frame);
    if (const auto* report = std::get_if<MediaReport>(&set)) co_return MediaApplied{report->state, true};
    if (std::holds_alternative<MediaNoAnswer>(set)) co_return MediaNoAnswer{};
    if (std::holds_alternative<MediaIoFailure>(set)) co_return MediaIoFailure{};
    const Bytes query_frame = media_query_frame();
    const MediaExchangeResult query = co_await media_exchange(BOARD_MEDIA_QUERY, query_frame);
    if (const auto* report = std::get_if<MediaReport>(&query)) co_return MediaApplied{report->state, false};
    if (std::holds_alternative<MediaIoFailure>(query)) co_return MediaIoFailure{};
    co_return MediaAppliedUnanswered{};
  }

  // The answer to one media frame, or what ended the wait. Frames that are
  // not the answer are delivered as in the wait loop, also those that came
  // in the same read after it.
  asio::awaitable<MediaExchangeResult> media_exchange(std::uint8_t type, const Bytes& frame) {
    Bytes framed;
    // Only the write is separate from the main loop: reading goes on with the session's own
    // deframer, so a frame half received before the command is completed here, not lost.
    quonet_core::framing::hdlc_frame(frame, framed);
    if (auto ec = co_await link_.write_all(framed)) {
      log::messagef(SERIAL_LOG, log::Level::Warn, "Serial {}: media frame write failed: {}", s_.name, ec.message());
      co_return MediaIoFailure{};
    }
    const bool profile = type == BOARD_MEDIA_PROFILE;
    const auto deadline = Clock::now() + (profile ? MEDIA_PROFILE_WAIT : MEDIA_QUERY_WAIT);
    std::vector<std::uint8_t> buffer(SERIAL_READ_BUFFER);
    std::vector<quonet_core::framing::HdlcOutcome> outcomes;
    for (;;) {
      // Wakes for whichever comes first. For a query sent at 0 ms with partial bytes at 50 ms, the
      // read returns at 150 ms, the partial frame is discarded, and the wait goes on towards 2000
      // ms.
      const auto until = partial() ? std::min(deadline, last_rx_ + FRAME_TIMEOUT) : deadline;
      const ReadResult r = co_await link_.read_until(buffer, until);
      if (r.status == ReadStatus::Timeout) {
        // A timeout alone does not tell which of the two limits ran out, so the clock decides.
        if (Clock::now() >= deadline) {
          log::messagef(SERIAL_LOG, log::Level::Warn, "Serial {}: no media report within {} of frame type 0x{:02x}",
                        s_.name, profile ? "3.5s" : "2s", type);
          co_return MediaNoAnswer{};
        }
        if (partial()) discard_partial();
        continue;
      }
      if (r.status == ReadStatus::Eof) {
        log::messagef(SERIAL_LOG, log::Level::Debug, "Serial interface {} EOF", s_.name);
        co_return MediaIoFailure{};
      }
      if (r.status == ReadStatus::Error) {
        log::messagef(SERIAL_LOG, log::Level::Debug, "Serial interface {} read error: {}", s_.name, r.error.message());
        co_return MediaIoFailure{};
      }
      last_rx_ = Clock::now();
      outcomes.clear();
      quonet_core::framing::hdlc_deframer_push(deframer_, ByteView(buffer.data(), r.size), outcomes);
      std::optional<MediaExchangeResult> answer;
      for (auto& outcome : outcomes) {
        auto* got = std::get_if<Bytes>(&outcome);
        if (got == nullptr) {
          log::messagef(SERIAL_LOG, log::Level::Trace, "Serial {}: frame exceeds HW_MTU, discarded", s_.name);
          continue;
        }
        // Only the first match is the answer; a second report in the same read goes through
        // deliver like any other frame.
        if (!answer) {
          answer = media_answer(type, *got);
          if (answer) continue;
        }
        // A closed inbound queue is returned as an I/O failure, because that result makes the
        // command return false and end the session.
        if (!co_await deliver(std::move(*got))) co_return MediaIoFailure{};
      }
      if (answer) co_return *answer;
    }
  }

  // Empty means the frame is not the answer and has to be delivered. A malformed report or a
  // refusal is an answer, so the exchange ends at once instead of running into its deadline.
  std::optional<MediaExchangeResult> media_answer(std::uint8_t type, ByteView frame) {
    const auto board = parse_board_frame(frame);
    if (!board) return std::nullopt;
    if (board->type == BOARD_MEDIA_REPORT) {
      if (auto state = parse_media_report(board->payload)) return MediaReport{*state};
      log::messagef(SERIAL_LOG, log::Level::Warn, "Serial {}: media report payload is not two known flag bytes",
                    s_.name);
      return MediaNoAnswer{};
    }
    // The two payload bytes are the refused frame type and the reason. A refusal of some other
    // type is not taken as the answer to this exchange.
    if (board->type == BOARD_REFUSAL && board->payload.size() == 2 && board->payload[0] == type) {
      const std::uint8_t reason = board->payload[1];
      if (type == BOARD_MEDIA_PROFILE && reason == REFUSAL_NOT_STORED) {
        log::messagef(SERIAL_LOG, log::Level::Warn, "Serial {}: board applied the media profile but did not persist it",
                      s_.name);
        return MediaNotStored{};
      }
      log::messagef(SERIAL_LOG, log::Level::Warn, "Serial {}: board refused frame type 0x{:02x}, reason 0x{:02x}",
                    s_.name, type, reason);
      return MediaNoAnswer{};
    }
    return std::nullopt;
  }

  const SerialInterfaceSettings& s_;
  SerialLink& link_;
  const stream::InboundSender& inbound_;
  const std::shared_ptr<InterfaceStats>& stats_;
  // Held by value, unlike the references above, because the take calls in the loop need the source
  // for the whole session.
  OutboundSource outbound_;
  asio::any_io_executor executor_;
  asio::steady_timer pause_;
  quonet_core::framing::HdlcDeframer deframer_;
  std::vector<std::uint8_t> read_buffer_;
  std::vector<quonet_core::framing::HdlcOutcome> outcomes_;
  Bytes output_buffer_;
  Clock::time_point last_rx_;
  // A board that keeps sending broken notices costs a line a second.
  ThinnedLog unknown_duty_log_;
  // Subscribed only while a connection is in its wait loop, so a command sent during bring-up or
  // the reconnect delay does not reach this interface or count it.
  CommandSubscription commands_;
  std::minstd_rand rng_;
};

// A given-up interface stays registered and offline: what the driver still
// queues is dropped until it lets the interface go.
asio::awaitable<void> drop_until_released(const OutboundSource& outbound, const asio::any_io_executor& executor) {
  auto wakeup = std::make_shared<TaskWakeup>();
  asio::steady_timer timer(executor);
  OutboundTakeAccess::set_wake(*outbound, [wakeup] { wakeup->wake(); });
  for (;;) {
    bool ended = false;
    // The empty body is the point: each packet is destroyed as soon as it is taken, until the
    // queue is empty or ended.
    while (OutboundTakeAccess::take_now(*outbound, ended)) {
    }
    if (ended || !outbound->open()) break;
    OutboundTakeAccess::arm(outbound, executor);
    // Checked again after arming, as in the session loop, so a packet queued in between is not
    // slept over.
    if (!OutboundTakeAccess::arrived(*outbound)) co_await wait_for_wakeup(wakeup, timer);
  }
  OutboundTakeAccess::set_wake(*outbound, nullptr);
}

// Copies the profile into the gate and derives its limits from f, the airtime of a frame of
// reference_length, which must be set beforehand. With f at 400 ms the floor is -400 and the cap
// 800. A null gate, as an interface without radio has, is left alone.
void reprice_gate(const driver::SharedAirtimeBudget& gate, const RadioConfigBlock& profile) {
  if (!gate) return;
  auto budget = lock_or_recover(*gate);
  budget->bandwidth_hz = profile.bandwidth;
  budget->spreading_factor = profile.spreading_factor;
  budget->coding_rate = profile.coding_rate;
  budget->preamble_symbols = profile.preamble_symbols;
  // Capped at 2^40 so that the conversion to a signed type and the doubling below cannot overflow.
  const auto f = static_cast<std::int64_t>(std::min<std::uint64_t>(
      radio::lora_airtime_ms(budget->reference_length, profile.bandwidth, profile.spreading_factor, profile.coding_rate,
                             profile.preamble_symbols),
      std::uint64_t{1} << 40));
  budget->floor = -f;
  budget->cap = 2 * f;
}

// Lost leads to another attempt after the delay, GivenUp to an interface that stays offline for
// good.
enum class Connection : std::uint8_t { Lost, GivenUp };

asio::awaitable<Connection> run_connection(const SerialInterfaceSettings& s, SerialLink& link,
                                           const stream::InboundSender& inbound, const OutboundSource& outbound,
                                           const std::shared_ptr<InterfaceStats>& stats,
                                           const std::shared_ptr<InterfaceFlags>& flags,
                                           const driver::SharedAirtimeBudget& gate,
                                           const asio::any_io_executor& executor) {
  // Without radio settings there is no handshake, and the port is used as soon as it opens.
  if (s.radio) {
    const RadioConfigBlock requested = requested_block(*s.radio);
    const BringUpResult result = co_await configure_board_radio(link, s.name, requested);
    // Must come before the verdict, which treats port loss as a refusal: an unplugged cable would
    // then give up the interface instead of reconnecting.
    if (std::holds_alternative<BringUpPortLost>(result)) co_return Connection::Lost;
    const BringUpVerdict verdict = bring_up_verdict(result, requested, s.name);
    if (const auto* give_up = std::get_if<BringUpGiveUp>(&verdict)) {
      log::messagef(SERIAL_LOG, log::Level::Error, "{}", give_up->text);
      co_return Connection::GivenUp;
    }
    const auto& up = std::get<BringUpUp>(verdict);
    if (up.warning) log::messagef(SERIAL_LOG, log::Level::Warn, "{}", *up.warning);
    // Done before the ready flag is raised, so the gate already carries the profile from the
    // bring-up by then.
    reprice_gate(gate, up.profile);
  }
  flags->set_ready();
  {
    Bytes framed;
    quonet_core::framing::hdlc_frame(media_query_frame(), framed);
    // A failed write is only logged here; a port that is really gone ends the session at its next
    // read or write.
    if (auto ec = co_await link.write_all(framed)) {
      log::messagef(SERIAL_LOG, log::Level::Warn, "Serial {}: duty-hold query write failed: {}", s.name, ec.message());
    }
  }
  radio::log_direct_ingress_filter(s.test_drop_direct_ingress, s.name);
  SerialSession session(s, link, inbound, stats, outbound, executor);
  co_await session.run();
  // Also returned when the driver closed its queues; the caller tells the two apart by looking at
  // outbound->open().
  co_return Connection::Lost;
}

// Takes its arguments by value, since the coroutine runs on after the function that started it has
// returned. It reconnects without limit and returns only after a give-up or once the outbound side
// is closed.
asio::awaitable<void> run_serial_interface(SerialInterfaceSettings s, stream::InboundSender inbound,
                                           OutboundSource outbound, std::shared_ptr<InterfaceStats> stats,
                                           std::shared_ptr<InterfaceFlags> flags, driver::SharedAirtimeBudget gate) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  bool low_latency_warned = false;
  bool was_online = false;
  const radio::SerialSettings line{s.speed, s.data_bits, s.parity, s.stop_bits};
  for (;;) {
    // Repeated before each open, because after a reconnect the path may lead to a newly attached
    // device. A failure does not prevent the open.
    auto low_latency = co_await set_serial_low_latency(s.port);
    if (!low_latency && !low_latency_warned) {
      log::messagef(SERIAL_LOG, log::Level::Warn,
                    "Serial interface {}: could not set low_latency on {}: {} — expect degraded HDLC framing on USB "
                    "CDC-ACM",
                    s.name, s.port, low_latency.error());
    }
    // Only the first of several failures in a row is logged, and a success arms the warning again:
    // fail, fail, succeed, fail warns on the first and fourth attempt.
    low_latency_warned = !low_latency;

    auto port = radio::open_serial_port(executor, s.port, line);
    if (!port) {
      log::messagef(SERIAL_LOG, log::Level::Warn, "Serial interface {}: open {} failed: {}", s.name, s.port,
                    port.error().message());
    } else {
      stats->online.store(1, std::memory_order_release);
      log::messagef(SERIAL_LOG, log::Level::Info, "Serial interface {} online on {}", s.name, s.port);
      // Sent from the second successful open onwards; the first one is a start, not a reconnect.
      if (was_online) offer_notice(s.reconnect_notice, s.interface_id);
      was_online = true;
      SerialLink link(std::move(*port));
      const Connection end = co_await run_connection(s, link, inbound, outbound, stats, flags, gate, executor);
      // No retry after a give-up: the port is closed and the coroutine stays only to empty the
      // queue until the driver releases it.
      if (end == Connection::GivenUp) {
        stats->online.store(0, std::memory_order_release);
        link.close();
        co_await drop_until_released(outbound, executor);
        co_return;
      }
      // A hold belongs to the lost connection, and its lifting notice can no longer arrive, so it
      // is cleared here. The exchange makes sure it is reported only if it was set.
      if (stats->duty_hold.exchange(false, std::memory_order_acq_rel)) report_duty_hold(s.name, false, 0, "iface_down");
      stats->online.store(0, std::memory_order_release);
      link.close();
      log::messagef(SERIAL_LOG, log::Level::Warn, "Serial interface {}: port lost, will reconnect", s.name);
    }
    // Looked at after a failed open as well as a lost port, so shutdown ends the loop in both
    // cases. A shutdown during the delay below is noticed after one more attempt.
    if (!outbound->open()) {
      log::messagef(SERIAL_LOG, log::Level::Debug, "Serial interface {}: event loop shut down", s.name);
      co_return;
    }
    log::messagef(SERIAL_LOG, log::Level::Info, "Serial interface {}: reconnecting in {}s", s.name,
                  RECONNECT_DELAY.count());
    timer.expires_after(RECONNECT_DELAY);
    std::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace serial_detail

// Returns an error without starting anything when the task interface cannot be made; otherwise the
// entry is handed back with the task already spawned.
std::expected<InterfaceEntry, RuntimeError> spawn_serial_interface(const asio::any_io_executor& runtime,
                                                                   SerialInterfaceSettings settings) {
  auto made = stream::make_task_interface(settings.interface_id, settings.name, settings.buffer_size,
                                          quonet_core::InterfaceKind::Serial, SERIAL_HW_MTU);
  if (!made) return std::unexpected(made.error());
  driver::SharedAirtimeBudget gate;
  if (settings.radio) {
    gate = std::make_shared<TrackedMutex<driver::AirtimeBudget>>();
    // Set before the pricing, which reads it to work out floor and cap.
    lock_or_recover(*gate)->reference_length = static_cast<std::uint32_t>(SERIAL_HW_MTU);
    serial_detail::reprice_gate(gate, requested_block(*settings.radio));
    // Entry, handle and task share this one budget, so the task's later repricing reaches the
    // other two.
    made->entry.airtime = gate;
    made->entry.clock = std::make_shared<SystemClock>();
    made->handle.airtime = gate;
  }
  // The task-failure text copies the name before the lambda moves settings away. The captures by
  // reference require the lambda to run, once, before this function returns.
  stream::spawn_interface_task(runtime, *made, "Serial interface " + settings.name + ": task failed", SERIAL_LOG,
                               [&](const stream::InterfaceTaskEnds& ends) {
                                 return serial_detail::run_serial_interface(
                                     std::move(settings), ends.inbound, ends.outbound, ends.stats, ends.flags, gate);
                               });
  return std::move(made->entry);
}

}  // namespace quonet_std::interfaces::serial
