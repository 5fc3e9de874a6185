/*
 * Turns log records that carry an event name into single text lines of the form "TYPE node=LABEL
 * name=value ... t=MS" and delivers them. EventLogLayer::on_event builds the line, copies it to
 * registered captures together with a schema check, then passes it to the layer's own output or to
 * the process-wide sink. That sink is set up once, on the first record that needs it, and is
 * disabled, blocking or queued depending on the environment. In queued mode, logging threads push
 * into a lock-free ring and one detached writer thread pops batches and writes them to the file.
 * The sink and its queue are deliberately left allocated, because that thread and late loggers may
 * use them until the process ends.
 */
#include "quonet_std/event_log.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "quonet_core/text.h"
#include "quonet_std/text_render.h"

namespace quonet_std {

namespace {

constexpr std::string_view EVENT_LOG_VAR = "QUONET_EVENT_LOG";

std::uint64_t ms_since(std::chrono::steady_clock::time_point base) {
  const auto d = std::chrono::steady_clock::now() - base;
  // A base that lies in the future gives 0 instead of a huge unsigned number.
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Whole text or nothing: a short write goes on from where it stopped; an
// error gives up (event-log writes ignore errors).
void write_all_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal that interrupts the call before anything was written is no failure; the same
      // bytes are offered again.
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = quonet_core::next_utf8_char(text, i);
    if (!c.valid) return false;
    i += c.length;
  }
  return true;
}

// A record type may stand on several rows, each an accepted set of fields; schema_violation
// measures a line against the closest one. Fields beyond a row's list are not reported.
const std::vector<EventSchemaRow> event_schema_rows = {
    {"PKT_RX", {"iface", "type", "dst", "hops", "len", "ph"}},
    {"PKT_TX", {"iface", "hops", "len", "ph"}},
    {"ANN_RX", {"dst", "hops", "iface", "path_response"}},
    {"PATH_ADD", {"dst", "hops", "iface", "next_hop", "ok", "source", "table_len"}},
    {"PATH_REBALANCE", {"dst", "from", "to"}},
    {"PATH_REBALANCE_HELD", {"dst", "from", "refused", "next_hop", "iface"}},
    {"PKT_LOCAL", {"dst", "iface", "matched"}},
    {"ANNOUNCE_LEARNED_NOT_RELAYED", {"dst", "closed", "discovery"}},
    {"OUTBOUND_ROUTE", {"dst", "iface", "next_hop", "online"}},
    {"OUTBOUND_WITHHELD", {"dst", "iface", "next_hop", "reason"}},
    {"PKT_DROP", {"dst", "hops", "iface_in", "ph", "reason", "type"}},
    {"PKT_DROP", {"hops", "iface_out", "len", "ph", "reason"}},
    {"PKT_FORWARD", {"dst", "hops", "iface_in", "iface_out", "next_hop", "ph", "type"}},
    {"DEDUP_DROP", {"dst", "iface", "ph", "type", "context"}},
    {"SILENCE_QNODE_ENTER", {"usb_serial", "port_path"}},
    {"SILENCE_QNODE_EXIT", {"usb_serial", "port_path", "result"}},
    {"EMB_EVICT", {"cap", "len_before", "map"}},
    {"EMB_INSERT_FAIL", {"cap", "len_after_evict", "map"}},
    {"IDENTITY", {"node"}},
    {"PATH_LOOKUP", {"dst", "found"}},
    {"PATH_TABLE", {"size"}},
    {"PATH_TABLE_ENTRY", {"dst", "expires_in_ms", "hops", "iface", "next_hop"}},
    {"PROOF_GEN", {"for_pkt", "to_dst"}},
    {"PROOF_SEND", {"iface", "pkt"}},
    {"REVERSE_ADD", {"in_iface", "out_iface", "pkt_hash"}},
    {"EVENT_CHANNEL_FULL", {"queue_capacity", "dropped_event_type"}},
    {"EVENT_CHANNEL_CLOSED", {"dropped_event_type"}},
    {"CONTROL_PLANE_OVERFLOW", {"dropped_count"}},
    {"ANN_TX", {"dst", "hops", "iface", "occasion"}},
    {"ANN_TX_SUPPRESSED", {"dst", "hops", "iface", "suppressed", "reason"}},
    {"DUTY_HOLD", {"iface", "state", "lt_ms"}},
    {"ANN_HELD", {"dst", "hops", "iface", "held"}},
    {"LINK_LOCAL", {"dst", "iface", "link"}},
    {"REQUEST_RX", {"link", "path_hash", "request_id"}},
    {"RESPONSE_TX", {"len", "link", "request_id"}},
    {"PKT_DROP_SUMMARY", {"overheard_transport_id", "invalid_announce", "plain_group_multihop", "no_path", "ifac", "duplicate", "announce_over_max_hops", "announce_replay", "announce_rate_limited", "ingress_burst_announce", "lrproof_invalid", "lrproof_no_link", "link_data_no_link", "link_repeat_echo", "forward_max_hops", "blackholed_announce", "single_decrypt_fail", "group_decrypt_fail", "unknown_context", "no_such_interface", "next_hop_is_requestor", "total", "lr_local_client_redirect", "path_request_pending_suppressed", "path_request_retry_withheld"}},
    {"BLE_SCAN_DECISION", {"addr", "caps", "caps_record", "initiate", "pref", "rule"}},
    {"BLE_LINK_UP", {"iface", "peer", "addr", "role", "mtu"}},
    {"BLE_LINK_DOWN", {"iface", "peer", "role", "reason"}},
    {"BLE_LINK_DUP", {"peer", "addr", "action", "rule"}},
    {"BLE_LINK_REPLACED", {"peer", "addr", "rule", "origin", "old_silence_ms", "old_data_silence_ms"}},
    {"BLE_LINK_NOT_ADMITTED", {"iface", "peer", "identity", "addr", "role", "listed", "action"}},
    {"BLE_LINK_SELF", {"addr", "action"}},
    {"BLE_TX_FANOUT_DROP", {"iface", "peer", "len", "depth"}},
    {"BLE_TX_ROUTE", {"iface", "peer", "conn", "len"}},
    {"BLE_TX_FLOOD", {"iface", "links", "len"}},
    {"BLE_TX_ROUTE_MISS", {"iface", "peer", "len"}},
    {"BLE_RX_ABANDON", {"iface", "peer", "lost", "total"}},
    {"VNODE_TX_GATED", {"iface", "held_ms", "depth"}},
    {"VNODE_TX_RELEASED", {"iface", "held_ms", "depth"}},
    {"VNODE_TX_QUEUE_DROP", {"iface", "len", "depth", "reason"}},
    {"VNODE_TX_QUEUE_DROP", {"iface", "frames", "depth", "reason"}},
    {"QNMSG_SENDER", {"from", "source"}},
    {"QNMSG_ATTACHED", {"instance", "address"}},
    {"QNMSG_RESOLVED", {"dst", "waited_ms"}},
    {"QNMSG_ENQUEUED", {"id", "dst", "bytes", "via"}},
    {"QNMSG_STATE", {"id", "state"}},
    {"QNMSG_DONE", {"id", "outcome", "code"}},
    {"QNMSG_VIA", {"method", "reason"}},
    {"QNMSG_PN", {"node", "source", "cost"}},
    {"QNMSG_FETCHED", {"id", "src", "bytes", "dup"}},
    {"QNMSG_SYNC_DONE", {"received", "duplicates", "new"}},
    {"PN_ACCEPT", {"tid", "dst", "bytes", "value", "dup", "via"}},
    {"PN_GET", {"dst", "form", "count", "bytes", "purged"}},
    {"PN_EVICT", {"tid", "bytes", "age_s", "reason"}},
    {"PN_PEER", {"peer", "action", "reason"}},
    {"PN_OFFER", {"peer", "dir", "offered", "wanted"}},
    {"PN_SYNC", {"peer", "dir", "transferred", "bytes", "result"}},
    {"PN_STORE", {"used", "limit", "count"}},
    {"PN_REJECT", {"reason", "via"}},
    {"PN_MAILBOX", {"src", "bytes"}},
    {"TUNNEL_SYNTHESIZE_SENT", {"tunnel", "iface"}},
    {"TUNNEL_ESTABLISHED", {"tunnel", "iface"}},
    {"TUNNEL_REAPPEARED", {"tunnel", "iface", "paths"}},
    {"TUNNEL_VOIDED", {"tunnel", "iface"}},
    {"TUNNEL_PATH_ASSOCIATED", {"dst", "tunnel"}},
    {"PATH_RESTORED", {"dst", "hops", "iface", "next_hop", "source"}},
    {"LINK_ENTRY_SET", {"dst", "remaining_hops", "packet_hops", "recv", "next_hop"}},
    {"LINK_ENTRY_EXPIRED", {"link", "validated", "age_ms", "deadline_ms"}},
    {"LR_LOCAL_REDIRECT", {"dst", "iface_in", "client"}},
    {"ANN_SLOW", {"ms", "iface", "from_held"}},
    {"PATH_SOLICIT", {"dst", "iface_in", "reason"}},
    {"PKT_LOCAL_DROP", {"dst", "iface", "type", "hops", "transport_id", "expected", "reason"}},
    {"PR_REORIG", {"dst", "iface_in", "iface_out", "peers"}},
    {"PR_PENDING_SUPPRESSED", {"dst", "iface_in", "requesters"}},
    {"PR_RETRY_WITHHELD", {"dst", "iface_req"}},
    {"MGMT_ANN_TX", {"dst", "iface"}},
    {"RESOURCE_TX_STATE", {"rh", "status", "retries"}},
    {"RESOURCE_REQ_RX", {"rh", "n_req", "matched", "first_req_idx", "distinct_sent", "num_parts", "status"}},
    {"RESOURCE_REQ_NO_MATCH", {"rh", "n_req", "search_start", "search_end"}},
    {"RESOURCE_REQ_ERR", {"rh", "reason"}},
    {"RESOURCE_REQ_DROP", {"reason", "link", "state"}},
    {"RESOURCE_REQ_AGAIN", {"rh", "link"}},
    {"RESOURCE_PART_RX", {"rh", "idx", "outstanding", "consecutive"}},
    {"RESOURCE_PART_REJECT", {"rh", "reason", "status"}},
    {"RESOURCE_PART_REJECT", {"rh", "reason", "mh", "consecutive", "win_start", "win_end"}},
    {"RESOURCE_PART_DROP", {"reason", "link", "state"}},
    {"RESOURCE_RW", {"rh", "round", "window", "wmax", "rate", "outst", "t"}},
    {"ANNOUNCE_TX", {"reason", "peer", "iface", "count"}},
    {"ANNOUNCE_WITHHELD", {"reason", "peer", "iface"}},
    {"CORE_STALL", {"ms"}},
    {"CORE_PROCESSOR_OVER_BUDGET", {"hook", "elapsed_us", "budget_us", "events"}},
    {"CORE_PROCESSOR_PANICKED", {"hook"}},
    {"LOCK_DEPTH_OVERFLOW", {"max_depth", "tripwire"}},
    {"REENTRANT_LOCK", {"mutex", "held_depth"}},
    {"VNODE_VPORT_DEREGISTERED", {"iface", "vport_iface", "vport", "frames", "reason"}},
    {"BLE_ADV_GATE", {"iface", "state"}},
    {"BLE_DIAL_NOT_ALLOWED", {"iface", "addr", "hint", "listed"}},
    {"BLE_CHURN_LEDGER", {"iface", "state", "identity", "run", "reason", "window_ms", "cooldown_ms"}},
    {"BLE_CHURN_LEDGER", {"iface", "state", "run", "until_ms", "now_ms"}},
    {"BLE_DIAL_QUEUE", {"iface", "depth", "wait_ms"}},
    {"BLE_PEER_UP", {"iface", "peer"}},
    {"BLE_PEER_LOST", {"iface", "peer"}},
    {"BLE_SCAN_FALLBACK", {"iface", "after_ms"}},
    {"BLE_SCAN_WINDOW", {"iface", "seen", "chosen", "rule"}},
    {"BLE_TX_GAP", {"iface", "link", "waited_ms"}},
    {"BLE_TX_GAP", {"iface", "addr", "waited_ms"}},
    {"HELPER_TICK", {"i"}},
};

}  // namespace

