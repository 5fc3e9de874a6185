/*
 * Checks the byte frames sent to the modem and the handling of what it reports back. Outgoing
 * frames are compared with a separate Python encoder and with a few fixed byte strings. Incoming
 * payloads are parsed alone first, then passed to handle_vnode_report, which stores them in the
 * radio block of an InterfaceStats; the tests read that block back and also through the status row
 * built from it. The block keeps its values between reports, so the order of the feed calls within
 * a test matters. Device error verdicts and the filter for direct ingress frames close the file.
 */
#include "quonet_std/interfaces/vnode/command.h"

#include <gtest/gtest.h>

#include <sstream>

#include "quonet_core/bytes.h"
#include "quonet_std/radio/direct_ingress.h"
#include "quonet_std/rpc/interface_stats_reply.h"
#include "support/record_capture.h"
#include "support/run_program.h"

namespace {

using namespace quonet_std::interfaces::vnode;
using quonet_core::Bytes;
using quonet_std::InterfaceStats;
using quonet_std::RadioState;
using quonet_std_test::RecordCapture;

// Writes two lowercase digits per byte, high half first, the same form as Python's bytes.hex(), so
// both sides can be compared as strings.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// A KISS encoder written apart from ours: FEND, command, payload with FEND
// and FESC escaped, FEND. Reads "command payload-hex" lines.
constexpr std::string_view PYTHON_KISS = R"(
import sys
for line in sys.stdin:
    parts = line.split()
    if not parts:
        continue
    cmd = int(parts[0], 16)
    payload = bytes.fromhex(parts[1]) if len(parts) > 1 else b""
    body = payload.replace(b"\xdb", b"\xdb\xdd").replace(b"\xc0", b"\xdb\xdc")
    print((bytes([0xC0, cmd]) + body + bytes([0xC0])).hex())
)";

TEST(VNodeCommand, FramesMatchAnIndependentKissEncoder) {
  struct Case {
    Bytes frame;
    std::string command_and_payload;
  };
  // Several values contain 0xC0 or 0xDB on purpose, to exercise escaping in each kind of field.
  // Frequency 0xC0DB00C0 has to become c0 01 dbdc dbdd 00 dbdc c0: high byte first, with three of
  // its four bytes doubled.
  const Case cases[] = {
      {vnode_frequency_frame(868'100'000), "01 33be27a0"},
      {vnode_frequency_frame(0xC0DB00C0), "01 c0db00c0"},
      {vnode_bandwidth_frame(0x0001DBC0), "02 0001dbc0"},
      {vnode_bandwidth_frame(125000), "02 0001e848"},
      {vnode_tx_power_frame(0xC0), "03 c0"},
      {vnode_spreading_factor_frame(0xDB), "04 db"},
      {vnode_coding_rate_frame(5), "05 05"},
      {vnode_radio_state_frame(1), "06 01"},
      {vnode_radio_state_frame(0), "06 00"},
      {vnode_airtime_limit_short_frame(0xDBC0), "0b dbc0"},
      {vnode_airtime_limit_long_frame(1000), "0c 03e8"},
      {vnode_leave_frame(), "0a ff"},
      {vnode_data_frame(std::vector<std::uint8_t>{0x00, 0xC0, 0xDB, 0x7E}), "00 00c0db7e"},
      {vnode_data_frame({}), "00"},
  };
  // One line per case. The script answers in the same order, which is how the loop below pairs
  // outputs with cases.
  std::string input;
  for (const Case& c : cases) input += c.command_and_payload + "\n";
  // The script escapes 0xDB before 0xC0. The other way round, the 0xDB brought in by escaping 0xC0
  // would itself be escaped, giving db dd dc instead of db dc.
  const auto python = quonet_std_test::run_python_code(PYTHON_KISS, input);
  ASSERT_EQ(python.status, 0) << python.err;
  std::istringstream lines(python.out);
  for (const Case& c : cases) {
    std::string expected;
    ASSERT_TRUE(lines >> expected);
    EXPECT_EQ(hex(c.frame), expected) << c.command_and_payload;
  }
  // Two frames written out in full, so the test does not rest on the Python script alone.
  EXPECT_EQ(hex(vnode_frequency_frame(868'100'000)), "c00133be27a0c0");
  EXPECT_EQ(hex(vnode_leave_frame()), "c00affc0");
}

