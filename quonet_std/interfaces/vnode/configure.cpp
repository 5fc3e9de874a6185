/*
 * Finds a VNode modem on a serial port, programs its radio and looks at what it answers. Both
 * configure functions begin with detect, which sends a query and collects answers for a fixed
 * time, and both validate the settings before writing one burst of frames. The single-radio path
 * then waits for the bytes to leave, gathers confirmations and fails on a contradiction, while the
 * multi-vport path only logs the answers. Received bytes pass through a deframer into the record a
 * WindowTarget points at. One ReadLog serves all windows of a configuration, so its thinning spans
 * them.
 */
#include "quonet_std/interfaces/vnode/configure.h"

#include <fmt/format.h>

#include <array>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "quonet_core/framing/kiss.h"
#include "quonet_core/log.h"
#include "quonet_std/duration_text.h"
#include "quonet_std/interfaces/vnode/command.h"
#include "quonet_std/thinned_log.h"

namespace quonet_std::interfaces::vnode {

// Named, not anonymous: its records live in coroutine frames.
namespace configure_detail {

namespace log = quonet_core::log;
using Clock = std::chrono::steady_clock;
using quonet_core::framing::KissDeframer;
using quonet_core::framing::KissFrame;

constexpr std::size_t CONFIG_READ_CHUNK = 256;
constexpr std::size_t CONFIG_FRAME_LIMIT = 508;
// A window runs its full length even when the answers are already in. A successful single-radio
// configuration therefore takes at least 200 + 250 + 2000 + 300 = 2750 ms, unless the stream ends
// early.
constexpr auto DETECT_WINDOW = std::chrono::milliseconds(200);
constexpr auto CONFIRM_WINDOW = std::chrono::seconds(2);
constexpr auto SETTLE_BEFORE_CONFIRM = std::chrono::milliseconds(250);
constexpr auto SETTLE_AFTER_CONFIRM = std::chrono::milliseconds(300);
// Time for the configuration bytes to leave the port; a few milliseconds at
// the line speed, so a port that needs longer has stopped taking bytes.
constexpr auto CONFIG_DRAIN_LIMIT = std::chrono::seconds(1);
constexpr auto OPEN_SETTLE = std::chrono::seconds(2);
constexpr auto MULTI_DRAIN_WINDOW = std::chrono::milliseconds(250);

// Suspends only the calling coroutine; other work on the same executor goes on meanwhile.
asio::awaitable<void> sleep_for(Clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Shows at most the first 32 bytes, as in "[c0, 08]". The min is needed because asking a span for
// more bytes than it has is undefined.
std::string hex_list(std::span<const std::uint8_t> bytes) {
  return fmt::format("[{:02x}]", fmt::join(bytes.first(std::min<std::size_t>(bytes.size(), 32)), ", "));
}

// The info line of every read, a line a second: a device that streams junk
// at the windows would otherwise write one per 256 bytes. The last read a
// window held back is told at its end with the count of the others, so
// the window's story ends where the device's does.
class ReadLog {
 public:
  // Logs the read when the thinning lets it through, otherwise keeps its length and text in place
  // of the previous held one. The text is made at once because the caller's buffer is overwritten
  // by the next read.
  void read(std::span<const std::uint8_t> bytes) {
    if (auto suffix = thin_.pass()) {
      log::messagef(VNODE_LOG, log::Level::Info, "vnode read {} bytes: {}{}", bytes.size(), hex_list(bytes), *suffix);
      return;
    }
    last_len_ = bytes.size();
    last_hex_ = hex_list(bytes);
  }
  void window_end() {
    const std::uint64_t held = thin_.take_held();
    if (held == 0) return;
    // The last held read is told by this very line, so the suffix counts one less: with five held
    // back it speaks of four.
    log::messagef(VNODE_LOG, log::Level::Info, "vnode read {} bytes: {}{}", last_len_, last_hex_,
                  ThinnedLog::suffix(held - 1));
  }

 private:
  ThinnedLog thin_;
  // Describes the latest held-back read, and is meaningful only while the count of held reads is
  // not zero.
  std::size_t last_len_ = 0;
  std::string last_hex_;
};

// Declared ahead because the window reader below hands frames to these recorders, while
// Confirmations is defined further down.
struct Confirmations;
void record_detection(VNodeDetection& d, const KissFrame& frame);
void record_confirmation(Confirmations& c, const KissFrame& frame);

// What a window collects: the detection result or the confirmations.
struct WindowTarget {
  // Neither pointer owns its record, which must outlive the awaited window. With both null the
  // window still reads and logs, but records nothing.
  VNodeDetection* detection = nullptr;
  Confirmations* confirmations = nullptr;
};

// Reads until the window's deadline or the end of the stream, recording
// each complete frame. Only a read error fails.
asio::awaitable<std::expected<void, VNodeConfigError>> read_window_frames(radio::SerialPort& port,
                                                                          Clock::duration length, WindowTarget target,
                                                                          ReadLog& reads) {
  // Fixed once for the whole window, so bytes that keep arriving do not prolong it.
  const auto deadline = Clock::now() + length;
  // Lives as long as the window: a frame split over two reads is put together, but one still
  // incomplete at the deadline is dropped and does not reach the next window.
  KissDeframer deframer(CONFIG_FRAME_LIMIT);
  std::array<std::uint8_t, CONFIG_READ_CHUNK> buffer{};
  std::vector<KissFrame> frames;
  for (;;) {
    const auto now = Clock::now();
    // Tested before each read, so a device that never stops sending cannot keep the loop going
    // past the deadline.
    if (now >= deadline) co_return std::expected<void, VNodeConfigError>{};
    auto got = co_await port.read_some_until(buffer, deadline);
    if (!got) {
      // Running out of time is the normal end of a window, not a failure; the caller judges by
      // what was recorded.
      if (got.error() == asio::error::timed_out) {
        log::messagef(VNODE_LOG, log::Level::Debug, "vnode read timeout ({} remaining)",
                      compact_duration_text(deadline - now));
        co_return std::expected<void, VNodeConfigError>{};
      }
      // A closed stream also counts as success here. In the detect window that leads to "device
      // not detected" when no answer came before it, not to a serial port error.
      if (got.error() == asio::error::eof) co_return std::expected<void, VNodeConfigError>{};
      co_return std::unexpected(VNodeConfigError::serial_port(got.error().message()));
    }
    const std::span<const std::uint8_t> bytes(buffer.data(), *got);
    reads.read(bytes);
    // The vector is reused between reads. A frame left over from the previous one would be
    // recorded again, and for chip types that would add the same ports twice.
    frames.clear();
    quonet_core::framing::kiss_deframer_push(deframer, bytes, frames);
    for (const auto& frame : frames) {
      log::messagef(VNODE_LOG, log::Level::Debug, "vnode KISS frame: cmd=0x{:02x} len={}", frame.command,
                    frame.payload.size());
      if (target.detection != nullptr) record_detection(*target.detection, frame);
      if (target.confirmations != nullptr) record_confirmation(*target.confirmations, frame);
    }
  }
}

// The window with its held-back read told at its end.
asio::awaitable<std::expected<void, VNodeConfigError>> read_window(radio::SerialPort& port, Clock::duration length,
                                                                   WindowTarget target, ReadLog& reads) {
  // The result is held until the log has been closed, so the last held-back read is also told when
  // the window failed.
  auto result = co_await read_window_frames(port, length, target, reads);
  reads.window_end();
  co_return result;
}

// Bytes after the fourth are ignored. Each byte is widened to 32 unsigned bits before the shift,
// since a promoted int would be signed and a top byte of 0x80 or more would reach its sign bit.
std::optional<std::uint32_t> be32(std::span<const std::uint8_t> p) {
  if (p.size() < 4) return std::nullopt;
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::optional<std::uint8_t> first_byte(std::span<const std::uint8_t> p) {
  if (p.empty()) return std::nullopt;
  return p[0];
}

// What the modem says it has set. An empty field means that no usable answer came, which is kept
// apart from an answer of zero because check_confirmations skips the one and compares the other.
struct Confirmations {
  std::optional<std::uint32_t> frequency;
  std::optional<std::uint32_t> bandwidth;
  std::optional<std::uint8_t> tx_power;
  std::optional<std::uint8_t> spreading_factor;
  std::optional<std::uint8_t> coding_rate;
  std::optional<std::uint8_t> radio_state;
};

// A later confirmation replaces an earlier one; an unusable payload leaves
// what was there.
template <typename T>
void keep(std::optional<T>& slot, std::optional<T> value) {
  if (value) slot = value;
}

void record_confirmation(Confirmations& c, const KissFrame& frame) {
  const std::span<const std::uint8_t> p = frame.payload;
  switch (static_cast<VNodeCommand>(frame.command)) {
    case VNodeCommand::Frequency:
      keep(c.frequency, be32(p));
      break;
    case VNodeCommand::Bandwidth:
      keep(c.bandwidth, be32(p));
      break;
    case VNodeCommand::TxPower:
      keep(c.tx_power, first_byte(p));
      break;
    case VNodeCommand::SpreadingFactor:
      keep(c.spreading_factor, first_byte(p));
      break;
    case VNodeCommand::CodingRate:
      keep(c.coding_rate, first_byte(p));
      break;
    case VNodeCommand::RadioState:
      keep(c.radio_state, first_byte(p));
      break;
    default:
      break;
  }
}

void record_detection(VNodeDetection& d, const KissFrame& frame) {
  const std::span<const std::uint8_t> p = frame.payload;
  switch (static_cast<VNodeCommand>(frame.command)) {
    case VNodeCommand::Detect:
      // The flag is set by the right answer byte and not cleared by a wrong one, so stray Detect
      // frames do not undo a detection.
      if (!p.empty() && p[0] == VNODE_DETECT_ANSWER) d.detected = true;
      break;
    case VNodeCommand::FirmwareVersion:
      // Unlike a confirmation, a later report of fewer than two bytes clears the version stored
      // before, and detect then finds no firmware.
      d.firmware = p.size() >= 2 ? std::optional<VNodeFirmware>(VNodeFirmware{p[0], p[1]}) : std::nullopt;
      break;
    case VNodeCommand::BoardDescriptor:
      d.board = first_byte(p);
      break;
    case VNodeCommand::BoardDescriptor2:
      d.board2 = first_byte(p);
      break;
    case VNodeCommand::ChipTypes:
      // Entries are appended, so several reports in one window add up. The total is later taken as
      // the number of vports on the device.
      for (const std::uint8_t chip : parse_chip_types(p)) d.chip_types.push_back(chip);
      break;
    default:
      break;
  }
}

// Silence from the modem is only noted at debug level; it does not fail the configuration.
void log_missing(std::string_view name, const Confirmations& c) {
  const auto missing = [&](bool present, std::string_view what) {
    if (!present) log::messagef(VNODE_LOG, log::Level::Debug, "{}: no {} confirmation received", name, what);
  };
  missing(c.frequency.has_value(), "frequency");
  missing(c.bandwidth.has_value(), "bandwidth");
  missing(c.tx_power.has_value(), "tx_power");
  missing(c.spreading_factor.has_value(), "spreading factor");
  missing(c.coding_rate.has_value(), "coding rate");
  missing(c.radio_state.has_value(), "radio_state");
}

// Returns the text of the first contradiction found, or nothing when every answer that came agrees
// with the request. With no answers at all it also returns nothing.
std::optional<std::string> check_confirmations(std::string_view name, const radio::RadioParams& r,
                                               const Confirmations& c) {
  if (c.frequency) {
    // Both values are unsigned, so the smaller is taken from the larger; the other way round would
    // wrap to a huge number. A difference of up to 100 Hz passes: for 868100000 Hz an answer of
    // 868099950 is accepted and 868099899 is refused.
    const auto diff = c.frequency > r.frequency ? *c.frequency - r.frequency : r.frequency - *c.frequency;
    if (diff > 100) return fmt::format("frequency: requested {} Hz, got {} Hz", r.frequency, *c.frequency);
  }
  if (c.bandwidth && *c.bandwidth != r.bandwidth) {
    return fmt::format("bandwidth: requested {} Hz, got {} Hz", r.bandwidth, *c.bandwidth);
  }
  if (c.tx_power) {
    // A board may fall short of a power nobody chose. If 17 dBm was the default, an answer of 14
    // is logged and accepted; if 17 was configured, 14 is a mismatch. An answer above the request
    // is refused in both cases.
    if (*c.tx_power < r.tx_power && r.tx_power_defaulted) {
      log::messagef(VNODE_LOG, log::Level::Info,
                    "{}: board maximum is {} dBm, below the {} dBm default request; using {} dBm", name, *c.tx_power,
                    r.tx_power, *c.tx_power);
    } else if (*c.tx_power != r.tx_power) {
      return fmt::format("tx_power: requested {} dBm, got {} dBm", r.tx_power, *c.tx_power);
    }
  }
  if (c.spreading_factor && *c.spreading_factor != r.spreading_factor) {
    return fmt::format("sf: requested {}, got {}", r.spreading_factor, *c.spreading_factor);
  }
  if (c.coding_rate && *c.coding_rate != r.coding_rate) {
    return fmt::format("cr: requested {}, got {}", r.coding_rate, *c.coding_rate);
  }
  // Any value but zero counts as on. The burst switches the radio off first and on last, so if
  // both are answered, the later answer has replaced the earlier zero by now.
  if (c.radio_state && *c.radio_state == 0) return std::string("radio did not turn on");
  return std::nullopt;
}

}  // namespace configure_detail

using namespace configure_detail;

std::string display_text(const VNodeConfigError& error) {
  switch (error.kind) {
    case VNodeConfigError::Kind::SerialPort:
      return fmt::format("serial port error: {}", error.detail);
    case VNodeConfigError::Kind::NotDetected:
      return "device not detected";
    // The detail is already a whole sentence made by detect, so it gets no prefix.
    case VNodeConfigError::Kind::FirmwareTooOld:
      return error.detail;
    case VNodeConfigError::Kind::Mismatch:
      return fmt::format("radio config mismatch: {}", error.detail);
  }
  return error.detail;
}

// The order matters: the radio goes off first and comes on last, after all its settings. An
// airtime limit that is not set sends no frame at all, so the modem hears nothing about it.
quonet_core::Bytes vnode_config_burst(const radio::RadioParams& radio) {
  quonet_core::Bytes out;
  // Enough without regrowth: with both limits the nine frames take 44 bytes, and escaping all 17
  // payload bytes would make it 61.
  out.reserve(64);
  const auto add = [&](const quonet_core::Bytes& frame) { out.insert(out.end(), frame.begin(), frame.end()); };
  add(vnode_radio_state_frame(0));
  add(vnode_frequency_frame(radio.frequency));
  add(vnode_bandwidth_frame(radio.bandwidth));
  add(vnode_tx_power_frame(radio.tx_power));
  add(vnode_spreading_factor_frame(radio.spreading_factor));
  add(vnode_coding_rate_frame(radio.coding_rate));
  if (radio.airtime_limit_short) add(vnode_airtime_limit_short_frame(*radio.airtime_limit_short));
  if (radio.airtime_limit_long) add(vnode_airtime_limit_long_frame(*radio.airtime_limit_long));
  add(vnode_radio_state_frame(1));
  return out;
}

namespace configure_detail {

// Writes the query, reads the detect window and checks that a VNode with
// recent enough firmware answered.
asio::awaitable<std::expected<VNodeDetection, VNodeConfigError>> detect(radio::SerialPort& port,
                                                                        std::span<const std::uint8_t> query,
                                                                        ReadLog& reads) {
  if (auto written = co_await port.write_all(query); !written) {
    co_return std::unexpected(VNodeConfigError::serial_port(written.error().message()));
  }
  VNodeDetection detection;
  const WindowTarget target{&detection, nullptr};
  if (auto read = co_await read_window(port, DETECT_WINDOW, target, reads); !read) {
    co_return std::unexpected(read.error());
  }
  // Both the detect answer and a firmware version are required. Board descriptors and chip types
  // may be missing without failing the detection.
  if (!detection.detected || !detection.firmware)
    co_return std::unexpected(VNodeConfigError{VNodeConfigError::Kind::NotDetected, {}});
  const VNodeFirmware fw = *detection.firmware;
  // The minor number counts only when the major ones are equal. If the minimum were 2.5, then 1.9
  // and 2.4 would be refused and 3.0 accepted.
  if (fw.major < VNODE_MIN_FIRMWARE_MAJOR ||
      (fw.major == VNODE_MIN_FIRMWARE_MAJOR && fw.minor < VNODE_MIN_FIRMWARE_MINOR)) {
    co_return std::unexpected(VNodeConfigError{VNodeConfigError::Kind::FirmwareTooOld,
                                               fmt::format("firmware {}.{} below minimum {}.{}", fw.major, fw.minor,
                                                           VNODE_MIN_FIRMWARE_MAJOR, VNODE_MIN_FIRMWARE_MINOR)});
  }
  co_return detection;
}

}  // namespace configure_detail

using namespace configure_detail;

// Each vport gets its settings and then its radio-on frame before the next vport begins. In
// contrast to the single-radio burst, no radio-off frame leads. The radio pointer of each entry is
// dereferenced unchecked and must not be null.
quonet_core::Bytes vnode_multi_config_burst(std::span<const VportRadio> vports) {
  quonet_core::Bytes out;
  out.reserve(64 * vports.size());
  for (const VportRadio& v : vports) {
    const radio::RadioParams& r = *v.radio;
    const auto add = [&](const quonet_core::Bytes& frame) {
      // The select prefix goes before each single frame, not once per vport, so no frame relies on
      // a selection made earlier.
      const quonet_core::Bytes selected = vnode_vport_select(v.vport, frame);
      out.insert(out.end(), selected.begin(), selected.end());
    };
    add(vnode_frequency_frame(r.frequency));
    add(vnode_bandwidth_frame(r.bandwidth));
    add(vnode_tx_power_frame(r.tx_power));
    add(vnode_spreading_factor_frame(r.spreading_factor));
    add(vnode_coding_rate_frame(r.coding_rate));
    if (r.airtime_limit_short) add(vnode_airtime_limit_short_frame(*r.airtime_limit_short));
    if (r.airtime_limit_long) add(vnode_airtime_limit_long_frame(*r.airtime_limit_long));
    add(vnode_radio_state_frame(1));
  }
  return out;
}

asio::awaitable<std::expected<VNodeDetection, VNodeConfigError>> vnode_multi_configure(
    radio::SerialPort& port, std::string_view name, std::span<const VportRadio> vports) {
  ReadLog reads;
  auto detected = co_await detect(port, vnode_multi_detect_query(), reads);
  if (!detected) co_return std::unexpected(std::move(detected.error()));
  const std::size_t reported = detected->chip_types.size();
  // Every vport is checked before anything is sent, so that a refused one
  // leaves the modem as it was.
  for (const VportRadio& v : vports) {
    const radio::RadioParams& r = *v.radio;
    if (auto valid =
            radio::validate_radio_params(r.frequency, r.bandwidth, r.tx_power, r.spreading_factor, r.coding_rate);
        !valid) {
      co_return std::unexpected(
          VNodeConfigError::mismatch(fmt::format("{}: {}", v.name, radio::display_text(valid.error()))));
    }
    // A modem that reported no chip types is taken at its word for any vport.
    if (reported != 0 && reported <= v.vport) {
      // Vports count from zero: with two reported, 0 and 1 exist and 2 is refused.
      co_return std::unexpected(VNodeConfigError::mismatch(fmt::format(
          "vport {} for {} does not exist on device ({} vports reported)", v.vport, v.name, reported)));
    }
  }
  const quonet_core::Bytes burst = vnode_multi_config_burst(vports);
  log::messagef(VNODE_LOG, log::Level::Info, "vnode: sending {} config bytes", burst.size());
  if (auto written = co_await port.write_all(burst); !written) {
    co_return std::unexpected(VNodeConfigError::serial_port(written.error().message()));
  }
  // The wait starts when the write completes, as this path does not drain the port first.
  co_await sleep_for(SETTLE_BEFORE_CONFIRM);
  // The answers are only logged; a failing read just ends the window.
  const WindowTarget nowhere;
  (void)co_await read_window(port, MULTI_DRAIN_WINDOW, nowhere, reads);
  log::messagef(VNODE_LOG, log::Level::Info, "{}: multi-vport configured ({} vports, device reported {} chip types)",
                name, vports.size(), reported);
  co_return std::move(*detected);
}

asio::awaitable<std::expected<VNodeDetection, VNodeConfigError>> vnode_configure(radio::SerialPort& port,
                                                                                 std::string_view name,
                                                                                 const radio::RadioParams& radio) {
  // Shared by the detect and confirm windows, so the limit on read lines holds across the whole
  // configuration.
  ReadLog reads;
  auto detected = co_await detect(port, vnode_detect_query(), reads);
  if (!detected) co_return std::unexpected(std::move(detected.error()));
  VNodeDetection detection = std::move(*detected);
  // Comes after detection but before any setting is sent. With bad settings and no modem present,
  // the caller is therefore told that the device was not detected.
  if (auto valid = radio::validate_radio_params(radio.frequency, radio.bandwidth, radio.tx_power,
                                                radio.spreading_factor, radio.coding_rate);
      !valid) {
    co_return std::unexpected(VNodeConfigError::mismatch(radio::display_text(valid.error())));
  }

  const quonet_core::Bytes burst = vnode_config_burst(radio);
  log::messagef(VNODE_LOG, log::Level::Info, "vnode: sending {} config bytes", burst.size());
  if (auto written = co_await port.write_all(burst); !written) {
    co_return std::unexpected(VNodeConfigError::serial_port(written.error().message()));
  }
  // The settle wait below counts from the bytes' leaving the port, not from
  // their hand-over to the kernel.
  if (auto drained = co_await port.drain(CONFIG_DRAIN_LIMIT); !drained) {
    co_return std::unexpected(VNodeConfigError::serial_port(drained.error().message()));
  }
  log::messagef(VNODE_LOG, log::Level::Info, "vnode: config sent and flushed");

  // Nothing is read during this wait; answers that arrive early stay in the port's receive buffer
  // for the window that follows.
  co_await sleep_for(SETTLE_BEFORE_CONFIRM);
  Confirmations confirmations;
  const WindowTarget target{nullptr, &confirmations};
  if (auto read = co_await read_window(port, CONFIRM_WINDOW, target, reads); !read) {
    co_return std::unexpected(read.error());
  }
  // Runs before the check so that missing answers are logged even when another answer turns out to
  // be a mismatch.
  log_missing(name, confirmations);
  if (auto mismatch = check_confirmations(name, radio, confirmations)) {
    co_return std::unexpected(VNodeConfigError::mismatch(std::move(*mismatch)));
  }
  co_await sleep_for(SETTLE_AFTER_CONFIRM);
  co_return detection;
}

// The path is taken by reference and an asio awaitable starts only when awaited, so the path must
// stay alive until this has finished. A failed open returns at once; only an opened port is given
// the two seconds to settle.
asio::awaitable<std::expected<radio::SerialPort, VNodeConfigError>> open_vnode_port(const std::filesystem::path& path) {
  const auto executor = co_await asio::this_coro::executor;
  auto port = radio::open_serial_port(executor, path, radio::SerialSettings{});
  if (!port) co_return std::unexpected(VNodeConfigError::serial_port(port.error().message()));
  co_await sleep_for(OPEN_SETTLE);
  co_return std::move(*port);
}

}  // namespace quonet_std::interfaces::vnode
