/*
 * Checks how a log record becomes one line of event text and how such lines reach a file. A
 * record's fields are sorted and cleaned into a line, with problems noted as violations, and the
 * field names are then compared with a schema table. The layer passes the results to its sink and
 * to registered captures, which receive different sets of lines. The queue tests push finished
 * lines and call write_batch by hand, so what is queued, dropped and written can be counted
 * exactly.
 */
#include "quonet_std/event_log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <sstream>

namespace {

using quonet_core::log::Field;
using quonet_core::log::Level;
using quonet_core::log::Record;
using namespace quonet_std;

// The default argument is evaluated where the helper is called, so the record carries the test's
// own file and line. The record may only view the fields, so callers keep them alive while it is
// in use.
Record event_record(std::string_view name, std::span<const Field> fields,
                    std::source_location where = std::source_location::current()) {
  return Record{"quonet_core::pkt", Level::Trace, name, fields, {}, where};
}

TEST(EventLogLine, FieldsAreSortedByNameAndTheTimeComesLast) {
  const std::vector<Field> fields = {{"iface", "tcp0"}, {"hops", "2"}, {"dst", "ab12"}};
  const auto built = build_event_line(event_record("PKT_RX", fields), "local", 17);
  EXPECT_EQ(built.line, "PKT_RX node=local dst=ab12 hops=2 iface=tcp0 t=17");
  EXPECT_TRUE(built.violations.empty());
}

TEST(EventLogLine, NodeFieldGivesWayToTheLabelAndATFieldGivesTwoTimes) {
  // Of the two a fields, the later one wins. The record's own node value is replaced by the label,
  // while its t stays in sorted place and the log time is still added at the end.
  const std::vector<Field> fields = {{"t", "9"}, {"node", "other"}, {"a", "1"}, {"a", "2"}};
  const auto built = build_event_line(event_record("IDENTITY", fields), "n1", 40);
  EXPECT_EQ(built.line, "IDENTITY node=n1 a=2 t=9 t=40");
  // The schema still sees `node` as present.
  EXPECT_EQ(built.field_names, (std::vector<std::string_view>{"a", "node", "t"}));
}

TEST(EventLogLine, SanitisedValuesAreReportedExceptForInterfaceFields) {
  // Captured once and passed along, so the caller line expected below cannot drift when the test
  // is edited.
  const auto where = std::source_location::current();
  // All three values need cleaning, but only reason is reported. Its space comes before its equals
  // sign, so the problem named is whitespace.
  const std::vector<Field> fields = {{"reason", "a b=c"}, {"iface", "a b=c"}, {"in_iface", "x\ty"}};
  const auto built = build_event_line(event_record("PKT_DROP", fields, where), "local", 3);
  EXPECT_EQ(built.line, "PKT_DROP node=local iface=a_b_c in_iface=x_y reason=a_b_c t=3");
  ASSERT_EQ(built.violations.size(), 1u);
  EXPECT_EQ(built.violations[0], "EVENT_FIELD_VIOLATION event=PKT_DROP field=reason value_problem=whitespace "
                                 "caller=event_log_test.cpp:" + std::to_string(where.line()) + " t=3");
}

TEST(EventLogLine, SanitisingNamesTheFirstOffendingCharacter) {
  struct Case {
    std::string in;
    std::string out;
    std::optional<FieldProblem> problem;
  };
  const std::vector<Case> cases = {
      {"plain-text_1.2", "plain-text_1.2", std::nullopt},
      {"a=b c", "a_b_c", FieldProblem::Equals},
      {"a\nb=c", "a_b_c", FieldProblem::Whitespace},
      {"\x01 x", "__x", FieldProblem::NonPrintable},
      // Non-ASCII: one underscore per character, however many bytes.
      {"caf\xc3\xa9 \xe2\x82\xac", "caf___", FieldProblem::NonPrintable},
      {"\xff\xfe", "__", FieldProblem::NonPrintable},
      {"\x7f", "_", FieldProblem::NonPrintable},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // sanitize_event_value edits its argument in place, so it works on a copy and the input stays
    // available for failure messages.
    std::string v = c.in;
    EXPECT_EQ(sanitize_event_value(v), c.problem) << c.in;
    EXPECT_EQ(v, c.out) << c.in;
  }
}

TEST(EventLogLine, ValueTextsByType) {
  EXPECT_EQ(event_value(3.0), "3");
  EXPECT_EQ(event_value(0.1), "0.1");
  EXPECT_EQ(event_value(-2.5), "-2.5");
  // The text must read back to the identical double, not just a close one.
  EXPECT_EQ(std::stod(event_value(1.0 / 3.0)), 1.0 / 3.0);
  EXPECT_EQ(event_value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(event_value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(event_value(true), "true");
  EXPECT_EQ(event_value(std::optional<int>{}), "None");
  EXPECT_EQ(event_value(std::optional<int>{7}), "7");
  // One complete Some(...) wrapper and one pair of quotes are removed. Input without its closing
  // half, such as a lone quote or an unclosed Some, comes back unchanged.
  const std::vector<std::pair<std::string, std::string>> debug_cases = {
      {"Some(\"x\")", "x"}, {"None", "None"}, {"Some()", ""}, {"Some(4)", "4"},
      {"\"q\"", "q"},       {"\"", "\""},     {"Some(\"\")", ""}, {"Some(a", "Some(a"},
  };
  for (const auto& [in, out] : debug_cases) EXPECT_EQ(event_debug_value(in), out) << in;
}

TEST(EventLogLine, NodeLabelAndCallerText) {
  EXPECT_EQ(event_node_label_from(nullptr), "local");
  EXPECT_EQ(event_node_label_from("a b"), "a_b");
  // Bytes that are not valid UTF-8 fall back to the default label, whereas a valid label with a
  // space is cleaned and kept.
  EXPECT_EQ(event_node_label_from("\xff"), "local");
  EXPECT_EQ(caller_text(std::source_location{}), "?");
}

TEST(EventLogSchema, AlternativeRowsUnknownTypesAndTheFewestMissing) {
  const auto line_of = [](std::string_view type, std::vector<Field> fields) {
    return build_event_line(event_record(type, fields), "local", 1);
  };
  // Pins the table size, so adding or removing a row means updating this number.
  EXPECT_EQ(event_schema().size(), 118u);
  // The second PKT_DROP row is complete.
  EXPECT_EQ(schema_violation(line_of("PKT_DROP", {{"hops", "1"}, {"iface_out", "x"}, {"len", "3"}, {"ph", "p"},
                                                  {"reason", "r"}}),
                             {}, "f.cpp:1", 1),
            std::nullopt);
  // Closer to the second row (one missing) than to the first (four missing).
  EXPECT_EQ(schema_violation(line_of("PKT_DROP", {{"hops", "1"}, {"iface_out", "x"}, {"ph", "p"}, {"reason", "r"}}),
                             {}, "f.cpp:1", 1),
            "EVENT_SCHEMA_VIOLATION event=PKT_DROP missing=[len] caller=f.cpp:1 t=1");
  EXPECT_EQ(schema_violation(line_of("PATH_ADD", {{"dst", "d"}}), {}, "f.cpp:2", 5),
            "EVENT_SCHEMA_VIOLATION event=PATH_ADD missing=[hops,iface,next_hop,ok,source,table_len] caller=f.cpp:2 t=5");
  EXPECT_EQ(schema_violation(line_of("NOT_IN_TABLE", {}), {}, "?", 1), std::nullopt);
  // The line prints the label in place of the node field, but the field still counts as present,
  // so nothing is missing.
  EXPECT_EQ(schema_violation(line_of("IDENTITY", {{"node", "abc"}}), {}, "?", 1), std::nullopt);
  // Extra rows let a caller check event types the built-in table does not have.
  const std::vector<EventSchemaRow> extra = {{"MY_EVENT", {"x", "y"}}};
  EXPECT_EQ(schema_violation(line_of("MY_EVENT", {{"x", "1"}}), extra, "?", 2),
            "EVENT_SCHEMA_VIOLATION event=MY_EVENT missing=[y] caller=? t=2");
}

TEST(EventLogCapture, RegisteredCaptureGetsLineViolationsAndSchemaCheck) {
  std::vector<std::string> written;
  EventLogLayer layer(std::chrono::steady_clock::now(),
                      [&](std::uint64_t, std::string line) { written.push_back(std::move(line)); });
  auto capture = std::make_shared<EventLogCapture>();
  // Registration is separate from the layer, so the capture has to be unregistered again to stop
  // receiving.
  register_event_log_capture(capture);
  const std::vector<Field> fields = {{"ms", "x y"}};
  layer.on_event(event_record("CORE_STALL", fields));
  const std::vector<Field> none;
  layer.on_event(event_record("CORE_STALL", none));
  // A record with no event name, only a sentence, produces no line in either place.
  layer.on_event(Record{"t", Level::Info, {}, none, "a sentence", {}});
  unregister_event_log_capture(capture);
  // Sent after unregistering: the sink still gets its two lines, while the capture stays at four.
  layer.on_event(event_record("CORE_STALL", fields));

  const auto lines = capture->lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].starts_with("CORE_STALL node=")) << lines[0];
  EXPECT_NE(lines[0].find(" ms=x_y t="), std::string::npos);
  EXPECT_TRUE(lines[1].starts_with("EVENT_FIELD_VIOLATION event=CORE_STALL field=ms value_problem=whitespace"));
  EXPECT_TRUE(lines[3].starts_with("EVENT_SCHEMA_VIOLATION event=CORE_STALL missing=[ms] caller=event_log_test.cpp:"));
  // The file gets violation lines first, then the record; no schema lines.
  ASSERT_EQ(written.size(), 5u);
  EXPECT_TRUE(written[0].starts_with("EVENT_FIELD_VIOLATION"));
  EXPECT_TRUE(written[1].starts_with("CORE_STALL"));
  EXPECT_TRUE(written[2].starts_with("CORE_STALL"));
}

TEST(EventLogWriteSlow, AtMostOncePerSecondOnTheLayersTimeBase) {
  // With no earlier report, the start of the layer's time counts as the last one, so 500 is too
  // soon and 1500 is not.
  EXPECT_FALSE(write_slow_due(60, 500, std::nullopt));
  EXPECT_TRUE(write_slow_due(60, 1500, std::nullopt));
  // 1900 is only 400 after the last report; 2500 is exactly 1000 after it, which is enough. The
  // last two checks put the slowness threshold at 50, inclusive.
  EXPECT_FALSE(write_slow_due(60, 1900, 1500));
  EXPECT_TRUE(write_slow_due(60, 2500, 1500));
  EXPECT_FALSE(write_slow_due(49, 5000, std::nullopt));
  EXPECT_TRUE(write_slow_due(50, 5000, std::nullopt));
}

// Goes back to the start first, because the queue wrote through the same descriptor and left the
// offset at the end.
std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(EventLogQueue, FullQueueDropsAndTheNextBatchReportsTheRunningTotal) {
  // A writable array, because mkstemp replaces the X characters in place. The name is unlinked
  // right after opening, so the file disappears once the descriptor is closed.
  char path[] = "/tmp/quonet-event-log-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  EventLogQueue queue(fd, "n_1", std::chrono::steady_clock::now());
  // Nothing is written during the loop, so the first 8192 lines fill the queue and the other 1808
  // are dropped.
  for (int i = 0; i < 10000; ++i) queue.push(static_cast<std::uint64_t>(100 + i), fmt::format("HELPER_TICK i={}", i));
  EXPECT_EQ(queue.counters().queued.load(), 8192u);
  EXPECT_EQ(queue.counters().dropped.load(), 1808u);
  // The return value counts queued lines only; the drop report written ahead of them is not
  // included.
  EXPECT_EQ(queue.write_batch(), 8192u);
  EXPECT_EQ(queue.write_batch(), 0u);
  EXPECT_EQ(queue.counters().written.load(), 8192u);

  queue.push(1, "HELPER_TICK i=x");
  EXPECT_EQ(queue.write_batch(), 1u);  // nothing new dropped: no report
  // Eight more than fit. The report gives the total since the start, 1808 + 8 = 1816, not the
  // eight new ones.
  for (int i = 0; i < 8200; ++i) queue.push(7, "HELPER_TICK i=y");
  EXPECT_EQ(queue.write_batch(), 8192u);

  const auto lines = split_lines(read_all(fd));
  ::close(fd);
  ASSERT_EQ(lines.size(), 1u + 8192u + 1u + 1u + 8192u);
  // The report comes before its batch and carries the time of the batch's first line, here 100 and
  // in the later batch 7.
  EXPECT_EQ(lines[0], "EVENT_LOG_DROPPED node=n_1 n=1808 t=100");
  EXPECT_EQ(lines[1], "HELPER_TICK i=0");
  EXPECT_EQ(lines[8192], "HELPER_TICK i=8191");
  EXPECT_EQ(lines[8193], "HELPER_TICK i=x");
  EXPECT_EQ(lines[8194], "EVENT_LOG_DROPPED node=n_1 n=1816 t=7");
}

}  // namespace
