/*
 * Builds the text of the status report from one stats document. render_report collects pointers to
 * the interface entries, sorts them if asked, and has render_interface append a block for each one
 * that passes its visibility rules; totals and transport lines follow. render_interface hands the
 * client count it has read to render_traffic, which closes the block. The pointers lead into the
 * document, which must stay unchanged meanwhile, and texts taken from it pass through
 * terminal_text before they are shown.
 */
#include "quonet_cli/status/report.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quonet_cli/status/format.h"
#include "quonet_cli/status/text.h"
#include "quonet_core/saturating.h"
#include "quonet_std/text_render.h"

namespace quonet_cli::status {

namespace {

// Continuation lines start under the values of the labelled line above.
constexpr std::string_view CONTINUATION = "                ";

// Names of interfaces that only -a shows: the per-connection and local ones.
constexpr std::array<std::string_view, 6> HIDDEN_PREFIXES{
    "LocalInterface[",    "TCPInterface[Client", "BackboneInterface[Client on",
    "AutoInterfacePeer[", "QuillInterfacePeer[", "I2PInterfacePeer[Connected peer"};

// Interfaces whose mode means nothing to their user.
constexpr std::array<std::string_view, 3> MODELESS_PREFIXES{"Shared Instance[", "TCPInterface[Client",
                                                            "LocalInterface["};

bool starts_with_any(std::string_view name, std::span<const std::string_view> prefixes) {
  return std::ranges::any_of(prefixes, [&](std::string_view prefix) { return name.starts_with(prefix); });
}

// Only a real boolean counts: a 1 or the text "true" is not true here.
bool is_true(const Json& object, std::string_view key) { return member_is(object, key, true); }

// Nothing for a member that is missing or not a text, which lets callers leave out the whole line.
std::optional<std::string> shown_text(const Json& object, std::string_view key) {
  const auto text = text_member(object, key);
  if (!text) return std::nullopt;
  return quonet_std::terminal_text(*text);
}

// Unlike shown_text this also takes numbers, and gives an empty text where there is nothing to
// show.
std::string shown_value(const Json& object, std::string_view key) {
  return quonet_std::terminal_text(value_text(object, key));
}

std::string shown_value_bool(const Json& object, std::string_view key) {
  return quonet_std::terminal_text(value_text_bool(object, key));
}

// Missing and unreadable members count as 0, so traffic and rate figures are still written for a
// sparse reply.
double number_or_zero(const Json& object, std::string_view key) { return get_float(object, key).value_or(0.0); }

std::string_view plural(std::int64_t n, std::string_view one, std::string_view many) { return n == 1 ? one : many; }

// A missing mode and any number without a case of its own read as "Full".
std::string mode_text(std::optional<std::int64_t> mode) {
  switch (mode.value_or(0)) {
    case 2:
      return "Point-to-Point";
    case 3:
      return "Access Point";
    case 4:
      return "Roaming";
    case 5:
      return "Boundary";
    case 6:
      return "Gateway";
    default:
      return "Full";
  }
}

// Stable by value, largest first (smallest with `reverse`). Interfaces whose
// value is not a number keep their places; the others are sorted around them.
void sort_interfaces(std::vector<const Json*>& list, std::string_view key, bool reverse) {
  // Not-a-number has no place in an ordering, and stable_sort needs a consistent one, so such
  // entries are left out of the sort. With the values 5, NaN, 9 the slots are 0 and 2; the sorted
  // 9 and 5 go back into them and give 9, NaN, 5.
  std::vector<std::size_t> slots;
  std::vector<std::pair<double, const Json*>> movable;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const double value = sort_value(*list[i], key).value_or(0.0);
    if (std::isnan(value)) continue;
    slots.push_back(i);
    movable.emplace_back(value, list[i]);
  }
  // The comparison is swapped for `reverse` and the result is not turned round, so that equal
  // values keep the document's order in both directions.
  std::ranges::stable_sort(
      movable, [reverse](const auto& a, const auto& b) { return reverse ? a.first < b.first : a.first > b.first; });
  for (std::size_t k = 0; k < slots.size(); ++k) list[slots[k]] = movable[k].second;
}

// Holds the result at the limits of the type, since the factor comes from the reply and signed
// overflow is undefined. On overflow the builtin leaves a wrapped value in `out`, which is
// therefore not used.
std::int64_t times_eight(std::int64_t n) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(n, std::int64_t{8}, &out)) {
    return n < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

// "    TX drops  : 3 frames" and the like, for a positive count only.
void append_count_line(std::string& out, const Json& iface, std::string_view key, std::string_view label,
                       std::string_view one, std::string_view many) {
  if (!is_set(iface, key)) return;
  const auto n = get_int(iface, key);
  if (!n || *n <= 0) return;
  out += fmt::format("    {}: {} {}\n", label, *n, plural(*n, one, many));
}

// "    Switch ID : {}" for a present member, "Unknown" when it is null.
void append_id_line(std::string& out, const Json& iface, std::string_view key, std::string_view label) {
  if (!is_present(iface, key)) return;
  out += fmt::format("    {}: {}\n", label, is_set(iface, key) ? shown_value_bool(iface, key) : "Unknown");
}

// "    CPU load  : {} %" for a present member, "Unknown" when it is null.
void append_reading_line(std::string& out, const Json& iface, std::string_view key, std::string_view label,
                         std::string_view unit) {
  if (!is_present(iface, key)) return;
  if (is_set(iface, key)) {
    out += fmt::format("    {}: {}{}\n", label, shown_value(iface, key), unit);
  } else {
    out += fmt::format("    {}: Unknown\n", label);
  }
}

// Completes the noise floor line, whose caller adds the line end. That is why the interference
// readings begin with a line break and a label of their own, while ", no interference" stays on
// the same line.
std::string noise_suffix(const Json& iface, double now) {
  if (!is_present(iface, "interference")) return {};
  // A null or unreadable level is treated like 0: the last recorded interference is shown if both
  // its members are present.
  const auto level = get_float(iface, "interference");
  if (level && *level != 0.0) return fmt::format("\n    Intrfrnc. : {} dBm", shown_value(iface, "interference"));
  if (is_present(iface, "interference_last_ts") && is_present(iface, "interference_last_dbm")) {
    return fmt::format("\n    Intrfrnc. : {} dBm {} ago", shown_value(iface, "interference_last_dbm"),
                       format_duration(now - number_or_zero(iface, "interference_last_ts")));
  }
  return ", no interference";
}

// Empty without a target or with a target of 0. The grace is shown only together with a penalty:
// target 3600, penalty 7200 and grace 5 give "(t:1h/p:2h/g:5)", and without the grace
// "(t:1h/p:2h)".
std::string announce_rate_text(const Json& iface) {
  const auto target = get_int(iface, "announce_rate_target");
  if (!target || *target == 0) return {};
  const auto penalty = get_int(iface, "announce_rate_penalty");
  if (!penalty) return fmt::format("(t:{})", format_duration(static_cast<double>(*target)));
  const auto grace = get_int(iface, "announce_rate_grace");
  if (grace && *grace != 0) {
    return fmt::format("(t:{}/p:{}/g:{})", format_duration(static_cast<double>(*target)),
                       format_duration(static_cast<double>(*penalty)), *grace);
  }
  return fmt::format("(t:{}/p:{})", format_duration(static_cast<double>(*target)),
                     format_duration(static_cast<double>(*penalty)));
}

// An empty text means that no burst is active; render_traffic relies on this when it decides on a
// leading blank.
std::string burst_text(const Json& iface, std::string_view active_key, std::string_view since_key, double now) {
  if (!is_true(iface, active_key)) return {};
  return fmt::format("burst for {}", format_duration(now - number_or_zero(iface, since_key)));
}

// The member already counts bits, and format_size multiplies by 8 for that unit, so it is divided
// by 8 first. 12000 goes in as 1500 and comes out as "12.00 Kbps".
std::string rate_suffix(const Json& iface, std::string_view key) {
  return fmt::format("  {}ps", format_size(number_or_zero(iface, key) / 8.0, SizeUnit::bits));
}

}  // namespace

