// The bring-up handshake: drain the port, send the legacy radio config with
// acknowledgement and retries, ask the board what it runs, and diagnose a
// board whose radio is not running.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <variant>

#include "quonet_core/framing/hdlc.h"
#include "quonet_core/log.h"
#include "quonet_std/interfaces/serial/serial_interface.h"

namespace quonet_std::interfaces::serial {

namespace bring_up_detail {

namespace log = quonet_core::log;
using namespace std::chrono_literals;

// Caps the drain, so a board that keeps writing cannot hold up the bring-up for longer than this.
constexpr auto DRAIN_TOTAL = 1000ms;
// A full gap of this length without data counts as a quiet port.
constexpr auto DRAIN_SILENCE = 100ms;
constexpr int CONFIG_ATTEMPTS = 3;
constexpr auto BRING_UP_WAIT = 2000ms;
constexpr std::size_t BRING_UP_READ_BUFFER = 1024;

using ReadBuffer = std::array<std::uint8_t, BRING_UP_READ_BUFFER>;

// Whether a frame ended the wait.
using FrameHandler = std::function<bool(quonet_core::ByteView)>;

// Reads frames through a fresh deframer until the handler takes one, the
// deadline passes (Timeout), or the port ends or fails. Data: taken.
asio::awaitable<ReadResult> read_frames(SerialLink& link, ReadBuffer& buffer, Clock::time_point deadline,
                                        const FrameHandler& handler) {
  // Each wait starts with an empty deframer, so half a frame left from an earlier wait cannot join
  // up with new bytes.
  quonet_core::framing::HdlcDeframer deframer(SERIAL_HW_MTU);
  std::vector<quonet_core::framing::HdlcOutcome> outcomes;
  for (;;) {
    // The deadline is a fixed point in time, so frames the handler turns down do not extend the
    // wait.
    ReadResult r = co_await link.read_until(buffer, deadline);
    if (r.status != ReadStatus::Data) co_return r;
    outcomes.clear();
    quonet_core::framing::hdlc_deframer_push(deframer, quonet_core::ByteView(buffer.data(), r.size), outcomes);
    for (const auto& outcome : outcomes) {
      // Outcomes that are not a complete frame are skipped.
      const auto* frame = std::get_if<quonet_core::Bytes>(&outcome);
      // Frames decoded from the same read after the one taken are dropped with the local outcomes;
      // a caller must not count on seeing them in its next wait.
      if (frame != nullptr && handler(*frame)) co_return r;
    }
  }
}

asio::awaitable<std::error_code> write_framed(SerialLink& link, quonet_core::ByteView frame) {
  quonet_core::Bytes framed;
  quonet_core::framing::hdlc_frame(frame, framed);
  co_return co_await link.write_all(framed);
}

// Reads and discards until the port has been quiet for a full silence slice, the total time is up,
// or the read ends otherwise. It returns no error: a failure is logged and the caller carries on
// to its own write.
asio::awaitable<void> drain_port(SerialLink& link, ReadBuffer& buffer, std::string_view name) {
  const auto end = Clock::now() + DRAIN_TOTAL;
  std::size_t dropped = 0;
  bool still_writing = false;
  std::error_code failed;
  for (;;) {
    const auto now = Clock::now();
    if (now >= end) {
      still_writing = true;
      break;
    }
    // The last slice is cut to the time left: 950 ms into the drain it is 50 ms instead of 100.
    const auto slice = std::min<Clock::duration>(DRAIN_SILENCE, end - now);
    const ReadResult r = co_await link.read_until(buffer, now + slice);
    // Data starts a new silence slice, so the gap is measured from the latest read.
    if (r.status == ReadStatus::Data) {
      dropped += r.size;
      continue;
    }
    // A timeout on a shortened slice does not prove a full gap of silence, so with bytes already
    // dropped the port is still taken to be writing. A timeout on a full slice means it went
    // quiet.
    if (r.status == ReadStatus::Timeout) still_writing = slice < DRAIN_SILENCE && dropped > 0;
    if (r.status == ReadStatus::Error) failed = r.error;
    break;
  }
  if (still_writing) {
    log::messagef(SERIAL_LOG, log::Level::Warn,
                  "Serial {}: the port was still writing after {} ms of draining;                  {} stale bytes "
                  "dropped and the radio config goes out anyway",
                  name, DRAIN_TOTAL.count(), dropped);
  }
  if (failed) {
    log::messagef(SERIAL_LOG, log::Level::Warn,
                  "Serial {}: read failed while draining the port: {} —                      the radio config goes "
                  "out on an undrained port",
                  name, failed.message());
  }
  if (dropped > 0) {
    log::messagef(SERIAL_LOG, log::Level::Info,
                  "Serial {}: dropped {} bytes the board had written before the radio              config went "
                  "out; none of them could have been an answer to it",
                  name, dropped);
  }
}

// A refusal carries exactly two bytes, the type of the refused request and the reason. The reason
// is written only when the result is true, so the caller's value otherwise stays as it was.
bool is_refusal_of(quonet_core::ByteView frame, std::uint8_t type, std::uint8_t& reason) {
  auto parsed = parse_board_frame(frame);
  if (!parsed || parsed->type != BOARD_REFUSAL || parsed->payload.size() != 2 || parsed->payload[0] != type) {
    return false;
  }
  reason = parsed->payload[1];
  return true;
}

// The frame handlers of each wait, made outside the coroutine so that its
// frame holds only types with linkage.
FrameHandler ack_handler() {
  // Compares the whole frame, length included, so a longer frame that merely starts with the
  // acknowledgement bytes does not match.
  return [](quonet_core::ByteView f) { return std::ranges::equal(f, RADIO_CONFIG_ACK); };
}

// The handler keeps references to running and dead_radio and a view of the name, so those must
// outlive it. A true result means the wait is over, not that a profile was read: a refusal or an
// unreadable report also ends it, with running left empty.
FrameHandler radio_report_handler(std::string_view name, std::optional<RadioConfigBlock>& running, bool& dead_radio) {
  return [name, &running, &dead_radio](quonet_core::ByteView f) {
    std::uint8_t reason = 0;
    if (is_refusal_of(f, BOARD_RADIO_QUERY, reason)) {
      log::messagef(SERIAL_LOG, log::Level::Warn, "Serial {}: board refused the radio query, reason 0x{:02x}", name,
                    reason);
      // Other refusal reasons leave dead_radio false, and the caller then falls back on whether
      // the config was acknowledged.
      dead_radio = reason == REFUSAL_NO_RADIO_A || reason == REFUSAL_NO_RADIO_B;
      return true;
    }
    auto parsed = parse_board_frame(f);
    // Packets and other board frames that arrive meanwhile are passed over, and the wait goes on.
    if (!parsed || parsed->type != BOARD_RADIO_REPORT) return false;
    running = parse_radio_config_block(parsed->payload);
    if (!running) {
      log::messagef(SERIAL_LOG, log::Level::Warn, "Serial {}: radio report payload is not a radio config block", name);
    }
    return true;
  };
}

FrameHandler media_report_handler(std::optional<MediaState>& media) {
  return [&media](quonet_core::ByteView f) {
    std::uint8_t reason = 0;
    // A refused media query ends the wait with media left empty, as does a report that does not
    // parse.
    if (is_refusal_of(f, BOARD_MEDIA_QUERY, reason)) return true;
    auto parsed = parse_board_frame(f);
    if (!parsed || parsed->type != BOARD_MEDIA_REPORT) return false;
    media = parse_media_report(parsed->payload);
    return true;
  };
}

}  // namespace bring_up_detail

using namespace bring_up_detail;

// Runs the handshake in strict sequence on one link: drain, config, radio query and, for a dead
// radio, media query. A running profile reported by the board outranks the acknowledgement;
// without one, the refusal reason and then the acknowledgement decide the result. A failed write,
// end of file or read error after the drain ends it with BringUpPortLost.
asio::awaitable<BringUpResult> configure_board_radio(SerialLink& link, std::string_view name,
                                                     const RadioConfigBlock& requested) {
  ReadBuffer buffer;
  // Must come before the first config write: an old acknowledgement still waiting in the port
  // would otherwise be taken as the answer to this config.
  co_await drain_port(link, buffer, name);

  const quonet_core::Bytes config = build_radio_config_block(requested);
  bool acked = false;
  // Only a timeout leads to another attempt. With three waits of 2000 ms, a silent board costs
  // about 6 seconds here before the radio query goes out.
  for (int attempt = 1; attempt <= CONFIG_ATTEMPTS && !acked; ++attempt) {
    log::messagef(SERIAL_LOG, log::Level::Info,
                  "Serial {}: sending radio config (attempt {}/{}): freq={} sf={} bw={} cr={} txp={}", name, attempt,
                  CONFIG_ATTEMPTS, requested.frequency, requested.spreading_factor, requested.bandwidth,
                  requested.coding_rate, requested.tx_power);
    if (auto ec = co_await write_framed(link, config)) {
      log::messagef(SERIAL_LOG, log::Level::Warn, "Serial {}: config write failed: {}", name, ec.message());
      co_return BringUpPortLost{};
    }
    const FrameHandler on_ack = ack_handler();
    const ReadResult r = co_await read_frames(link, buffer, Clock::now() + BRING_UP_WAIT, on_ack);
    // Data means that the handler accepted a frame, which here can only be the acknowledgement.
    if (r.status == ReadStatus::Data) {
      log::messagef(SERIAL_LOG, log::Level::Info, "Serial {}: radio config ACK received", name);
      acked = true;
    } else if (r.status == ReadStatus::Timeout) {
      log::messagef(SERIAL_LOG, log::Level::Warn, "Serial {}: config ACK timeout (attempt {})", name, attempt);
    } else {
      if (r.status == ReadStatus::Error)
        log::messagef(SERIAL_LOG, log::Level::Warn, "Serial {}: config ACK read error: {}", name, r.error.message());
      co_return BringUpPortLost{};
    }
  }
  if (acked) {
    log::messagef(SERIAL_LOG, log::Level::Debug,
                  "Serial {}: radio config acknowledged — asking the board what it is running, because the legacy "
                  "ACK is sent for a config that only reached the flash page",
                  name);
  } else {
    log::messagef(SERIAL_LOG, log::Level::Warn,
                  "Serial {}: radio config not acknowledged after {} attempts — asking the board what it is running",
                  name, CONFIG_ATTEMPTS);
  }

  // Sent with or without an acknowledgement, since the board may be running the requested profile
  // even when its answer was lost.
  const quonet_core::Bytes radio_query = radio_query_frame();
  if (auto ec = co_await write_framed(link, radio_query)) {
    log::messagef(SERIAL_LOG, log::Level::Warn, "Serial {}: radio query write failed: {}", name, ec.message());
    co_return BringUpPortLost{};
  }
  // Declared ahead of the handler, which writes to both through references while the wait runs.
  std::optional<RadioConfigBlock> running;
  bool dead_radio = false;
  const FrameHandler on_radio_report = radio_report_handler(name, running, dead_radio);
  const ReadResult q = co_await read_frames(link, buffer, Clock::now() + BRING_UP_WAIT, on_radio_report);
  // A timeout is not fatal: running stays empty and dead_radio false, so the outcome rests on
  // acked below.
  if (q.status == ReadStatus::Timeout) {
    log::messagef(SERIAL_LOG, log::Level::Warn, "Serial {}: no radio report within {} of the radio query", name, "2s");
  } else if (q.status == ReadStatus::Eof) {
    log::messagef(SERIAL_LOG, log::Level::Debug, "Serial {}: EOF while waiting for the radio report", name);
    co_return BringUpPortLost{};
  } else if (q.status == ReadStatus::Error) {
    log::messagef(SERIAL_LOG, log::Level::Warn, "Serial {}: radio report read error: {}", name, q.error.message());
    co_return BringUpPortLost{};
  }

  if (running) {
    // Only the airtime settings are compared, so a board reporting another TX power still counts
    // as running the requested profile. A differing profile is handed back so that the caller
    // learns the real one.
    if (same_radio_profile(*running, requested)) co_return BringUpRequested{};
    co_return BringUpRunning{*running};
  }
  if (!dead_radio) {
    // With no readable profile and no sign of a dead radio, an unacknowledged config means
    // refused, and an acknowledged one is taken at its word.
    if (!acked) co_return BringUpRefused{};
    log::messagef(SERIAL_LOG, log::Level::Debug,
                  "Serial {}: the board acked the radio config but its running profile could not be read (no radio "
                  "report); coming up on the requested profile",
                  name);
    co_return BringUpRequested{};
  }

  // Reached only when the board refused the radio query with one of the two no-radio reasons. The
  // media query adds detail to that diagnosis and cannot overturn it.
  const quonet_core::Bytes media_query = media_query_frame();
  // The write yields an error code, which tests true on failure.
  if (co_await write_framed(link, media_query)) co_return BringUpPortLost{};
  std::optional<MediaState> media;
  const FrameHandler on_media_report = media_report_handler(media);
  const ReadResult m = co_await read_frames(link, buffer, Clock::now() + BRING_UP_WAIT, on_media_report);
  // A timeout still ends in the dead radio result, just with empty media, whereas a lost port
  // replaces the diagnosis.
  if (m.status == ReadStatus::Timeout) {
    log::messagef(SERIAL_LOG, log::Level::Debug,
                  "Serial {}: no media report within {} of the media query, so the dead-radio diagnosis cannot name "
                  "the carriers",
                  name, "2s");
  } else if (m.status != ReadStatus::Data) {
    co_return BringUpPortLost{};
  }
  co_return BringUpDeadRadio{media};
}

}  // namespace quonet_std::interfaces::serial
