// The radio-board vocabulary and the decisions the host makes without the
// board: frames, radio config blocks, resolved settings, preamble warning,
// bring-up verdicts, media outcome lines, the command channel and the
// SerialInterface builder.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_std/driver/interface_build.h"
#include "quonet_std/interfaces/serial/build.h"
#include "quonet_std/interfaces/serial/commands.h"
#include "quonet_std/interfaces/serial/radio_config.h"
#include "quonet_std/interfaces/serial/serial_interface.h"
#include "support/record_capture.h"
#include "support/tcp_client_factory.h"

namespace {

using namespace quonet_std::interfaces::serial;
using quonet_core::Bytes;
using quonet_std::config::InterfaceConfig;

// Spaces are removed before decoding so that the tests can group digits by wire field. The result
// of from_hex is dereferenced unchecked, so each literal must hold valid hex with an even number
// of digits.
Bytes hex(std::string_view text) {
  std::string compact;
  for (char c : text)
    if (c != ' ') compact += c;
  return *quonet_core::from_hex(compact);
}

// Baseline profile shared by the frame and the bring-up tests. The expected bytes of the layout
// test spell out these values, so a change here has to be made there too.
RadioConfigBlock eu_block() {
  RadioConfigBlock b;
  b.frequency = 869525000;
  b.bandwidth = 125000;
  b.spreading_factor = 8;
  b.coding_rate = 5;
  b.tx_power = 14;
  b.preamble_symbols = 18;
  b.csma_enabled = true;
  b.airtime_limit = 1000;
  return b;
}

TEST(SerialBoardFrame, RadioConfigFrameHasTheWireLayout) {
  // After the A4A4 marker the fields are big-endian: 33D3E608 is 869525000 Hz, 0001E848 is 125000
  // Hz, then spreading factor 8, coding rate 5, power 0E = 14, preamble 0012 = 18 and the CSMA
  // flag. The following 00 and 0000 are the second flag and the reserved word, which eu_block
  // leaves at their defaults. 03E8 is the airtime limit of 1000.
  EXPECT_EQ(build_radio_config_block(eu_block()), hex("A4A4 33D3E608 0001E848 08 05 0E 0012 01 00 0000 03E8"));
}

TEST(SerialBoardFrame, ParseBoardFrameVerdicts) {
  struct Case {
    std::string_view bytes;
    // An empty optional means that the frame has to parse. Otherwise the whole error is compared,
    // including the frame type it carries.
    std::optional<BoardFrameError> error;
  };
  // A frame is A4A5, a type byte, a two-byte length and exactly that many payload bytes. One byte
  // short (type 84) or one too many (type 85) is Malformed and names the type, while a bare A4A5
  // has no type to name and reports 0. Input that does not begin with A4A5 gives the
  // default-constructed error instead, which lets a caller tell another kind of traffic from a
  // broken board frame.
  const Case cases[] = {
      {"A4A5", BoardFrameError{BoardFrameErrorKind::Malformed, 0}},
      {"A4A5840002 01", BoardFrameError{BoardFrameErrorKind::Malformed, 0x84}},
      {"A4A5850002 0000 00", BoardFrameError{BoardFrameErrorKind::Malformed, 0x85}},
      {"A4A4 01", BoardFrameError{}},
      {"A4", BoardFrameError{}},
      {"A4A5 0F 0000", std::nullopt},
      {"A4A5 85 0002 0203", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_board_frame(hex(c.bytes));
    if (c.error) {
      ASSERT_FALSE(parsed) << c.bytes;
      EXPECT_EQ(parsed.error(), *c.error) << c.bytes;
    } else {
      ASSERT_TRUE(parsed) << c.bytes;
    }
  }
  // Seven bytes go in and two come out: the payload excludes the five header bytes.
  EXPECT_EQ(parse_board_frame(hex("A4A5 85 0002 0203"))->payload.size(), 2u);
}

TEST(SerialBoardFrame, HostFrames) {
  // The first argument sets bit 0 of the payload byte and the second sets bit 1, so (false, true)
  // gives 02 and (true, true) gives 03. The three request frames below carry no payload and
  // therefore end in length 0000.
  EXPECT_EQ(media_profile_frame(false, true), hex("A4A5 09 0001 02"));
  EXPECT_EQ(media_profile_frame(false, false), hex("A4A5 09 0001 00"));
  EXPECT_EQ(media_profile_frame(true, true), hex("A4A5 09 0001 03"));
  EXPECT_EQ(radio_query_frame(), hex("A4A5 07 0000"));
  EXPECT_EQ(media_query_frame(), hex("A4A5 0A 0000"));
  EXPECT_EQ(announce_request_frame(), hex("A4A5 0F 0000"));
}

TEST(SerialBoardFrame, RadioReportLengths) {
  // One buffer serves the three accepted report lengths. Bytes 0-12 run from the frequency to the
  // preamble, bytes 13-18 add the CSMA flag, second flag, reserved word and airtime limit, and
  // bytes 19-20 hold the extra word. Flag, reserved word and extra word have distinct non-zero
  // values so that a shifted offset shows up.
  const Bytes full = hex("33D3E608 0001E848 08 05 0E 0012 01 01 0102 03E8 0A0B");
  const auto r13 = parse_radio_config_block(std::span(full).first(13));
  ASSERT_TRUE(r13);
  // Fields beyond a 13-byte report take their defaults: CSMA reads as off and the airtime limit
  // stays empty rather than 0, so a caller can tell "not reported" from a limit of zero.
  EXPECT_FALSE(r13->csma_enabled);
  EXPECT_FALSE(r13->airtime_limit);
  EXPECT_EQ(r13->report_extra, 0);
  EXPECT_EQ(r13->preamble_symbols, 18);
  const auto r19 = parse_radio_config_block(std::span(full).first(19));
  ASSERT_TRUE(r19);
  EXPECT_EQ(r19->airtime_limit, 1000);
  EXPECT_TRUE(r19->second_flag);
  EXPECT_EQ(r19->reserved_u16, 0x0102);
  EXPECT_EQ(r19->report_extra, 0);
  EXPECT_EQ(parse_radio_config_block(full)->report_extra, 0x0A0B);
  // The length must match one of the known forms. 12 bytes cut the preamble in half, and 22 bytes
  // are refused rather than read with the last byte ignored.
  EXPECT_FALSE(parse_radio_config_block(std::span(full).first(12)));
  Bytes longer = full;
  longer.push_back(0);
  EXPECT_FALSE(parse_radio_config_block(longer));
  // Offset 8 is the spreading factor and offset 9 the coding rate. Each is pushed below and above
  // what the parser accepts, and one bad value rejects the whole report even though its length is
  // right.
  for (auto [at, value] : {std::pair{8, 4}, {8, 13}, {9, 9}, {9, 4}}) {
    Bytes bad = full;
    bad[static_cast<std::size_t>(at)] = static_cast<std::uint8_t>(value);
    EXPECT_FALSE(parse_radio_config_block(bad)) << at << "=" << value;
  }
}

TEST(SerialBoardFrame, MediaReportAndDutyHoldPayloads) {
  // The first byte is what runs now and the second what is configured, with LoRa in bit 0 and BLE
  // in bit 1. 02 03 therefore means that only BLE runs while both are configured. A bit outside
  // those two, as in 04, or a length other than two refuses the report.
  EXPECT_EQ(parse_media_report(hex("0203")), (MediaState{false, true, true, true}));
  EXPECT_FALSE(parse_media_report(hex("0204")));
  EXPECT_FALSE(parse_media_report(hex("02")));
  EXPECT_FALSE(parse_media_report(hex("020300")));
  // A duty-hold payload is a flag byte and a big-endian 32-bit time in milliseconds: 000004B0 is
  // 1200. Unlike the media report it tolerates trailing bytes, but the flag must be 0 or 1 and all
  // four time bytes must be there.
  const auto held = parse_duty_hold(hex("01000004B0"));
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->held);
  EXPECT_EQ(held->lt_ms, 1200u);
  EXPECT_TRUE(parse_duty_hold(hex("00000004B0FF")));
  EXPECT_FALSE(parse_duty_hold(hex("02000004B0")));
  EXPECT_FALSE(parse_duty_hold(hex("01000004")));
}

// Smallest section that describes a radio board. The frequency is what makes it one: tests that
// reset it get a plain serial link. Settings left out here are the ones whose defaults the tests
// check.
InterfaceConfig radio_section() {
  InterfaceConfig c;
  c.name = "board";
  c.type = "SerialInterface";
  c.port = "/dev/ttyACM0";
  c.frequency = 869525000;
  return c;
}

TEST(SerialRadioConfig, ResolvesDefaultsAndTheBoardsBandwidthSpelling) {
  quonet_std_test::RecordCapture capture;
  InterfaceConfig c = radio_section();
  // A section without a frequency resolves to nothing, which is how a plain serial link is told
  // apart from a radio board.
  EXPECT_FALSE(resolve_serial_radio_config(InterfaceConfig{}));
  auto r = resolve_serial_radio_config(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bandwidth, 125000u);
  EXPECT_EQ(r->spreading_factor, 8);
  EXPECT_EQ(r->coding_rate, 5);
  EXPECT_TRUE(r->csma_enabled);
  EXPECT_EQ(r->airtime_limit, 1000);
  EXPECT_EQ(r->preamble_symbols, 18);

  c.bandwidth = 62500;
  EXPECT_EQ(resolve_serial_radio_config(c)->bandwidth, 62500u);
  EXPECT_TRUE(capture.messages_containing("SX127x spelling").empty());
  // 41700 is accepted but replaced by 41670, with one Info line that says so; 62500 above passes
  // unchanged and unannounced. The captured lines are fetched here because the loop at the end
  // resolves the same 41700 again.
  c.bandwidth = 41700;
  EXPECT_EQ(resolve_serial_radio_config(c)->bandwidth, 41670u);
  const auto lines = capture.messages_containing("SX127x spelling");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message,
            "SerialInterface: bandwidth 41700 Hz is the SX127x spelling of the SX1262's 41670 Hz — the same register "
            "on both parts; programming 41670 Hz, which the QNode accepts");
  EXPECT_EQ(lines[0].level, quonet_core::log::Level::Info);

