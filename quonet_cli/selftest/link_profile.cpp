/*
 * Turns the daemon's interface report into the pacing of its slowest usable radio interface and
 * works out waiting times from that. derive_link_profile() reads the JSON; choose_pricing_input()
 * lets the node's own interface take its place; the two price functions then compute a drain
 * window and a re-announce slot, each with a text that shows its sums. Times are whole
 * milliseconds, and a field that is missing or malformed counts as not reported rather than as an
 * error.
 */
#include "quonet_cli/selftest/link_profile.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quonet_core/saturating.h"
#include "quonet_std/text_render.h"

namespace quonet_cli::selftest {

namespace {

using quonet_core::saturating_add;
using quonet_core::saturating_mul;
using quonet_std::driver::FixedAcquisition;
using quonet_std::driver::PerFrameAcquisition;

// Airtime is payload time plus 20 % for preamble and header.
constexpr std::uint64_t FRAME_OVERHEAD_PERCENT = 20;
constexpr std::uint64_t CONTENTION_WINDOWS = 2;
constexpr std::uint64_t HOLD_DIVISOR = 2;
constexpr std::uint64_t ACQUISITIONS = 2;
// Announces may have 2 % of an interface: one per 50 announce airtimes.
constexpr std::uint64_t ANNOUNCE_SHARE_PERCENT = 2;

// For the texts only; the calculations stay in whole milliseconds.
double seconds(std::uint64_t ms) { return static_cast<double>(ms) / 1000.0; }

// A finite, non-negative number of seconds as whole milliseconds.
std::optional<std::uint64_t> duration_ms(const nlohmann::json& entry, const char* key) {
  // Missing, not a number, negative and not finite all give none, whereas a reported 0 stays 0.
  // Fractions of a millisecond are dropped: 0.0015 seconds become 1.
  const auto found = entry.find(key);
  if (found == entry.end() || !found->is_number()) return std::nullopt;
  const double value = found->get<double>();
  if (!std::isfinite(value) || value < 0.0) return std::nullopt;
  return quonet_core::saturating_cast<std::uint64_t>(std::floor(value * 1000.0));
}

// A float's shortest decimal form, never with an exponent. Bitrates reach
// here only from 1 to 2^32 - 1, where fmt's shortest form has none either.
std::string shortest(double value) { return fmt::format("{}", value); }

struct Bitrate {
  std::uint32_t bps = 0;
  std::string note;
};

// Takes integers and floats from 1 to the largest 32-bit value and records in the note how the
// figure was reported, since it ends up in the printed description.
std::optional<Bitrate> usable_bitrate(const nlohmann::json& entry) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint32_t>::max();
  const auto found = entry.find("bitrate");
  if (found == entry.end()) return std::nullopt;
  if (found->is_number_integer()) {
    // The library may hold a positive number in its signed type as well, so only values below 1
    // are turned away here.
    if (!found->is_number_unsigned() && found->get<std::int64_t>() < 1) return std::nullopt;
    const auto value = found->get<std::uint64_t>();
    if (value < 1 || value > MAX) return std::nullopt;
    return Bitrate{static_cast<std::uint32_t>(value), "reported as an integer"};
  }
  if (!found->is_number_float()) return std::nullopt;
  const double value = found->get<double>();
  // Checked before the cast below, which is undefined for a double outside the target's range. A
  // value of 0.5 is refused and cannot become a bitrate of 0.
  if (!std::isfinite(value) || value < 1.0 || value > static_cast<double>(MAX)) return std::nullopt;
  // 1200.7 becomes 1200 with the note "floored from the float 1200.7".
  const double whole = std::trunc(value);
  const std::string note = whole == value ? fmt::format("reported as the float {}", shortest(value))
                                          : fmt::format("floored from the float {}", shortest(value));
  return Bitrate{static_cast<std::uint32_t>(whole), note};
}

quonet_std::driver::Acquisition acquisition_of(const nlohmann::json& entry) {
  const auto floor_ms = duration_ms(entry, "tx_acquisition_max");
  if (!floor_ms) return std::monostate{};
  const auto slots = entry.find("tx_acquisition_frame_slots");
  // A whole number above 0, whichever integer type the reply gave it.
  const bool whole_slots = slots != entry.end() && slots->is_number_integer() &&
                           (slots->is_number_unsigned() || slots->get<std::int64_t>() > 0);
  // The sign was tested above, before this conversion to unsigned, where a negative count would
  // turn into a huge one.
  if (whole_slots && slots->get<std::uint64_t>() > 0) return PerFrameAcquisition{slots->get<std::uint64_t>(), *floor_ms};
  return FixedAcquisition{*floor_ms};
}

std::string profile_description(const std::string& name, const Bitrate& bitrate, const InterfacePacing& pacing) {
  // Without a jitter ceiling the text stops here, even if a spread or an acquisition was reported.
  if (!pacing.tx_jitter_max_ms) {
    return fmt::format(
        "the daemon's `{}` ({} bps {}; it reports no pre-TX jitter ceiling, so the handover goes unaccounted)", name,
        bitrate.bps, bitrate.note);
  }
  const std::string spread = pacing.tx_hold_spread_max_ms
                                 ? fmt::format(" of which {} ms is the per-frame spread", *pacing.tx_hold_spread_max_ms)
                                 : std::string(", all of it contention");
  // Stays empty when the daemon reports no acquisition.
  std::string acquisition;
  if (const auto* fixed = std::get_if<FixedAcquisition>(&pacing.acquisition)) {
    acquisition = fmt::format(", acquisition {} ms", fixed->ms);
  } else if (const auto* per_frame = std::get_if<PerFrameAcquisition>(&pacing.acquisition)) {
    acquisition = fmt::format(", acquisition {} slots of one frame's airtime, at least {} ms", per_frame->slots,
                              per_frame->floor_ms);
  }
  return fmt::format("the daemon's `{}` ({} bps {}, jitter ceiling {} ms{}{})", name, bitrate.bps, bitrate.note,
                     *pacing.tx_jitter_max_ms, spread, acquisition);
}

std::string acquisition_note(const InterfacePacing& pacing, std::uint64_t air_ms) {
  if (const auto* fixed = std::get_if<FixedAcquisition>(&pacing.acquisition)) {
    return fmt::format("{:.2f}s of fixed contention slots, whatever the frame", seconds(fixed->ms));
  }
  if (const auto* per_frame = std::get_if<PerFrameAcquisition>(&pacing.acquisition)) {
    return fmt::format("{} contention slots, each floored at the {:.2f}s the frame is on the air, at least {:.2f}s",
                       per_frame->slots, seconds(air_ms), seconds(per_frame->floor_ms));
  }
  return "the daemon reports none, so taking the channel goes unaccounted";
}

}  // namespace