TEST(VNodeCommand, VportSelectAndFixedQueries) {
  const Bytes data = vnode_data_frame(std::vector<std::uint8_t>{0x01});
  // The vport number is written as it is, without escaping. The numbers 0 to 10 that the config
  // accepts contain neither special byte.
  EXPECT_EQ(hex(vnode_vport_select(0xC0, data)), "c01fc0c0" + hex(data));
  // A vport data frame is the select frame followed by an ordinary data frame, which the expected
  // text spells out by reusing it.
  EXPECT_EQ(hex(vnode_vport_data_frame(3, std::vector<std::uint8_t>{0x01})), "c01f03c0" + hex(data));
  // The queries are chained: one 0xC0 both ends a command and starts the next. The multi query is
  // the same chain with command 0x71 added.
  EXPECT_EQ(hex(vnode_detect_query()), "c00873c05000c04800c04900c0");
  EXPECT_EQ(hex(vnode_multi_detect_query()), "c00873c05000c04800c04900c07100c0");
}

TEST(VNodeCommand, ChannelTimeAndChipTypeParsing) {
  // Four 16-bit figures, high byte first: 0x03E8 is 1000, 0x0064 is 100, 0x1388 is 5000 and 0x000A
  // is 10.
  const Bytes eight = {0x03, 0xE8, 0x00, 0x64, 0x13, 0x88, 0x00, 0x0A};
  const auto r8 = parse_channel_time_report(eight);
  ASSERT_TRUE(r8);
  EXPECT_EQ(*r8, (ChannelTimeReport{1000, 100, 5000, 10, std::nullopt}));
  // One byte short of the four figures refuses the whole report.
  EXPECT_FALSE(parse_channel_time_report(std::span(eight).first(7)));
  Bytes ten = eight;
  // The three extra readings come together or not at all: with ten bytes only two are there, so
  // readings stays empty while the report still parses.
  ten.insert(ten.end(), {0x20, 0x30});
  EXPECT_EQ(parse_channel_time_report(ten)->readings, std::nullopt);
  Bytes eleven = ten;
  eleven.push_back(0x40);
  // Each reading is the byte less 157, so 0x20, 0x30 and 0x40 give -125, -109 and -93.
  EXPECT_EQ(parse_channel_time_report(eleven)->readings, (ChannelReadings{32 - 157, 48 - 157, 64 - 157}));
  // 0xFF in the third place means no value, not 98; the other two readings stay.
  eleven[10] = 0xFF;
  EXPECT_EQ(parse_channel_time_report(eleven)->readings, (ChannelReadings{32 - 157, 48 - 157, std::nullopt}));
  // Bytes past the eleventh are ignored, so a longer report still parses.
  eleven.push_back(0x99);
  EXPECT_EQ(parse_channel_time_report(eleven)->readings, (ChannelReadings{32 - 157, 48 - 157, std::nullopt}));

  // The payload is read in pairs and the second byte of each is kept: (0,1) and (2,3) give 1 and
  // 3, and the odd 4 at the end is dropped.
  EXPECT_EQ(parse_chip_types(std::vector<std::uint8_t>{0, 1, 2, 3, 4}), (std::vector<std::uint8_t>{1, 3}));
  EXPECT_TRUE(parse_chip_types(std::vector<std::uint8_t>{9}).empty());
  EXPECT_FALSE(parse_phy_report(Bytes(11, 1)));
  // Twelve bytes are the least accepted, and this field is the last pair: 0x0030 is 48.
  EXPECT_EQ(parse_phy_report(Bytes{0x04, 0x00, 0, 0, 0, 0, 0, 0, 0, 0x18, 0, 0x30})->csma_difs_ms, 48);
  EXPECT_FALSE(parse_csma_state(Bytes{1, 2}));
}