  // The configured percentage becomes hundredths of a percent in 16 bits: 1.5 gives 150. 700 would
  // give 70000 and is capped at 65535, and a negative value becomes 0 instead of wrapping round to
  // a large limit.
  for (auto [percent, limit] : {std::pair{1.5, 150}, {700.0, 65535}, {0.0, 0}, {-3.0, 0}}) {
    c.airtime_limit_long = percent;
    EXPECT_EQ(resolve_serial_radio_config(c)->airtime_limit, limit) << percent;
  }
}

TEST(SerialRadioConfig, PreambleWarningOnlyForLongPins) {
  InterfaceConfig c = radio_section();
  // Time on air decides, not the symbol count. A symbol lasts 2^SF / bandwidth, so at SF 8 it
  // takes 256 / 125000 s = 2.048 ms and 24 symbols take 49 ms, which is short enough. At SF 10 a
  // symbol takes 8.192 ms and the same 24 symbols take 196 ms, which draws the warning.
  c.preamble_symbols = 24;
  EXPECT_FALSE(preamble_warning("serial_0", c));  // 49 ms at SF 8
  c.spreading_factor = 10;
  const auto text = preamble_warning("serial_0", c);
  ASSERT_TRUE(text);
  EXPECT_TRUE(
      text->starts_with("serial_0: preamble_symbols = 24 is pinned, 196 ms on air at SF10/BW125000. "
                        "Measured on the rig, SX127x receivers stop decoding above ~20 symbols (~164 ms)"))
      << *text;
  // 20 symbols at SF 10 take 163.8 ms and still pass, so this pins the upper edge. With no pinned
  // preamble there is nothing to warn about, whatever the spreading factor.
  c.preamble_symbols = 20;
  EXPECT_FALSE(preamble_warning("serial_0", c));
  c.preamble_symbols.reset();
  EXPECT_FALSE(preamble_warning("serial_0", c));
}