// False when no filter is set, so callers that want everything shown in that case must test
// options.filter themselves.
bool interface_matches_filter(const DisplayOptions& options, std::string_view name) {
  return options.filter.has_value() && contains_ignoring_case(name, *options.filter);
}

// Nothing means that the key is unknown, whatever the interface holds; a known key with missing
// members gives 0. render_report uses this to test the key on a single interface. Keys are
// compared in lower case, so the caller must lower them first.
std::optional<double> sort_value(const Json& iface, std::string_view key) {
  const auto get = [&](std::string_view member) { return number_or_zero(iface, member); };
  if (key == "rate" || key == "bitrate") return get("bitrate");
  if (key == "traffic") return get("rxb") + get("txb");
  if (key == "rx") return get("rxb");
  if (key == "tx") return get("txb");
  if (key == "rxs") return get("rxs");
  if (key == "txs") return get("txs");
  if (key == "announce" || key == "announces") {
    return get("incoming_announce_frequency") + get("outgoing_announce_frequency");
  }
  if (key == "arx") return get("incoming_announce_frequency");
  if (key == "atx") return get("outgoing_announce_frequency");
  if (key == "prx") return get("incoming_pr_frequency");
  if (key == "ptx") return get("outgoing_pr_frequency");
  if (key == "held") return get("held_announces");
  return std::nullopt;
}