// ---- Field values -------------------------------------------------------

std::string event_value(double v) { return fmt::format("{}", v); }

std::string event_debug_value(std::string_view text) {
  std::string_view v = text;
  // Unwraps the outer layer first, then the quotes: Some("ab") becomes "ab" in quotes and then
  // plain ab. The 6 is the five characters of the prefix plus the closing bracket.
  if (v.starts_with("Some(") && v.ends_with(")")) v = v.substr(5, v.size() - 6);
  // The length check keeps a lone quote character from counting as both the opening and the
  // closing one.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

std::string_view field_problem_word(FieldProblem problem) {
  switch (problem) {
    case FieldProblem::Whitespace: return "whitespace";
    case FieldProblem::Equals: return "equals";
    case FieldProblem::NonPrintable: return "non_printable";
  }
  // Reached only by a value outside the enumeration; every named problem returns above.
  return "non_printable";
}

// Rewrites `value` in place so that it can stand in a space-separated name=value line, and returns
// the first problem found, or nothing if the value was left alone. For example "a b=c" becomes
// "a_b_c" and reports Whitespace, since the space comes before the equals sign.
std::optional<FieldProblem> sanitize_event_value(std::string& value) {
  // The range '!' to '~' is printable ASCII without the space. '=' is excluded because it
  // separates a name from its value. build_event_line repeats this test, so the two have to change
  // together.
  const auto clean = [](unsigned char c) { return c >= '!' && c <= '~' && c != '='; };
  if (std::all_of(value.begin(), value.end(), clean)) return std::nullopt;
  std::optional<FieldProblem> first;
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    const auto c = quonet_core::next_utf8_char(value, i);
    const auto byte = static_cast<unsigned char>(value[i]);
    // Advances by whole characters, so a character of several bytes is replaced by one underscore
    // rather than one per byte.
    i += c.length;
    if (c.length == 1 && clean(byte)) {
      out += static_cast<char>(byte);
      continue;
    }
    out += '_';
    if (!first) {
      // A vertical tab is not in this set and is classed as non-printable.
      if (c.length == 1 && (byte == ' ' || byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r')) {
        first = FieldProblem::Whitespace;
      } else if (c.length == 1 && byte == '=') {
        first = FieldProblem::Equals;
      } else {
        first = FieldProblem::NonPrintable;
      }
    }
  }
  value = std::move(out);
  return first;
}

// Names the fields whose values build_event_line rewrites without recording a violation.
bool is_interface_field(std::string_view name) {
  return name == "iface" || name == "iface_in" || name == "in_iface" || name == "iface_out" ||
         name == "out_iface";
}

// Yields the file's base name and the line, so "src/a/b.cpp" at 12 reads "b.cpp:12", or "?" when
// the location is empty.
std::string caller_text(const std::source_location& where) {
  std::string_view file = where.file_name() == nullptr ? std::string_view{} : where.file_name();
  if (file.empty() || where.line() == 0) return "?";
  if (const auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return fmt::format("{}:{}", file, where.line());
}

// An unset or undecodable value gives "local". Anything else is sanitised like a field value,
// since the label stands in the same space-separated line.
std::string event_node_label_from(const char* value) {
  if (value == nullptr || !valid_utf8(value)) return "local";
  std::string label(value);
  sanitize_event_value(label);
  return label;
}

const std::string& event_node_label() {
  // Read from the environment once, so later changes to the variable have no effect. The string is
  // left allocated so that threads still logging during exit can read it.
  static const std::string* label = new std::string(event_node_label_from(std::getenv("QUONET_EVENT_NODE")));
  return *label;
}

// ---- Lines ----------------------------------------------------------------

EventLine build_event_line(const quonet_core::log::Record& record, std::string_view node_label, std::uint64_t t,
                           bool with_field_names) {
  // Works mostly on views into the record, which must therefore outlive the call. Steps: collect
  // the fields, sort them by name, write the line, then format a violation for each reported
  // problem.
  EventLine out;
  out.record_type = std::string(record.event);
  struct Entry {
    std::string_view name;
    std::string_view value;
  };
  std::vector<Entry> entries;
  // One more than the fields, for the message, which is added as a field of its own.
  entries.reserve(record.fields.size() + 1);
  // Rewritten values live here; reserved up front so views into it stay put.
  std::vector<std::string> sanitised;
  std::vector<std::pair<std::string_view, FieldProblem>> problems;
  const auto take = [&](std::string_view name, std::string_view value) {
    const bool clean = std::all_of(value.begin(), value.end(),
                                   [](unsigned char c) { return c >= '!' && c <= '~' && c != '='; });
    if (clean) {
      entries.push_back(Entry{name, value});
      return;
    }
    // Reserved at the first value that needs rewriting, so clean records allocate nothing here.
    // `take` runs at most once per field plus once for the message, so this capacity is never
    // exceeded; a reallocation would leave the views in `entries` dangling.
    if (sanitised.capacity() == 0) sanitised.reserve(record.fields.size() + 1);
    std::string& v = sanitised.emplace_back(value);
    // The value is rewritten whichever field it belongs to; only the report is skipped for
    // interface names.
    if (auto problem = sanitize_event_value(v); problem && !is_interface_field(name)) {
      problems.emplace_back(name, *problem);
    }
    entries.push_back(Entry{name, v});
  };
  for (const auto& f : record.fields) {
    // A field called "event" replaces the record's own event name as the line's type and does not
    // appear among the fields.
    if (f.key == "event") {
      out.record_type = f.value;
      continue;
    }
    take(f.key, f.value);
  }
  if (!record.message.empty()) take("message", record.message);
  // Sorted by name; of two fields of one name the later wins.
  // Insertion sort: records carry a handful of fields, and it needs no
  // buffer of its own.
  for (std::size_t i = 1; i < entries.size(); ++i) {
    Entry e = entries[i];
    std::size_t j = i;
    // The strict comparison keeps fields of equal name in the order they arrived, which the
    // duplicate rule below relies on. The fields b=2, a=1, a=3 sort to a=1, a=3, b=2 and are
    // written as "a=3 b=2".
    for (; j > 0 && e.name < entries[j - 1].name; --j) entries[j] = entries[j - 1];
    entries[j] = e;
  }
  if (with_field_names) out.field_names.reserve(entries.size());
  // The 32 covers the fixed text: 6 characters for " node=", 3 for " t=" and up to 20 digits of a
  // 64-bit time make 29. Each field adds 2 for its space and equals sign.
  std::size_t length = out.record_type.size() + node_label.size() + 32;
  for (const auto& e : entries) length += e.name.size() + e.value.size() + 2;
  out.line.reserve(length);
  out.line += out.record_type;
  out.line += " node=";
  out.line += node_label;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Skips all but the last of a run of equal names.
    if (i + 1 < entries.size() && entries[i + 1].name == entries[i].name) continue;
    if (with_field_names) out.field_names.emplace_back(entries[i].name);
    // The line already carries the node label, so a field of that name is not written again. Its
    // name is recorded first, because the schema's IDENTITY row asks for it.
    if (entries[i].name == "node") continue;
    out.line += ' ';
    out.line += entries[i].name;
    out.line += '=';
    out.line += entries[i].value;
  }
  fmt::format_to(std::back_inserter(out.line), " t={}", t);
  // The caller text is formatted only when there is something to report, which keeps the usual
  // record cheap.
  if (!problems.empty()) {
    const std::string caller = caller_text(record.where);
    for (const auto& [name, problem] : problems) {
      out.violations.push_back(fmt::format("EVENT_FIELD_VIOLATION event={} field={} value_problem={} caller={} t={}",
                                           out.record_type, name, field_problem_word(problem), caller, t));
    }
  }
  return out;
}

// ---- Schema -----------------------------------------------------------------

std::span<const EventSchemaRow> event_schema() { return event_schema_rows; }

// Compares a line with every built-in and extra row of its type and reports the fields missing
// from the closest one. A type without any row passes. The line must have been built with field
// names, otherwise every field counts as missing.
std::optional<std::string> schema_violation(const EventLine& line, std::span<const EventSchemaRow> extra_rows,
                                            std::string_view caller, std::uint64_t t) {
  const auto present = [&](std::string_view name) {
    // Binary search works because build_event_line collects the names in sorted order.
    return std::binary_search(line.field_names.begin(), line.field_names.end(), name);
  };
  bool matched = false;
  std::optional<std::vector<std::string_view>> best;
  const auto consider = [&](const EventSchemaRow& row) {
    if (row.record_type != line.record_type) return;
    matched = true;
    std::vector<std::string_view> missing;
    for (auto f : row.fields) {
      if (!present(f)) missing.push_back(f);
    }
    // The fewest missing fields win, and on a tie the earlier row stays. A PKT_DROP with hops,
    // iface_out, len and ph lacks four fields of the first row but only "reason" of the second, so
    // the report says missing=[reason].
    if (!best || missing.size() < best->size()) best = std::move(missing);
  };
  for (const auto& row : event_schema_rows) consider(row);
  for (const auto& row : extra_rows) consider(row);
  // `best` is set whenever a row matched, so the dereference is reached only with a value.
  if (!matched || best->empty()) return std::nullopt;
  return fmt::format("EVENT_SCHEMA_VIOLATION event={} missing=[{}] caller={} t={}", line.record_type,
                     fmt::join(*best, ","), caller, t);
}

std::vector<std::string> EventLogCapture::lines() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller can examine it while other threads go on appending.
  return lines_;
}