// Keeps the interface with the lowest bitrate, so that the waits are sized for the slowest one.
// Entries that are unfit are skipped one by one; only a reply without the array, or without a
// single fit entry, is an error.
std::expected<LinkProfile, std::string> derive_link_profile(const nlohmann::json& reply) {
  if (!reply.is_object()) return std::unexpected("payload carries no `interfaces` array");
  const auto interfaces = reply.find("interfaces");
  if (interfaces == reply.end() || !interfaces->is_array()) {
    return std::unexpected("payload carries no `interfaces` array");
  }
  std::optional<LinkProfile> kept;
  for (const nlohmann::json& entry : *interfaces) {
    // The presence of `airtime_short` is what marks an entry as radio; its value is not read.
    if (!entry.is_object() || !entry.contains("airtime_short")) continue;
    const auto bitrate = usable_bitrate(entry);
    if (!bitrate) continue;
    // The first of equal bitrates stays.
    if (kept && kept->pacing.bitrate <= bitrate->bps) continue;
    InterfacePacing pacing;
    pacing.bitrate = bitrate->bps;
    pacing.tx_jitter_max_ms = duration_ms(entry, "tx_jitter_max");
    pacing.tx_hold_spread_max_ms = duration_ms(entry, "tx_hold_spread_max");
    pacing.acquisition = acquisition_of(entry);
    const auto name = entry.find("name");
    // The description is printed; a name can come from elsewhere on the
    // network (an auto-connected interface's).
    const std::string name_text = name != entry.end() && name->is_string()
                                      ? quonet_std::terminal_text(name->get_ref<const std::string&>())
                                      : "<unnamed>";
    kept = LinkProfile{pacing, profile_description(name_text, *bitrate, pacing)};
  }
  if (!kept) return std::unexpected("the daemon reports no radio interface with a usable bitrate");
  return std::move(*kept);
}