struct ReportCase {
  std::uint8_t command;
  Bytes payload;
};

// Expects true for every report, including ones too short to store. True therefore means that the
// command was recognised, not that a value changed.
void feed(InterfaceStats& stats, std::initializer_list<ReportCase> reports) {
  for (const ReportCase& r : reports) EXPECT_TRUE(handle_vnode_report("vn", r.command, r.payload, stats));
}

// What the status reply shows of a block, by key.
quonet_std::rpc::RpcValue row_of(InterfaceStats& stats) {
  quonet_std::rpc::InterfaceStatsRecord record;
  record.name = "vn";
  // The status row is built from a snapshot of the block, so call this again after each feed to
  // see new values.
  record.radio = quonet_std::rpc::stats_radio_block(quonet_std::lock_and_read_vnode_state(stats));
  return quonet_std::rpc::interface_stats_row(record, 0.0);
}

// Returns null when the key is absent, which differs from a key that holds none. The pointer
// refers into the row, so the row must outlive it.
const quonet_std::rpc::RpcValue* key(const quonet_std::rpc::RpcValue& row, std::string_view name) {
  const auto* dict = row.get_dict();
  auto found = dict->find(name);
  return found == dict->end() ? nullptr : &found->second;
}

TEST(VNodeReports, StoreIntoTheRadioBlockAndShowInTheRow) {
  InterfaceStats stats;
  EXPECT_FALSE(quonet_std::lock_and_read_vnode_state(stats));
  // Short reports store nothing, not even an empty block.
  feed(stats, {{0x23, {}}, {0x24, {}}, {0x25, Bytes(7, 1)}, {0x27, {1}}, {0x29, {}}});
  EXPECT_FALSE(quonet_std::lock_and_read_vnode_state(stats));
  // Commands that are not stored here return false, even with a full payload, so the caller can
  // tell that they still need handling.
  EXPECT_FALSE(handle_vnode_report("vn", 0x26, Bytes(12, 0), stats));
  EXPECT_FALSE(handle_vnode_report("vn", 0x00, Bytes{1, 2}, stats));

  RecordCapture log;
  // The bytes are worked out as follows: 100 less 157 is -57 dBm; 0xF6 is -10 as a signed byte, in
  // quarter dB -2.5; 1000 hundredths are 10 %; temperature 90 less 120 is -30. Battery state 7 is
  // outside the known ones and is stored as 0.
  feed(stats, {{0x23, {100}},
               {0x24, {0xF6}},
               {0x25, {0x03, 0xE8, 0x00, 0x64, 0x13, 0x88, 0x00, 0x0A, 0x20, 0x30, 0xFF}},
               {0x27, {7, 55}},
               {0x29, {90}}});
  std::optional<RadioState> state = quonet_std::lock_and_read_vnode_state(stats);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->rssi_dbm, -57.0);
  EXPECT_EQ(state->snr_db, -2.5);
  EXPECT_EQ(state->airtime_short, 10.0);
  EXPECT_EQ(state->airtime_long, 1.0);
  EXPECT_EQ(state->channel_load_short, 50.0);
  EXPECT_EQ(state->channel_load_long, 0.1);
  // The noise floor is the second of the three extra readings, 0x30, and is stored although the
  // third is 0xFF.
  EXPECT_EQ(state->noise_floor_dbm, 48.0 - 157);
  EXPECT_EQ(state->battery_state, 0);
  EXPECT_EQ(state->battery_percent, 55);
  EXPECT_EQ(state->cpu_temperature_c, -30.0);
  const auto chtm = log.messages_containing("LORA_CHTM");
  ASSERT_EQ(chtm.size(), 1u);
  EXPECT_EQ(chtm[0].message,
            "LORA_CHTM iface=vn airtime_short=10.00 airtime_long=1.00 channel_load_short=50.00 channel_load_long=0.10");

  auto row = row_of(stats);
  EXPECT_EQ(*key(row, "last_rssi"), quonet_std::rpc::RpcValue::i64(-57));
  EXPECT_EQ(*key(row, "last_snr"), quonet_std::rpc::RpcValue::f64(-2.5));
  EXPECT_EQ(*key(row, "noise_floor"), quonet_std::rpc::RpcValue::i64(-109));
  EXPECT_EQ(*key(row, "cpu_temp"), quonet_std::rpc::RpcValue::i64(-30));
  EXPECT_EQ(key(row, "battery_state"), nullptr);  // state 7 was stored as 0: none

  // An 8-byte report keeps the noise floor of the last one that carried it;
  // temperature bytes outside 90 to 210 clear the reading.
  feed(stats, {{0x25, Bytes(8, 0)}, {0x29, {211}}, {0x27, {2, 80}}});
  state = quonet_std::lock_and_read_vnode_state(stats);
  EXPECT_EQ(state->airtime_short, 0.0);
  EXPECT_EQ(state->noise_floor_dbm, -109.0);
  EXPECT_EQ(state->cpu_temperature_c, std::nullopt);
  row = row_of(stats);
  // A cleared temperature keeps its key with the value none, whereas an unknown battery state
  // above left its key out.
  EXPECT_EQ(*key(row, "cpu_temp"), quonet_std::rpc::RpcValue::none());
  EXPECT_EQ(*key(row, "battery_state"), quonet_std::rpc::make_string_value("charging"));
  EXPECT_EQ(*key(row, "battery_percent"), quonet_std::rpc::RpcValue::i64(80));
  feed(stats, {{0x29, {89}}});
  EXPECT_EQ(quonet_std::lock_and_read_vnode_state(stats)->cpu_temperature_c, std::nullopt);
  // 210 is the highest byte accepted and gives 90 degrees; 89 and 211 lie just outside the range
  // on either side.
  feed(stats, {{0x29, {210}}});
  EXPECT_EQ(quonet_std::lock_and_read_vnode_state(stats)->cpu_temperature_c, 90.0);
}