void EventLogCapture::append(std::string line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
}

EventLogCaptureRegistry& event_log_captures() {
  // Never destroyed: threads may log while the process exits.
  static auto* registry = new EventLogCaptureRegistry();
  return *registry;
}

namespace {
// Lets every record skip the registry's lock while no capture is registered,
// which is always outside tests.
std::atomic<std::size_t> registered_captures{0};
}  // namespace

void register_event_log_capture(std::shared_ptr<EventLogCapture> capture) {
  auto guard = lock_or_recover(event_log_captures());
  guard->push_back(std::move(capture));
  // Updated while the registry is still locked, so the count follows the list's changes in order.
  // on_event reads it without the lock and checks the list again once it holds the lock.
  registered_captures.store(guard->size(), std::memory_order_release);
}

void unregister_event_log_capture(const std::shared_ptr<EventLogCapture>& capture) {
  auto guard = lock_or_recover(event_log_captures());
  // Compares by pointer; a capture that is not registered removes nothing.
  std::erase(*guard, capture);
  registered_captures.store(guard->size(), std::memory_order_release);
}

// ---- Queued writing ----------------------------------------------------------

bool write_slow_due(std::uint64_t write_ms, std::uint64_t now_ms, std::optional<std::uint64_t> last_report_ms) {
  // Reports writes of 50 ms or more, at most once a second. With no report yet, the last one
  // counts as being at 0, so a 60 ms write at 900 is passed over, one at 1200 is reported, and the
  // next can follow at 2200.
  if (write_ms < 50) return false;
  const std::uint64_t since = last_report_ms ? *last_report_ms : 0;
  return now_ms >= since && now_ms - since >= 1000;
}