TEST(SerialRadioConfig, BringUpVerdicts) {
  const RadioConfigBlock requested = eu_block();
  RadioConfigBlock other = requested;
  // Transmit power and a missing airtime limit do not count as a different profile. Short board
  // reports carry no limit, so comparing it would raise a warning for a board that did adopt the
  // config.
  other.tx_power = 2;
  other.airtime_limit.reset();
  auto up = std::get<BringUpUp>(bring_up_verdict(BringUpRunning{other}, requested, "serial_0"));
  EXPECT_FALSE(up.warning);
  // A different spreading factor changes the time on air. The interface still comes up, but the
  // verdict carries the profile the board reports and not the requested one, so that airtime is
  // priced by what is really sent.
  other.spreading_factor = 9;
  up = std::get<BringUpUp>(bring_up_verdict(BringUpRunning{other}, requested, "serial_0"));
  EXPECT_EQ(up.profile.spreading_factor, 9);
  EXPECT_EQ(*up.warning,
            "RADIO_BRINGUP iface=serial_0 outcome=running-differs requested_freq=869525000 requested_bw=125000 "
            "requested_sf=8 requested_cr=5 requested_preamble=18 running_freq=869525000 running_bw=125000 "
            "running_sf=9 running_cr=5 running_preamble=18 (the board did not adopt the config and reports another "
            "profile; airtime here is priced at the one it reports)");
  const auto refused = std::get<BringUpGiveUp>(bring_up_verdict(BringUpRefused{}, requested, "serial_0")).text;
  EXPECT_TRUE(
      refused.starts_with("RADIO_BRINGUP iface=serial_0 outcome=refused config_frame=legacy-radio-config "
                          "config_attempts=3 config_wait_ms=2000 query_frame=0x07 query_wait_ms=2000 "
                          "requested_freq=869525000"))
      << refused;
  // The media state separates the causes of a dead radio. Here LoRa is configured but not running,
  // so the text can say that this boot left it off.
  const auto dead = std::get<BringUpGiveUp>(
                        bring_up_verdict(BringUpDeadRadio{MediaState{false, true, true, true}}, requested, "serial_0"))
                        .text;
  EXPECT_NE(dead.find("outcome=dead-radio lora=off query_frame=0x07 query_answer=radio-not-running query_wait_ms=2000 "
                      "requested_freq=869525000"),
            std::string::npos);
  EXPECT_NE(dead.find("media_answered=1 media_running_lora=0 media_running_ble=1 media_configured_lora=1 "
                      "media_configured_ble=1 (the board answered"),
            std::string::npos);
  EXPECT_NE(dead.find("has LoRa on but this boot is not running it"), std::string::npos);
  // Without a media state the text reports media_answered=0 and leaves out the running and
  // configured fields, since it has no values for them.
  const auto silent = std::get<BringUpGiveUp>(bring_up_verdict(BringUpDeadRadio{}, requested, "serial_0")).text;
  EXPECT_NE(silent.find("media_answered=0 (the board"), std::string::npos);
  EXPECT_NE(silent.find("would not name its carriers either"), std::string::npos);
}