// The node's own interface wins whenever its bitrate is known. A bitrate of 0 counts as unknown
// and passes `sizing` on unchanged, its reason for having no profile included.
LinkSizing choose_pricing_input(const std::optional<InterfacePacing>& own, const LinkSizing& sizing) {
  if (own && own->bitrate != 0) return LinkSizing{LinkProfile{*own, "this node's own next-hop interface"}, {}};
  return sizing;
}

// What taking the channel costs one sender. With 3 slots and a floor of 500 ms, a frame of 100 ms
// costs 500 and one of 300 ms costs 900. None means not reported, which differs from a cost of 0.
std::optional<std::uint64_t> acquisition_ms(const InterfacePacing& pacing, std::uint64_t air_ms) {
  if (const auto* fixed = std::get_if<FixedAcquisition>(&pacing.acquisition)) return fixed->ms;
  if (const auto* per_frame = std::get_if<PerFrameAcquisition>(&pacing.acquisition)) {
    return std::max(saturating_mul(per_frame->slots, air_ms), per_frame->floor_ms);
  }
  return std::nullopt;
}

// Prices the time `frames` frames need to leave, plus a tail for the last one. Ten frames of 500
// bytes at 5000 bps, with a jitter of 1500 ms, a spread of 500 and a fixed acquisition of 200,
// give payload 800, air 960, contention 1000, hold 960 + 2000 + 500 = 3460, per frame 1730, tail
// 4420, and a window of 17300 + 4420 + 400 = 22120 ms.
DrainPrice price_drain_window(std::uint64_t frames, std::uint64_t frame_size, const LinkSizing& input,
                              std::chrono::milliseconds fixed_window) {
  // Also keeps the division by the bitrate from meeting a zero. The fixed window is passed through
  // with a tail of 0.
  if (!input.profile || input.profile->pacing.bitrate == 0) {
    return DrainPrice{fmt::format("no on-air bitrate to price airtime against; fixed {:.1f}s, and nothing priced to "
                                  "wait out past it",
                                  seconds(static_cast<std::uint64_t>(fixed_window.count()))),
                      fixed_window, std::chrono::milliseconds{0}};
  }
  const InterfacePacing& p = input.profile->pacing;
  // 8000 is 8 bits per byte times 1000 ms per second. The product saturates, so a huge size cannot
  // wrap into a short time.
  const std::uint64_t payload = saturating_mul(frame_size, 8000) / p.bitrate;
  const std::uint64_t air = saturating_mul(payload, 10 * (100 + FRAME_OVERHEAD_PERCENT)) / 1000;
  const std::uint64_t jitter = p.tx_jitter_max_ms.value_or(0);
  // Capped at the jitter, or the subtraction below would wrap: a jitter of 300 and a spread of 500
  // give a spread of 300 and no contention. With no spread reported, the whole jitter is
  // contention.
  const std::uint64_t spread = p.tx_hold_spread_max_ms ? std::min(*p.tx_hold_spread_max_ms, jitter) : 0;
  const std::uint64_t contention = jitter - spread;
  const std::uint64_t hold = saturating_add(saturating_add(air, saturating_mul(CONTENTION_WINDOWS, contention)), spread);
  // Half the hold, but not less than the airtime, because frames cannot follow each other faster
  // than they are sent. With no jitter the hold equals the air and the airtime wins.
  const std::uint64_t per_frame = hold / HOLD_DIVISOR > air ? hold / HOLD_DIVISOR : air;
  const std::uint64_t acquisition = acquisition_ms(p, air).value_or(0);
  // Added once, not per frame, and also returned separately beside the window.
  const std::uint64_t tail = saturating_add(hold, air);
  const std::uint64_t acquisitions = saturating_mul(ACQUISITIONS, acquisition);
  const std::uint64_t window = saturating_add(saturating_add(saturating_mul(frames, per_frame), tail), acquisitions);
  std::string explanation = fmt::format(
      "{} frames x {}B at {} bps: air {:.2f}s/frame (payload {:.2f}s +{}% preamble/header), hold {:.2f}s/frame "
      "(air + {}x the {:.2f}s contention window, one per band a burst climbs into, + the {:.2f}s per-frame spread, "
      "drawn once per frame), acquisition {:.2f}s/sender ({}); window = frames x max(air, hold/{}) + tail deferral "
      "(hold + air) + {} x acquisition = {} x {:.2f}s + {:.2f}s + {:.2f}s = {:.1f}s",
      frames, frame_size, p.bitrate, seconds(air), seconds(payload), FRAME_OVERHEAD_PERCENT, seconds(hold),
      CONTENTION_WINDOWS, seconds(contention), seconds(spread), seconds(acquisition), acquisition_note(p, air),
      HOLD_DIVISOR, ACQUISITIONS, frames, seconds(per_frame), seconds(tail), seconds(acquisitions), seconds(window));
  // Held in milliseconds of a signed count: the saturated figures stop there.
  constexpr std::uint64_t MAX_MS = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  return DrainPrice{std::move(explanation), std::chrono::milliseconds(std::min(window, MAX_MS)),
                    std::chrono::milliseconds(std::min(tail, MAX_MS))};
}