// Prepares all cells before writing any line, because the column width depends on the widest of
// them. `clients` is empty when the interface reports none, which differs from a count of 0.
void render_traffic(std::string& out, const Json& iface, const DisplayOptions& options, double now,
                    std::optional<std::int64_t> clients) {
  const std::string rate_text = options.announce_stats ? announce_rate_text(iface) : std::string();
  std::string announce_burst = burst_text(iface, "burst_active", "burst_activated", now);
  // The blank separates the burst from the rate text in front of it on the announce line.
  if (!announce_burst.empty()) announce_burst = fmt::format(" {}", announce_burst);
  const std::string pr_burst = burst_text(iface, "pr_burst_active", "pr_burst_activated", now);

  const std::string rx = fmt::format("↓{}", format_size(number_or_zero(iface, "rxb"), SizeUnit::bytes));
  const std::string tx = fmt::format("↑{}", format_size(number_or_zero(iface, "txb"), SizeUnit::bytes));

  // Rates per client, or per peer for interfaces that report no clients.
  std::optional<std::pair<std::int64_t, std::string_view>> per;
  // A reported count of 0 leaves `per` empty and does not fall back to peers. Since only positive
  // counts are stored, the division below cannot be by zero.
  if (clients) {
    if (*clients > 0) per.emplace(*clients, "c");
  } else if (const auto peers = get_int(iface, "peers"); peers && *peers > 0) {
    per.emplace(*peers, "p");
  }
  // Shares a total evenly: 12 announces per second over 4 clients give "3.0 Hz/c". The text is
  // empty when there is nothing to divide by.
  const auto per_count = [&](std::string_view key) -> std::string {
    if (!per) return {};
    return fmt::format("{}/{}", format_frequency(number_or_zero(iface, key) / static_cast<double>(per->first)),
                       per->second);
  };

  // The first column is at least 10 characters wide. Width is measured in characters and not with
  // size(), as each arrow takes three bytes in UTF-8.
  std::size_t width = 10;
  const auto widen = [&](const std::string& text) { width = std::max(width, char_count(text)); };
  widen(rx);
  widen(tx);

  // Only the incoming frequency decides whether the section appears; a missing outgoing one is
  // shown as 0 Hz.
  const bool announces = options.announce_stats && is_set(iface, "incoming_announce_frequency");
  std::string announce_in, announce_out, announce_per;
  if (announces) {
    announce_in = format_frequency(number_or_zero(iface, "incoming_announce_frequency"));
    announce_out = format_frequency(number_or_zero(iface, "outgoing_announce_frequency"));
    // The two frequencies are brought to one width before the arrows are added, so that the arrows
    // stand in the same column even for "1.2 KHz" and "0 Hz".
    const std::size_t pair_width = std::max(char_count(announce_in), char_count(announce_out));
    announce_in = padded(announce_in, pair_width) + "↓";
    announce_out = padded(announce_out, pair_width) + "↑";
    announce_per = per_count("outgoing_announce_frequency");
    widen(announce_in);
    widen(announce_out);
  }

  const bool requests = options.pr_stats && is_set(iface, "incoming_pr_frequency");
  std::string pr_in, pr_out, pr_per;
  if (requests) {
    const std::string in = format_frequency(number_or_zero(iface, "incoming_pr_frequency"));
    const std::string sent = format_frequency(number_or_zero(iface, "outgoing_pr_frequency"));
    // The arrow leads when announce statistics are shown as well and trails when path requests
    // stand alone.
    if (options.announce_stats) {
      pr_out = fmt::format("↑{}", sent);
      pr_in = fmt::format("↓{}", in);
    } else {
      pr_out = sent + "↑";
      pr_in = in + "↓";
    }
    pr_per = per_count("outgoing_pr_frequency");
    widen(pr_in);
    widen(pr_out);
  }

  // Written only now that each cell has had its say in `width`. The outgoing line comes first and
  // carries the share per client or peer; the incoming one carries the burst.
  if (requests) {
    out += fmt::format("    Path Rqs. : {}  {}\n", padded(pr_out, width), pr_per);
    out += fmt::format("{}{}  {}\n", CONTINUATION, padded(pr_in, width), pr_burst);
  }
  if (announces) {
    out += fmt::format("    Announces : {}  {}\n", padded(announce_out, width), announce_per);
    out += fmt::format("{}{} {}{}\n", CONTINUATION, padded(announce_in, width), rate_text, announce_burst);
  }
  std::string tx_line = padded(tx, width);
  std::string rx_line = padded(rx, width);
  // Both rates must be present, or neither line gets one. A null rate passes this test and shows
  // as 0.
  if (is_present(iface, "rxs") && is_present(iface, "txs")) {
    tx_line += rate_suffix(iface, "txs");
    rx_line += rate_suffix(iface, "rxs");
  }
  out += fmt::format("    Traffic   : {}\n{}{}\n", tx_line, CONTINUATION, rx_line);
}