TEST(SerialMediaOutcome, Lines) {
  const MediaProfile both{true, true};
  // The second member of MediaApplied says whether the board stored the profile. True gives
  // persist=durable and clears unconfirmed; false gives persist=unconfirmed and sets it, even
  // though the board reports the wanted carriers as running.
  const auto durable = media_silence_outcome("serial_board", both, MediaApplied{MediaState{}, true});
  ASSERT_TRUE(durable);
  EXPECT_EQ(durable->text,
            "MEDIA_SILENCE iface=serial_board outcome=applied remembered_lora=1 remembered_ble=1 running_lora=0 "
            "running_ble=0 configured_lora=0 configured_ble=0 persist=durable");
  EXPECT_FALSE(durable->unconfirmed);
  const auto restored =
      media_restore_outcome("serial_board", both, MediaApplied{MediaState{true, true, true, true}, false});
  EXPECT_EQ(restored->text,
            "MEDIA_RESTORE iface=serial_board outcome=restored restored_lora=1 restored_ble=1 running_lora=1 "
            "running_ble=1 configured_lora=1 configured_ble=1 persist=unconfirmed");
  EXPECT_TRUE(restored->unconfirmed);
  EXPECT_EQ(media_silence_outcome("s", both, MediaAppliedUnanswered{})->text,
            "MEDIA_SILENCE iface=s outcome=unconfirmed remembered_lora=1 remembered_ble=1 persist=unconfirmed (board "
            "took the profile without persisting it and did not answer the query after; the profile stays "
            "remembered)");
  EXPECT_EQ(media_restore_outcome("s", both, MediaNoAnswer{})->text,
            "MEDIA_RESTORE iface=s outcome=unconfirmed restored_lora=1 restored_ble=1 (frame sent, no report back; "
            "still remembered)");
  // An I/O failure yields no outcome at all, so callers must check the optional before they read
  // the text.
  EXPECT_FALSE(media_silence_outcome("s", both, MediaIoFailure{}));
}