// The modem's 16-bit figures reach 655.35 %: what is stored and shown is a
// share of the channel, at most 100 %; figures within it stay as they are.
TEST(VNodeReports, ChannelSharesAreStoredAsAtMostAHundredPercent) {
  struct Case {
    std::uint16_t figure;
    double stored;
  };
  // 10000 hundredths are exactly 100 %. The cases sit on both sides of that limit: 10001 is cut to
  // 100, while 9999 stays 99.99.
  for (const Case c : {Case{0xFFFF, 100.0}, Case{10001, 100.0}, Case{10000, 100.0}, Case{9999, 99.99}, Case{0, 0.0}}) {
    InterfaceStats stats;
    const Bytes be{static_cast<std::uint8_t>(c.figure >> 8), static_cast<std::uint8_t>(c.figure)};
    Bytes payload;
    // The same pair of bytes four times fills all four figures, so a limit missing from one of
    // them shows.
    for (int i = 0; i < 4; ++i) payload.insert(payload.end(), be.begin(), be.end());
    feed(stats, {{0x25, payload}});
    const auto state = quonet_std::lock_and_read_vnode_state(stats);
    ASSERT_TRUE(state);
    for (const double share :
         {state->airtime_short, state->airtime_long, state->channel_load_short, state->channel_load_long}) {
      EXPECT_EQ(share, c.stored) << c.figure;
    }
    const auto row = row_of(stats);
    for (const char* name : {"airtime_short", "airtime_long", "channel_load_short", "channel_load_long"}) {
      EXPECT_EQ(*key(row, name), quonet_std::rpc::RpcValue::f64(c.stored)) << name << " " << c.figure;
    }
  }
}