EventLogQueue::EventLogQueue(int fd, std::string node_label, TimeBase time_base)
    : fd_(fd), node_label_(std::move(node_label)), time_base_(time_base), cells_(new Cell[EVENT_LOG_QUEUE_CAP]) {
  // A cell whose sequence equals a position is free for the producer that claims that position, so
  // on the first lap every cell starts with its own index. Positions only grow and are masked to
  // find their cell, which needs a capacity that is a power of two.
  for (std::size_t i = 0; i < EVENT_LOG_QUEUE_CAP; ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
  batch_times_.reserve(EVENT_LOG_QUEUE_CAP);
  batch_lines_.reserve(EVENT_LOG_QUEUE_CAP);
}

EventLogQueue::~EventLogQueue() = default;

std::uint64_t EventLogQueue::now_ms() const { return ms_since(time_base_); }

// A bounded ring after Vyukov: each cell's sequence tells producers and the
// consumer whose turn it is, so neither side ever waits for the other.
void EventLogQueue::push(std::uint64_t t, std::string line) {
  // Can be called from several threads at once. A producer claims a position, fills the cell, then
  // publishes it. At position 5 a sequence of 5 means free and 6 means filled; popping sets it to
  // 5 plus the capacity, the position at which producers next come to this cell.
  std::size_t pos = enqueue_pos_.load(std::memory_order_relaxed);
  for (;;) {
    Cell& cell = cells_[pos & (EVENT_LOG_QUEUE_CAP - 1)];
    const std::size_t seq = cell.sequence.load(std::memory_order_acquire);
    const auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
    if (diff == 0) {
      // A failed exchange loads the current position into `pos`, so the loop simply tries again
      // with that.
      if (enqueue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        cell.t = t;
        cell.line = std::move(line);
        // The release store makes the time and the text visible to the consumer, whose acquire
        // load of this sequence comes before it reads them. Publishing any earlier would let it
        // read a half-written cell.
        cell.sequence.store(pos + 1, std::memory_order_release);
        break;
      }
    } else if (diff < 0) {
      // The cell still holds a line from the previous lap, so the ring is full. The new line is
      // the one given up, and the logging thread does not wait.
      counters_.dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    } else {
      // Another producer has taken this position already; start again from the current one.
      pos = enqueue_pos_.load(std::memory_order_relaxed);
    }
  }
  // Counted after publishing, so the writer may already have written the line, and `written` can
  // briefly be ahead of `queued`.
  counters_.queued.fetch_add(1, std::memory_order_relaxed);
  // Pairs with the fence in wait_for_line. Each side stores first and then reads what the other
  // stored, so either this thread sees the sleeping flag or the writer sees the new line. Without
  // the fences both could miss, and the line would lie there until the timeout.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (writer_sleeping_.load(std::memory_order_relaxed)) {
    // The writer holds this mutex from before it sets the flag until it actually waits, so the
    // notification cannot fall between its last check and its sleep.
    std::lock_guard lock(wake_mutex_);
    wake_.notify_one();
  }
}