TEST(SerialCommandChannel, CountsSubscribersAndReportsWhatASlowOneMissed) {
  // Commands go through one process-wide channel and return the number of subscribers reached.
  // This zero holds only while no other subscription is alive in the process.
  EXPECT_EQ(command_firmware_reset(), 0u);
  asio::io_context ctx;
  auto wakeup = std::make_shared<quonet_std::interfaces::TaskWakeup>();
  {
    CommandSubscription a(ctx.get_executor(), wakeup);
    CommandSubscription b(ctx.get_executor(), wakeup);
    EXPECT_EQ(command_announce(), 2u);
    EXPECT_TRUE(a.try_next());
    // Each subscription keeps the four newest commands. a has already taken the announce, so four
    // silences fill it and the restore pushes out one silence. b still holds the announce, so the
    // fourth silence pushes that out and the restore then pushes out the first silence: two lost.
    for (int i = 0; i < 4; ++i) command_media_silence();
    EXPECT_EQ(command_media_restore(), 2u);
    // a took one and kept the last four; b lost its oldest two.
    const auto first_b = b.try_next();
    // The loss is reported once, ahead of the commands that survived, so a reader learns of the
    // gap before it acts on what follows.
    ASSERT_TRUE(first_b);
    EXPECT_EQ(std::get<MissedCommands>(*first_b).count, 2u);
    std::vector<SerialCommand> rest;
    while (auto e = b.try_next()) rest.push_back(std::get<SerialCommand>(*e));
    EXPECT_EQ(rest, (std::vector{SerialCommand::MediaSilence, SerialCommand::MediaSilence, SerialCommand::MediaSilence,
                                 SerialCommand::MediaRestore}));
    const auto first_a = a.try_next();
    EXPECT_EQ(std::get<MissedCommands>(*first_a).count, 1u);
  }
  // Leaving the scope unsubscribed both, so the count falls back to zero.
  EXPECT_EQ(command_media_silence(), 0u);
  // Handlers the commands left on the context run here, after the subscriptions are gone. The test
  // shares ownership of wakeup, so the flag can still be read afterwards.
  ctx.run();
  EXPECT_TRUE(wakeup->woken);
}

