/*
 * Renders a JSON list of discovered interfaces as terminal text, either as a table with one row
 * per entry or as a block of details for each. render_discovered filters the entries by name and
 * passes pointers to the chosen ones on to append_table or append_details. Strings from the reply
 * go through terminal_text before they are printed, and missing members get a fallback or are left
 * out.
 */
#include "quonet_cli/status/discovered.h"

#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quonet_cli/status/format.h"
#include "quonet_cli/status/text.h"
#include "quonet_std/text_render.h"

namespace quonet_cli::status {

namespace {

// Column widths of the table, in characters.
constexpr std::size_t NAME_WIDTH = 25;
// One less than the column, which leaves room for the ellipsis: 24 characters plus "…" fill the
// 25.
constexpr std::size_t NAME_CUT = 24;
constexpr std::size_t TYPE_WIDTH = 12;
constexpr std::size_t STATUS_WIDTH = 12;
constexpr std::size_t HEARD_WIDTH = 12;
constexpr std::size_t VALUE_WIDTH = 8;
constexpr std::size_t LOCATION_WIDTH = 15;

// A missing member is shown as empty text.
std::string shown_text(const Json& entry, std::string_view key) {
  return quonet_std::terminal_text(text_member(entry, key).value_or(""));
}

std::string table_row(std::string_view name, std::string_view type, std::string_view status, std::string_view heard,
                      std::string_view value, std::string_view location) {
  std::string row;
  append_padded(row, name, NAME_WIDTH);
  row += ' ';
  append_padded(row, type, TYPE_WIDTH);
  row += ' ';
  append_padded(row, status, STATUS_WIDTH);
  row += ' ';
  append_padded(row, heard, HEARD_WIDTH);
  row += ' ';
  append_padded(row, value, VALUE_WIDTH);
  row += ' ';
  append_padded(row, location, LOCATION_WIDTH);
  row += '\n';
  return row;
}

// Erases each occurrence, so "TCPClientInterface" becomes "TCPClient". The search resumes at the
// erased position, where the following text has moved up.
std::string without_interface(std::string type) {
  constexpr std::string_view word = "Interface";
  for (auto pos = type.find(word); pos != std::string::npos; pos = type.find(word, pos)) type.erase(pos, word.size());
  return type;
}

// Whole units, rounded down: 3599 seconds give "59m ago" and 90000 give "1d ago". A negative age,
// from a time ahead of now, also reads "Just now".
std::string last_heard_text(double age) {
  if (age < 60) return "Just now";
  if (age < 3600) return fmt::format("{}m ago", fixed_text(std::trunc(age / 60), 0));
  if (age < 86400) return fmt::format("{}h ago", fixed_text(std::trunc(age / 3600), 0));
  return fmt::format("{}d ago", fixed_text(std::trunc(age / 86400), 0));
}

// A missing time counts as now, so the age is 0 and the table says "Just now".
double age_of(const Json& entry, std::string_view key, double now) { return now - get_float(entry, key).value_or(now); }

void append_table(std::string& out, const std::vector<const Json*>& entries, double now) {
  out += table_row("Name", "Type", "Status", "Last Heard", "Value", "Location");
  // The 5 stands for the single spaces between the six columns: 84 characters of columns make a
  // rule of 89. A new column needs both its width and one more space here.
  out.append(NAME_WIDTH + TYPE_WIDTH + STATUS_WIDTH + HEARD_WIDTH + VALUE_WIDTH + LOCATION_WIDTH + 5, '=');
  out += '\n';
  for (const Json* entry : entries) {
    std::string name = shown_text(*entry, "name");
    // Counted in characters, not bytes, so a multi-byte name is not cut in the middle of a
    // character.
    if (char_count(name) > NAME_CUT) name = fmt::format("{}…", first_chars(name, NAME_CUT));
    std::string status = shown_text(*entry, "status");
    // Only these three words get a symbol; another status is shown as it came.
    if (status == "available") {
      status = "✓ Available";
    } else if (status == "unknown") {
      status = "? Unknown";
    } else if (status == "stale") {
      status = "× Stale";
    }
    out += table_row(name, without_interface(shown_text(*entry, "type")), status,
                     last_heard_text(age_of(*entry, "last_heard", now)),
                     std::to_string(get_int(*entry, "value").value_or(0)), format_location(*entry, "N/A", false));
  }
}

void append_details(std::string& out, const Json& entry, double now) {
  const auto transport_id = text_member(entry, "transport_id");
  const auto network_id = text_member(entry, "network_id");
  // The network ID is printed only when both IDs are there and differ; equal ones would say the
  // same thing twice.
  if (transport_id && network_id && *transport_id != *network_id) {
    out += fmt::format("Network   ID : {}\n", quonet_std::terminal_text(*network_id));
  }
  if (transport_id) out += fmt::format("Transport ID : {}\n", quonet_std::terminal_text(*transport_id));
  out += fmt::format("Name         : {}\n", shown_text(entry, "name"));
  out += fmt::format("Type         : {}\n", shown_text(entry, "type"));
  std::string status = shown_text(entry, "status");
  if (status == "available") {
    status = "Available";
  } else if (status == "unknown") {
    status = "Unknown";
  } else if (status == "stale") {
    status = "Stale";
  }
  out += fmt::format("Status       : {}\n", status);
  // Anything but a literal true, a missing member included, reads as disabled.
  out += fmt::format("Transport    : {}\n", member_is(entry, "transport", true) ? "Enabled" : "Disabled");
  const std::int64_t hops = get_int(entry, "hops").value_or(0);
  out += fmt::format("Distance     : {} hop{}\n", hops, hops == 1 ? "" : "s");
  out += fmt::format("Discovered   : {} ago\n", format_age(age_of(entry, "discovered", now)));
  out += fmt::format("Last Heard   : {} ago\n", format_age(age_of(entry, "last_heard", now)));
  out += fmt::format("Location     : {}\n", format_location(entry, "Unknown", true));
  // From here on a line appears only if the entry has the member, since not each kind of interface
  // has radio settings or an address.
  if (const auto frequency = get_int(entry, "frequency")) {
    out += fmt::format("Frequency    : {} Hz\n", format_thousands(*frequency));
  }
  if (const auto bandwidth = get_int(entry, "bandwidth")) {
    out += fmt::format("Bandwidth    : {} Hz\n", format_thousands(*bandwidth));
  }
  if (const auto sf = get_int(entry, "sf")) out += fmt::format("Sprd. Factor : {}\n", *sf);
  if (const auto cr = get_int(entry, "cr")) out += fmt::format("Coding Rate  : {}\n", *cr);
  if (const auto modulation = text_member(entry, "modulation")) {
    out += fmt::format("Modulation   : {}\n", quonet_std::terminal_text(*modulation));
  }
  if (const auto address = text_member(entry, "reachable_on")) {
    out += fmt::format("Address      : {}\n", quonet_std::terminal_text(*address));
  }
  if (const auto port = get_int(entry, "port")) out += fmt::format("Port         : {}\n", *port);
  if (const auto value = get_int(entry, "value")) out += fmt::format("Stamp Value  : {}\n", *value);
  out += "\nConfiguration Entry:\n";
  if (const auto config = text_member(entry, "config_entry")) {
    // Each piece is cleaned on its own: the line breaks and the indents are
    // the entry's structure, anything else that moves the cursor is not.
    std::string_view rest = *config;
    // Prints one indented line per piece. At the last piece find returns npos, so substr takes all
    // the rest and the loop ends; "a\nb" gives two lines, and a trailing line break gives one
    // more, blank but for the indent.
    while (true) {
      const auto end = rest.find('\n');
      out += fmt::format("  {}\n", quonet_std::terminal_text(rest.substr(0, end), quonet_std::Tabs::Kept));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
}

}  // namespace

// No filter and an empty one both let each entry through. The comparison uses the cleaned name in
// full, before the table shortens it.
bool discovered_matches_filter(const std::optional<std::string>& filter, const Json& entry) {
  if (!filter || filter->empty()) return true;
  return contains_ignoring_case(shown_text(entry, "name"), *filter);
}

std::string render_discovered(const Json& reply, bool details, const std::optional<std::string>& filter, double now) {
  // Pointers into the reply, which avoids copying the entries; they hold as long as the reply is
  // left unchanged. A reply that is not an array leaves the list empty, and the table then shows
  // its header alone.
  std::vector<const Json*> entries;
  if (reply.is_array()) {
    for (const Json& entry : reply) {
      if (discovered_matches_filter(filter, entry)) entries.push_back(&entry);
    }
  }
  std::string out = "\n";
  if (!details) {
    append_table(out, entries, now);
    return out;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The separator goes between blocks only, not before the first or after the last.
    if (i > 0) out += fmt::format("\n{}\n\n", std::string(32, '='));
    append_details(out, *entries[i], now);
  }
  return out;
}

}  // namespace quonet_cli::status