// Spaces announces so that their airtime stays within the allowed share of the interface. Unlike
// the drain price, it counts the bare announce without the preamble and header surcharge.
ReannounceSlot price_reannounce_slot(const LinkSizing& input) {
  if (!input.profile || input.profile->pacing.bitrate == 0) {
    return ReannounceSlot{
        fmt::format("{:.1f}s fixed — no on-air bitrate to derive the {}% announce cap from ({})",
                    seconds(static_cast<std::uint64_t>(REANNOUNCE_SLOT_WITHOUT_BITRATE.count())),
                    ANNOUNCE_SHARE_PERCENT, input.description()),
        REANNOUNCE_SLOT_WITHOUT_BITRATE};
  }
  const std::uint32_t bitrate = input.profile->pacing.bitrate;
  const std::uint64_t air = ANNOUNCE_SIZE * 8 * 1000 / bitrate;
  // At 2 % the factor is 50: an airtime of 320 ms gives a slot of 16000 ms.
  std::uint64_t slot = air * (100 / ANNOUNCE_SHARE_PERCENT);
  std::string floor_note;
  // On a fast link the airtime rounds down to a few milliseconds or to 0, and the slot with it;
  // the floor keeps the interval from collapsing.
  if (slot < static_cast<std::uint64_t>(REANNOUNCE_SLOT_FLOOR.count())) {
    slot = static_cast<std::uint64_t>(REANNOUNCE_SLOT_FLOOR.count());
    floor_note = fmt::format(", floored at {:.1f}s so a fast link is not re-announced at its own millisecond slot",
                             seconds(slot));
  }
  return ReannounceSlot{
      fmt::format("{:.1f}s — a {}B announce is {:.2f}s of air at {} bps, and announces may take {}% "
                  "of an interface{}; sized from {}",
                  seconds(slot), ANNOUNCE_SIZE, seconds(air), bitrate, ANNOUNCE_SHARE_PERCENT, floor_note,
                  input.profile->description),
      std::chrono::milliseconds(slot)};
}

}  // namespace quonet_cli::selftest