TEST(SerialParity, ParsesLeniently) {
  using quonet_std::radio::SerialParity;
  // Case is ignored and the one-letter forms count. Text that names neither even nor odd, such as
  // "mark" or an empty string, means no parity and is not an error.
  for (auto [text, parity] : {std::pair{"even", SerialParity::even},
                              {"EvEn", SerialParity::even},
                              {"e", SerialParity::even},
                              {"E", SerialParity::even},
                              {"odd", SerialParity::odd},
                              {"ODD", SerialParity::odd},
                              {"o", SerialParity::odd},
                              {"mark", SerialParity::none},
                              {"", SerialParity::none},
                              {"none", SerialParity::none},
                              {"N", SerialParity::none}}) {
    EXPECT_EQ(parse_parity(text), parity) << text;
  }
}

// Keeps what the serial constructor was handed.
class SerialRecordingFactory final : public quonet_std_test::RefusingFactory {
 public:
  // One element per interface built, in build order. An empty vector shows that the builder
  // refused the section before it reached the factory.
  std::vector<SerialInterfaceSettings> serials;
  // Only the values the builder needs back are filled in. The bitrate is left untouched, so the
  // figure the tests find in the built entry was put there by the builder.
  std::expected<quonet_std::driver::InterfaceEntry, quonet_std::RuntimeError> spawn_serial_interface(
      const asio::any_io_executor&, SerialInterfaceSettings settings) override {
    quonet_std::driver::InterfaceEntry entry;
    // Id and name have to be copied before settings is moved into the vector below.
    entry.interface_id = settings.interface_id;
    entry.name_text = settings.name;
    serials.push_back(std::move(settings));
    return entry;
  }
};

TEST(SerialBuilder, ChecksAppliesDefaultsAndPricesTheBitrate) {
  struct Case {
    std::string_view what;
    std::function<void(InterfaceConfig&)> edit;
    std::string error;  // empty: builds
    // Compared only when error is empty. For a plain link it is the line speed, for a radio the
    // rate computed from its profile.
    std::uint32_t bitrate = 0;
  };
  // A radio's bitrate is SF * bandwidth / 2^SF * 4 / CR, cut to an integer. For SF 7 that is 7 *
  // 125000 / 128 * 4 / 5 = 5468.75, so 5468. The 41700 case gives 1041 because the corrected 41670
  // is priced; 41700 itself would give 1042. 4294967296 is 2^32, the first value that no longer
  // fits. A power of -1 and one of 38 fail in different checks and so have different texts.
  const std::vector<Case> cases = {
      {"no port", [](InterfaceConfig& c) { c.port.reset(); }, "SerialInterface requires port"},
      {"plain link",
       [](InterfaceConfig& c) {
         c.frequency.reset();
         c.speed = 115200;
       },
       "", 115200},
      {"plain link default speed", [](InterfaceConfig& c) { c.frequency.reset(); }, "", 9600},
      {"sf7", [](InterfaceConfig& c) { c.spreading_factor = 7; }, "", 5468},
      {"frequency above u32", [](InterfaceConfig& c) { c.frequency = 4294967296ULL; },
       "SerialInterface: frequency 4294967296 exceeds u32 range"},
      {"negative tx power", [](InterfaceConfig& c) { c.tx_power = -1; },
       "SerialInterface: tx_power -1 out of range (0-37)"},
      {"tx power 38", [](InterfaceConfig& c) { c.tx_power = 38; }, "SerialInterface: TX power out of range (0-37 dBm)"},
      {"sf 40", [](InterfaceConfig& c) { c.spreading_factor = 40; },
       "SerialInterface: spreading factor out of range (7-12)"},
      {"coding rate 9", [](InterfaceConfig& c) { c.coding_rate = 9; },
       "SerialInterface: coding rate out of range (5-8)"},
      {"board bandwidth spelling", [](InterfaceConfig& c) { c.bandwidth = 41700; }, "", 1041},
  };
  for (const Case& c : cases) {
    // A fresh factory for each case, because the checks below count what this one build handed
    // over.
    auto factory = std::make_shared<SerialRecordingFactory>();
    quonet_std::driver::InterfaceBuildContext context;
    context.factory = factory;
    InterfaceConfig config = radio_section();
    c.edit(config);
    const auto built = build_serial_interface(3, config, context);
    if (!c.error.empty()) {
      ASSERT_FALSE(built) << c.what;
      EXPECT_EQ(built.error().detail, c.error) << c.what;
      EXPECT_TRUE(factory->serials.empty()) << c.what;
      continue;
    }
    ASSERT_TRUE(built) << c.what << ": " << built.error().detail;
    ASSERT_EQ(built->size(), 1u);
    EXPECT_EQ(built->front().bitrate, c.bitrate) << c.what;
    ASSERT_EQ(factory->serials.size(), 1u);
    // The runtime name comes from the index passed to the builder, not from the section's own name
    // "board".
    EXPECT_EQ(factory->serials[0].name, "serial_3");
    EXPECT_EQ(factory->serials[0].interface_id, 3u);
  }
}

