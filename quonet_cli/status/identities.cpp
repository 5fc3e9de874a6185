/*
 * Renders the learned identities as a fixed-width table, with a line of derived destination hashes
 * below each entry whose identity hash can be decoded. render_identities drives the rest: it reads
 * an entry's members, passes its texts through terminal_text, lays them out with row and then
 * derives one hash per listed name. A column that cannot be read shows a placeholder and does not
 * drop the row.
 */
#include "quonet_cli/status/identities.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quonet_cli/status/format.h"
#include "quonet_cli/status/text.h"
#include "quonet_core/destination.h"
#include "quonet_core/hash.h"
#include "quonet_std/text_render.h"

namespace quonet_cli::status {

namespace {

// The hash is taken over the bytes of the name, so a change of spelling here yields another
// destination.
constexpr std::array<std::string_view, 2> DERIVED_NAMES{"postil.delivery", "vnstransport.probe"};

// Also lays out the heading, which keeps it in line with the entries. A hash of 32 digits leaves
// one column spare in its 33; the last column is not padded.
std::string row(std::string_view identity, std::string_view destination, std::string_view name, std::string_view hops,
                std::string_view via, std::string_view seen) {
  std::string out;
  append_padded(out, identity, 33);
  out += ' ';
  append_padded(out, destination, 33);
  out += ' ';
  append_padded(out, name, 19);
  out += ' ';
  append_padded(out, hops, 5);
  out += ' ';
  append_padded(out, via, 23);
  out += ' ';
  out += seen;
  out += '\n';
  return out;
}

// The daemon's rows name the hash "identity"; "identity_hash" is read first.
std::optional<std::string_view> identity_hash_text(const Json& entry) {
  if (const auto hash = text_member(entry, "identity_hash")) return hash;
  return text_member(entry, "identity");
}

// Only exactly 32 hexadecimal digits are accepted. The cast matters because isxdigit is undefined
// for negative char values.
std::optional<quonet_core::Hash16> identity_hash_bytes(std::string_view text) {
  if (text.size() != 32 ||
      !std::ranges::all_of(text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  const auto bytes = quonet_core::from_hex(text);
  // The copy below writes as many bytes as were decoded, so the count must match the 16 of the
  // array.
  if (!bytes || bytes->size() != 16) return std::nullopt;
  quonet_core::Hash16 hash{};
  std::ranges::copy(*bytes, hash.begin());
  return hash;
}

// The next hop is shown only behind an interface name, cut to its first 8 characters.
std::string via_text(const Json& entry) {
  const auto interface = text_member(entry, "interface");
  if (!interface) return "-";
  std::string via = quonet_std::terminal_text(*interface);
  if (const auto next_hop = text_member(entry, "via"))
    via += fmt::format("/{}", quonet_std::terminal_text(first_chars(*next_hop, 8)));
  return via;
}

std::string last_seen_text(const Json& entry, double now) {
  const Json* member = find_member(entry, "last_seen");
  const auto seen = member == nullptr ? std::nullopt : read_number(*member);
  if (!seen) return "-";
  // A time ahead of this clock counts as age 0: with now at 1000 and seen at 1005 the entry reads
  // "Just now".
  const double age = std::max(now - *seen, 0.0);
  if (age < 60) return "Just now";
  return format_age(age) + " ago";
}

}  // namespace

quonet_core::Hash16 derived_destination_hash(std::string_view full_name, const quonet_core::Hash16& identity_hash) {
  const auto digest = quonet_core::full_hash(
      quonet_core::ByteView(reinterpret_cast<const std::uint8_t*>(full_name.data()), full_name.size()));
  quonet_core::NameHash name_hash{};
  // Only the leading bytes of the digest, as many as a NameHash holds, go into the destination
  // hash.
  std::copy_n(digest.begin(), name_hash.size(), name_hash.begin());
  return quonet_core::destination_hash_from_name_hash(name_hash, identity_hash);
}

std::string render_identities(const Json& reply, double now) {
  if (!reply.is_array() || reply.empty()) return "No identities have been learned from announces\n";
  std::string out = row("identity", "announced destination", "name", "hops", "via", "last seen");
  for (const Json& entry : reply) {
    const auto identity = identity_hash_text(entry);
    const auto destination = text_member(entry, "destination_hash");
    const auto name = text_member(entry, "name");
    const auto hops = get_int(entry, "hops");
    out +=
        row(identity ? quonet_std::terminal_text(*identity) : "-",
            destination ? quonet_std::terminal_text(*destination) : "-", name ? quonet_std::terminal_text(*name) : "?",
            hops ? std::to_string(*hops) : "-", via_text(entry), last_seen_text(entry, now));
    // Decodes the text as received, not the form made for display.
    const auto hash = identity ? identity_hash_bytes(*identity) : std::nullopt;
    // The row itself is already written; only the derived line is left out.
    if (!hash) continue;
    out += "  derived:";
    for (const std::string_view full_name : DERIVED_NAMES) {
      out += fmt::format(" {}={}", full_name, quonet_core::to_hex(derived_destination_hash(full_name, *hash)));
    }
    out += '\n';
  }
  return out;
}

}  // namespace quonet_cli::status