TEST(VNodeReports, ResetMarksAnAbsentBlockPresentOnly) {
  InterfaceStats stats;
  // Resetting creates a block without readings if there is none. The second reset below shows that
  // it leaves an existing reading alone.
  quonet_std::reset_vnode_state(stats);
  auto state = quonet_std::lock_and_read_vnode_state(stats);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->rssi_dbm, std::nullopt);
  quonet_std::set_radio_status_u16(stats, -80);
  quonet_std::reset_vnode_state(stats);
  EXPECT_EQ(quonet_std::lock_and_read_vnode_state(stats)->rssi_dbm, -80.0);
}

TEST(VNodeReports, DeviceErrorVerdicts) {
  using quonet_core::log::Level;
  struct Case {
    std::uint8_t code;
    Level level;
    std::string text;
    std::optional<std::string_view> stop;
  };
  // The level does not decide whether the interface stops: code 3 is an error without a stop
  // reason. An unknown code gives a warning with the code in hex.
  const Case cases[] = {
      {1, Level::Error, "vn: radio init failed", "error_initradio"},
      {2, Level::Error, "vn: TX failed", "error_txfailed"},
      {3, Level::Error, "vn: EEPROM locked", std::nullopt},
      {4, Level::Warn, "vn: device TX queue full", std::nullopt},
      {5, Level::Warn, "vn: device memory low", std::nullopt},
      {6, Level::Error, "vn: modem timeout", "error_modem_timeout"},
      {0xAB, Level::Warn, "vn: unknown device error 0xab", std::nullopt},
  };
  for (const Case& c : cases) {
    const DeviceErrorVerdict v = vnode_device_error("vn", c.code);
    EXPECT_EQ(v.level, c.level) << c.text;
    EXPECT_EQ(v.text, c.text);
    // The stop reason is turned into its word inside an optional, so "no stop" and each word
    // compare with one expectation.
    EXPECT_EQ(v.stop ? std::optional(stop_reason_word(*v.stop)) : std::nullopt, c.stop) << c.text;
  }
}

TEST(DirectIngressFilter, DropsOnlyArmedZeroHopFrames) {
  namespace radio = quonet_std::radio;
  InterfaceStats stats;
  RecordCapture log;
  struct Case {
    bool armed;
    Bytes frame;
    bool drop;
  };
  // A frame is dropped when the filter is armed, there are at least two bytes and the second is
  // zero. The first byte makes no difference (0x00 and 0x08 both drop), and frames too short to
  // hold the second are kept.
  const Case cases[] = {
      {true, {0x00, 0x00, 0x11}, true},
      {true, {0x08, 0x00}, true},
      {true, {0x00, 0x01, 0x11}, false},
      {true, {0x00}, false},
      {true, {}, false},
      {false, {0x00, 0x00, 0x11}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(radio::should_drop_direct_ingress(c.armed, "vn", c.frame, stats), c.drop);
  // Only real drops are counted, and each writes one log line with its length and the running
  // total.
  EXPECT_EQ(stats.direct_ingress_drops.load(), 2u);
  const auto drops = log.messages_containing("DIRECT_INGRESS_DROP");
  ASSERT_EQ(drops.size(), 2u);
  EXPECT_EQ(drops[1].message, "DIRECT_INGRESS_DROP iface=vn len=2 total=2");

  // The disarmed call comes first because the capture keeps earlier lines; after the armed call
  // the check for an empty result would fail.
  radio::log_direct_ingress_filter(false, "vn");
  EXPECT_TRUE(log.messages_containing("DIRECT_INGRESS_FILTER").empty());
  radio::log_direct_ingress_filter(true, "vn");
  const auto armed = log.messages_containing("DIRECT_INGRESS_FILTER");
  ASSERT_EQ(armed.size(), 1u);
  EXPECT_EQ(armed[0].message, "DIRECT_INGRESS_FILTER armed iface=vn");
}

}  // namespace