// For one consuming thread only: the dequeue position is checked and then advanced without a
// claim, so two callers could take the same cell. Returns false when the next line is not yet
// published.
bool EventLogQueue::try_pop(std::uint64_t& t, std::string& line) {
  Cell& cell = cells_[dequeue_pos_ & (EVENT_LOG_QUEUE_CAP - 1)];
  const std::size_t seq = cell.sequence.load(std::memory_order_acquire);
  if (seq != dequeue_pos_ + 1) return false;
  t = cell.t;
  line = std::move(cell.line);
  // A moved-from string has unspecified contents; clearing it leaves the cell empty for its next
  // use.
  cell.line.clear();
  cell.sequence.store(dequeue_pos_ + EVENT_LOG_QUEUE_CAP, std::memory_order_release);
  ++dequeue_pos_;
  return true;
}

bool EventLogQueue::wait_for_line(std::chrono::milliseconds timeout) {
  const auto ready = [this] {
    const Cell& cell = cells_[dequeue_pos_ & (EVENT_LOG_QUEUE_CAP - 1)];
    return cell.sequence.load(std::memory_order_acquire) == dequeue_pos_ + 1;
  };
  // With a line already waiting, the mutex and the flag are left untouched.
  if (ready()) return true;
  std::unique_lock lock(wake_mutex_);
  writer_sleeping_.store(true, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // Checked once more after the flag is set, as a line may have come in between. After the wait
  // the result is the ring's state, not the reason for waking, so a line that arrives right at the
  // timeout still counts.
  const bool got = ready() || (wake_.wait_for(lock, timeout, ready), ready());
  writer_sleeping_.store(false, std::memory_order_relaxed);
  return got;
}

// Takes what is queued, up to one full ring, and writes it as one block; returns the number of
// lines. Called by the writer loop alone, as it uses the consumer side and the batch buffers
// without a lock.
std::size_t EventLogQueue::write_batch() {
  batch_times_.clear();
  std::size_t n = 0;
  std::uint64_t t = 0;
  // The bound ends the batch even when producers refill the ring as fast as it is emptied.
  while (n < EVENT_LOG_QUEUE_CAP) {
    if (batch_lines_.size() <= n) batch_lines_.emplace_back();
    if (!try_pop(t, batch_lines_[n])) break;
    batch_times_.push_back(t);
    ++n;
  }
  if (n == 0) return 0;
  buffer_.clear();
  buffer_.reserve(n * EVENT_LOG_LINE_ESTIMATE);
  const std::uint64_t dropped = counters_.dropped.load(std::memory_order_relaxed);
  // The notice goes ahead of the batch and carries the running total, not the increase: after 5
  // lost lines and then 3 more, the two notices say n=5 and n=8. It borrows the time of the
  // batch's first line.
  if (dropped > dropped_reported_) {
    fmt::format_to(std::back_inserter(buffer_), "EVENT_LOG_DROPPED node={} n={} t={}\n", node_label_, dropped,
                   batch_times_.front());
    dropped_reported_ = dropped;
  }
  for (std::size_t i = 0; i < n; ++i) {
    buffer_ += batch_lines_[i];
    buffer_ += '\n';
  }
  const auto started = std::chrono::steady_clock::now();
  write_all_fd(fd_, buffer_);
  const auto write_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  // Only the writer thread changes this counter, so a load and a store are enough. It moves after
  // the write, and the release pairs with the drain's acquire, so exit does not go ahead while a
  // batch is still being written. Lines whose write failed are counted too.
  counters_.written.store(counters_.written.load(std::memory_order_relaxed) + n, std::memory_order_release);
  const std::uint64_t now = now_ms();
  if (write_slow_due(write_ms, now, last_slow_report_)) {
    // Written straight to the file, outside the ring, and so not included in the counters.
    write_all_fd(fd_, fmt::format("EVENT_LOG_WRITE_SLOW node={} lines={} ms={} t={}\n", node_label_, n, write_ms, now));
    last_slow_report_ = now;
  }
  return n;
}

void EventLogQueue::run_writer() {
  for (;;) {
    // Does not return, so the queue has to outlive the thread. The timeout only bounds one wait;
    // an empty round goes back to waiting.
    if (wait_for_line(std::chrono::milliseconds(200))) write_batch();
  }
}

// ---- The process-wide sink ------------------------------------------------

namespace {

// `kind` tells which of the other two members is in use. They are filled before the pointer to the
// sink is published and the kind does not change afterwards, so readers need no lock for it.
struct ProcessEventSink {
  EventLogSinkKind kind = EventLogSinkKind::Disabled;
  TrackedMutex<int> blocking_fd{-1};
  EventLogQueue* queue = nullptr;
};

// Null until the first record needs the sink. The query functions below read it directly, so that
// asking does not open the log.
std::atomic<ProcessEventSink*> process_event_sink{nullptr};

// Registered to run at exit, where it gives the writer thread up to 2 seconds to catch up, looking
// every millisecond. Without it the last queued lines could be lost when the process ends.
void wait_for_event_log_drain() {
  ProcessEventSink* sink = process_event_sink.load(std::memory_order_acquire);
  if (sink == nullptr || sink->kind != EventLogSinkKind::Queued) return;
  const EventLogCounters& c = sink->queue->counters();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (c.written.load(std::memory_order_acquire) < c.queued.load(std::memory_order_acquire) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int open_event_log(const std::string& path) {
  // O_APPEND puts every write at the current end of the file, also when another process has it
  // open. O_CLOEXEC keeps the descriptor out of programs this process executes.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
}

// Picks the mode and always returns a sink: disabled without a usable path or file, blocking on
// request or when no thread can be started, queued otherwise.
ProcessEventSink* init_event_log(EventLogQueue::TimeBase time_base) {
  auto* sink = new ProcessEventSink();  // lives as long as the process
  const char* path = std::getenv(std::string(EVENT_LOG_VAR).c_str());
  if (path == nullptr || !valid_utf8(path)) return sink;
  int fd = open_event_log(path);
  if (fd < 0) {
    // Kept at once, because the calls that format the message may change errno.
    const int open_errno = errno;
    // The path is the operator's, but what steers a terminal in it is
    // escaped as in every log record.
    std::fprintf(stderr, "%s=%s: cannot open event log: %s — event logging disabled for this process\n",
                 EVENT_LOG_VAR.data(), escape_steering(path).c_str(), std::strerror(open_errno));
    return sink;
  }
  const char* sync = std::getenv("QUONET_EVENT_LOG_SYNC");
  // Any value other than "0" selects blocking writes, in which the logging thread writes the line
  // itself.
  if (sync != nullptr && valid_utf8(sync) && std::string_view(sync) != "0") {
    sink->kind = EventLogSinkKind::Blocking;
    *lock_or_recover(sink->blocking_fd) = fd;
    return sink;
  }
  // Not freed on this path, since the detached writer keeps using it.
  auto* queue = new EventLogQueue(fd, event_node_label(), time_base);
  try {
    std::thread writer([queue] {
      ::pthread_setname_np(::pthread_self(), "quonet-eventlog");
      queue->run_writer();
    });
    writer.detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "%s: cannot spawn event-log writer thread: %s — falling back to blocking writes\n",
                 EVENT_LOG_VAR.data(), e.code().message().c_str());
    // The queue's file is handed to no writer; the path is opened afresh.
    const char* again = std::getenv(std::string(EVENT_LOG_VAR).c_str());
    const std::string reopen_path = again == nullptr ? std::string() : std::string(again);
    int reopened = open_event_log(reopen_path);
    if (reopened < 0) {
      const int open_errno = errno;
      std::fprintf(stderr, "%s=%s: reopen failed: %s\n", EVENT_LOG_VAR.data(), escape_steering(reopen_path).c_str(),
                   std::strerror(open_errno));
      // If the path cannot be opened again, lines go to the null device, so the sink stays in
      // blocking mode and discards them.
      reopened = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    ::close(fd);
    sink->kind = EventLogSinkKind::Blocking;
    *lock_or_recover(sink->blocking_fd) = reopened;
    return sink;
  }
  sink->queue = queue;
  sink->kind = EventLogSinkKind::Queued;
  // Registered only in queued mode; a blocking write is finished when the logging call returns.
  std::atexit(wait_for_event_log_drain);
  return sink;
}

ProcessEventSink& process_sink(EventLogQueue::TimeBase time_base) {
  static std::once_flag once;
  // Concurrent first callers wait here until one of them has finished the set-up. Only that
  // caller's time base reaches the queue; later ones are ignored.
  std::call_once(once, [&] { process_event_sink.store(init_event_log(time_base), std::memory_order_release); });
  return *process_event_sink.load(std::memory_order_acquire);
}

void sink_line(ProcessEventSink& sink, std::uint64_t t, std::string line) {
  switch (sink.kind) {
    case EventLogSinkKind::Disabled: return;
    case EventLogSinkKind::Blocking: {
      auto guard = lock_or_recover(sink.blocking_fd);
      // A poisoned lock drops the line without writing.
      if (guard.poisoned()) return;
      // Appended before the write, so that the text and its line end go out in one call. In queued
      // mode write_batch adds it instead.
      line += '\n';
      write_all_fd(*guard, line);
      return;
    }
    case EventLogSinkKind::Queued: sink.queue->push(t, std::move(line)); return;
  }
}

}  // namespace

std::optional<EventLogSinkKind> event_log_sink_kind() {
  // An empty result means that no record has needed the sink yet, which differs from a sink that
  // is disabled.
  const ProcessEventSink* sink = process_event_sink.load(std::memory_order_acquire);
  if (sink == nullptr) return std::nullopt;
  return sink->kind;
}

const EventLogCounters* event_log_counters() {
  ProcessEventSink* sink = process_event_sink.load(std::memory_order_acquire);
  if (sink == nullptr || sink->kind != EventLogSinkKind::Queued) return nullptr;
  // The pointer stays usable for the rest of the process, as the queue of a published sink is not
  // freed.
  return &sink->queue->counters();
}

// ---- The layer ----------------------------------------------------------------

EventLogLayer::EventLogLayer(TimeBase time_base, LineOutput out)
    : time_base_(time_base), out_(std::move(out)), captures_(event_log_captures()) {}

std::uint64_t EventLogLayer::now_ms() const { return ms_since(time_base_); }

void EventLogLayer::on_event(const quonet_core::log::Record& record) {
  // Ordinary log messages carry no event name and end here.
  if (record.event.empty()) return;
  // Taken once, so that a line and the violations it causes share the same time.
  const std::uint64_t t = now_ms();
  const bool capturing = registered_captures.load(std::memory_order_acquire) != 0;
  EventLine built = build_event_line(record, event_node_label(), t, capturing);
  if (capturing) {
    auto captures = lock_or_recover(captures_);
    // The last capture may have been removed between reading the count and taking the lock.
    if (!captures->empty()) {
      const std::string caller = caller_text(record.where);
      for (const auto& capture : *captures) {
        capture->append(built.line);
        for (const auto& v : built.violations) capture->append(v);
        // Checked per capture because each may add rows of its own. The result goes to that
        // capture alone, not to the output or the log file.
        if (auto schema = schema_violation(built, capture->extra_rows(), caller, t)) capture->append(*schema);
      }
    }
  }
  // A layer with its own output bypasses the process-wide sink and does not cause it to be set up.
  // Violations go out before their line here, while captures receive the line first; the captures
  // above had copies, so moving is fine now.
  if (out_) {
    for (auto& v : built.violations) out_(t, std::move(v));
    out_(t, std::move(built.line));
    return;
  }
  ProcessEventSink& sink = process_sink(time_base_);
  for (auto& v : built.violations) sink_line(sink, t, std::move(v));
  sink_line(sink, t, std::move(built.line));
}

}  // namespace quonet_std