// Appends one block, or nothing at all. Each reason to skip the interface is checked before the
// first write, so a skipped one leaves no partial block behind.
void render_interface(std::string& out, const Json& iface, const DisplayOptions& options, double now) {
  const std::string name = shown_text(iface, "name").value_or("");

  // An I2P interface that cannot be reached is not worth a block, even with -a.
  if (name.starts_with("I2PInterface[") && member_is(iface, "i2p_connectable", false)) return;
  // Comes before the filter, so a filter that matches a hidden interface does not reveal it
  // without -a.
  if (!options.all && starts_with_any(name, HIDDEN_PREFIXES)) return;
  if (options.burst) {
    // An interface counts as bursting only if it reports both members, even when the one it does
    // report is true.
    const bool burst_known = is_present(iface, "burst_active") && is_present(iface, "pr_burst_active");
    const bool bursting = burst_known && (is_true(iface, "burst_active") || is_true(iface, "pr_burst_active"));
    // Here the filter widens the view: an interface is shown if it is bursting or if its name
    // matches. Without the burst option the filter narrows it instead.
    if (!bursting && !interface_matches_filter(options, name)) return;
  } else if (options.filter && !interface_matches_filter(options, name)) {
    return;
  }

  out += fmt::format("\n {}\n", name);
  if (const auto source = shown_text(iface, "autoconnect_source")) {
    out += fmt::format("    Source    : Auto-connect via <{}>\n", *source);
  }
  if (const auto network = shown_text(iface, "ifac_netname")) out += fmt::format("    Network   : {}\n", *network);
  // Anything but the boolean true reads as down, a missing status included.
  out += is_true(iface, "status") ? "    Status    : Up\n" : "    Status    : Down\n";

  // Stays empty for a missing or null member, which lets render_traffic turn to the peers. A
  // member that is set but unreadable counts as 0 clients.
  std::optional<std::int64_t> clients;
  if (is_set(iface, "clients")) {
    const std::int64_t n = get_int(iface, "clients").value_or(0);
    clients = n;
    if (name.starts_with("Shared Instance[")) {
      // A negative count is shown as 0. The noun is still chosen from the count as received, so -1
      // gives "0 programs".
      out += fmt::format("    Serving   : {}{}\n", std::max<std::int64_t>(n, 0), plural(n, " program", " programs"));
    } else if (name.starts_with("I2PInterface[")) {
      // An explicit false has already ended the function above. What is left without a line here
      // is an interface whose member is missing or not a boolean.
      if (is_true(iface, "i2p_connectable")) {
        out +=
            fmt::format("    Peers     : {}{}\n", n, plural(n, " connected I2P endpoint", " connected I2P endpoints"));
      }
    } else {
      out += fmt::format("    Clients   : {}\n", n);
    }
  }
  if (!starts_with_any(name, MODELESS_PREFIXES)) {
    out += fmt::format("    Mode      : {}\n", mode_text(get_int(iface, "mode")));
  }
  if (is_set(iface, "bitrate")) {
    // A rate that is set but does not read as a number leaves the line out, where most readings
    // fall back to 0.
    if (const auto bitrate = get_float(iface, "bitrate"))
      out += fmt::format("    Rate      : {}\n", format_bitrate(*bitrate));
  }

  // Three cases: no member, no line; null, "Unknown" without any interference; otherwise the value
  // with what noise_suffix adds.
  if (is_present(iface, "noise_floor")) {
    if (is_set(iface, "noise_floor")) {
      out += fmt::format("    Noise Fl. : {} dBm{}\n", shown_value(iface, "noise_floor"), noise_suffix(iface, now));
    } else {
      out += "    Noise Fl. : Unknown\n";
    }
  }
  if (is_set(iface, "last_rssi")) out += fmt::format("    Last RSSI : {} dBm\n", shown_value(iface, "last_rssi"));
  if (is_set(iface, "last_snr")) out += fmt::format("    Last SNR  : {} dB\n", shown_value(iface, "last_snr"));
  append_reading_line(out, iface, "cpu_load", "CPU load  ", " %");
  append_reading_line(out, iface, "cpu_temp", "CPU temp  ", "°C");
  append_reading_line(out, iface, "mem_load", "Mem usage ", " %");
  if (is_set(iface, "battery_percent")) {
    if (const auto percent = get_float(iface, "battery_percent")) {
      // The fraction is cut off and not rounded, so 87.9 shows as 87%. An unknown battery state
      // leaves the brackets empty.
      out += fmt::format("    Battery   : {}% ({})\n", quonet_core::saturating_cast<std::int64_t>(*percent),
                         shown_text(iface, "battery_state").value_or(""));
    }
  }
  // The line needs both spans; one alone is not shown.
  if (is_present(iface, "airtime_short") && is_present(iface, "airtime_long")) {
    out += fmt::format("    Airtime   : {}% (15s), {}% (1h)\n", shown_value(iface, "airtime_short"),
                       shown_value(iface, "airtime_long"));
  }
  if (is_present(iface, "channel_load_short") && is_present(iface, "channel_load_long")) {
    out += fmt::format("    Ch. Load  : {}% (15s), {}% (1h)\n", shown_value(iface, "channel_load_short"),
                       shown_value(iface, "channel_load_long"));
  }
  append_id_line(out, iface, "switch_id", "Switch ID ");
  append_id_line(out, iface, "endpoint_id", "Endpoint  ");
  append_id_line(out, iface, "via_switch_id", "Via       ");
  if (is_set(iface, "peers")) {
    if (const auto peers = get_int(iface, "peers")) out += fmt::format("    Peers     : {} reachable\n", *peers);
  }
  if (const auto tunnel = shown_text(iface, "tunnelstate")) out += fmt::format("    I2P       : {}\n", *tunnel);
  if (const auto signature = shown_text(iface, "ifac_signature")) {
    // The size is given in bytes and shown in bits, so 16 reads as "128-bit". Without a readable
    // size the line says 0. Only the end of the signature is shown, as the mark of omission in
    // front of it tells.
    out += fmt::format("    Access    : {}-bit IFAC by <…{}>\n", times_eight(get_int(iface, "ifac_size").value_or(0)),
                       last_chars(*signature, 10));
  }
  if (const auto b32 = shown_text(iface, "i2p_b32")) out += fmt::format("    I2P B32   : {}\n", *b32);
  // The announce queues belong to the announce statistics; the transmit counters below appear
  // without that option, whenever they are positive.
  if (options.announce_stats) {
    append_count_line(out, iface, "announce_queue", "Queued    ", "announce", "announces");
    append_count_line(out, iface, "held_announces", "Held      ", "announce", "announces");
  }
  append_count_line(out, iface, "tx_queue_drops", "TX drops  ", "frame", "frames");
  append_count_line(out, iface, "tx_queue_dedup", "TX dedup  ", "frame", "frames");
  append_count_line(out, iface, "tx_stale_drops", "TX stale  ", "frame", "frames");
  // Takes the count read above, so that the block and the shares per client rest on the same
  // number.
  render_traffic(out, iface, options, now, clients);
}