TEST(SerialBuilder, LineSettingsAndWarnings) {
  quonet_std_test::RecordCapture capture;
  auto factory = std::make_shared<SerialRecordingFactory>();
  quonet_std::driver::InterfaceBuildContext context;
  context.factory = factory;
  InterfaceConfig config = radio_section();
  // The channel reaches 62.5 kHz to either side, 868.5875 to 868.7125 MHz, and so covers the whole
  // sub-band. This and the long preamble only cause warnings; the build still succeeds with the
  // values as configured.
  config.frequency = 868650000;  // overlaps 868.6-868.7 MHz at 125 kHz
  config.preamble_symbols = 24;
  config.spreading_factor = 10;
  // Nine data bits and three stop bits are not refused here: they fall back to 8 and 1. The second
  // build below shows that 7 and 2 are kept.
  config.databits = 9;
  config.stopbits = 3;
  config.parity = "o";
  config.test_drop_direct_ingress = true;
  ASSERT_TRUE(build_serial_interface(0, config, context));
  // This reference points into the factory's vector. The second build appends to that vector and
  // may move its elements, so s must not be used after it.
  const SerialInterfaceSettings& s = factory->serials.at(0);
  EXPECT_EQ(s.data_bits, 8);
  EXPECT_EQ(s.stop_bits, 1);
  EXPECT_EQ(s.parity, quonet_std::radio::SerialParity::odd);
  EXPECT_EQ(s.buffer_size, 64u);
  EXPECT_TRUE(s.test_drop_direct_ingress);
  ASSERT_TRUE(s.radio);
  EXPECT_EQ(s.radio->preamble_symbols, 24);
  const auto sub_band = capture.messages_containing("overlaps the");
  ASSERT_EQ(sub_band.size(), 1u);
  EXPECT_EQ(sub_band[0].target, INTERFACE_BUILD_SERIAL_LOG);
  EXPECT_EQ(sub_band[0].level, quonet_core::log::Level::Warn);
  EXPECT_EQ(capture.messages_containing("is pinned, 196 ms on air at SF10/BW125000").size(), 1u);
  EXPECT_EQ(capture.messages_containing("Serial interface on /dev/ttyACM0 (speed=9600 baud)").size(), 1u);

  config.databits = 7;
  config.stopbits = 2;
  ASSERT_TRUE(build_serial_interface(1, config, context));
  EXPECT_EQ(factory->serials.at(1).data_bits, 7);
  EXPECT_EQ(factory->serials.at(1).stop_bits, 2);
}

TEST(SerialBuilder, DispatchedByTypeName) {
  auto factory = std::make_shared<SerialRecordingFactory>();
  quonet_std::driver::InterfaceBuildContext context;
  context.factory = factory;
  InterfaceConfig config = radio_section();
  // The missing port makes the serial builder fail with its own text, which shows that the
  // dispatcher chose it by the section's type. The dispatcher puts the section's name in front so
  // that a user can find the faulty entry.
  config.port.reset();
  const auto built = quonet_std::driver::build_interface(5, config, context);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().detail, "interface 'board': SerialInterface requires port");
}

}  // namespace