std::string render_report(const Json& stats, std::optional<std::int64_t> link_count, const DisplayOptions& options,
                          double now) {
  std::vector<const Json*> interfaces;
  // A document without an interface array gives no blocks, but the totals and transport lines
  // below are still written.
  if (const Json* list = find_member(stats, "interfaces"); list != nullptr && list->is_array()) {
    for (const Json& iface : *list) interfaces.push_back(&iface);
  }
  if (options.sort && !interfaces.empty()) {
    const std::string key = lower_text(*options.sort);
    // One interface is enough to test the key, as sort_value gives nothing only for an unknown
    // key. In that case the document's order stays.
    if (sort_value(*interfaces.front(), key)) sort_interfaces(interfaces, key, options.reverse);
  }

  std::string out;
  // Room for a full block each, so that a long report is not copied as it
  // grows.
  out.reserve(256 + interfaces.size() * 1024);
  for (const Json* iface : interfaces) render_interface(out, *iface, options, now);

  // Decides where the link count goes. With a transport it continues the uptime line and so begins
  // with a comma, as in "Uptime is 2h, 5 entries in link table"; otherwise it gets a line of its
  // own.
  const bool has_transport = is_set(stats, "transport_id");
  std::string link_text;
  if (options.link_stats && link_count) {
    link_text = fmt::format("{} {} entr{} in link table", has_transport ? "," : "", *link_count,
                            *link_count == 1 ? "y" : "ies");
  }

  if (options.totals) {
    std::string tx = fmt::format("↑{}", format_size(number_or_zero(stats, "txb"), SizeUnit::bytes));
    std::string rx = fmt::format("↓{}", format_size(number_or_zero(stats, "rxb"), SizeUnit::bytes));
    // The totals are aligned only with each other, without the minimum width used in the interface
    // blocks.
    const std::size_t width = std::max(char_count(tx), char_count(rx));
    tx = padded(tx, width) + rate_suffix(stats, "txs");
    rx = padded(rx, width) + rate_suffix(stats, "rxs");
    out += fmt::format("\n Totals       : {}\n{}{}\n", tx, CONTINUATION, rx);
  }

  // The test is for any value that is not null, while the first line below needs a text. The other
  // lines do not depend on it and can appear alone.
  if (has_transport) {
    if (const auto id = shown_text(stats, "transport_id"))
      out += fmt::format("\n Transport Instance <{}> running\n", *id);
    if (const auto network = shown_text(stats, "network_id"))
      out += fmt::format(" Network Identity   <{}>\n", *network);
    if (const auto probe = shown_text(stats, "probe_responder")) {
      out += fmt::format(" Probe responder at <{}> active\n", *probe);
    }
    // The link count is written only as part of this line, so a transport without a readable
    // uptime shows neither.
    if (is_set(stats, "transport_uptime")) {
      if (const auto uptime = get_float(stats, "transport_uptime")) {
        out += fmt::format(" Uptime is {}{}\n", format_duration(*uptime), link_text);
      }
    }
  } else if (!link_text.empty()) {
    out += fmt::format("\n{}\n", link_text);
  }
  // Closes the report with a blank line, even when nothing else was written.
  out += "\n";
  return out;
}

}  // namespace quonet_cli::status
