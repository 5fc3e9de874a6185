/*
 * Turns TOML text into a Config in two stages: the parser builds a tree, then read_document walks
 * it and converts values field by field. read_record takes a table or an array for each record and
 * hands the fields to read_value, which calls read_record again for nested subinterfaces. A Place
 * travels down with the node, so an error knows its key path and whether the value must be hidden.
 * The first problem throws a Failure that unwinds the whole walk, and read_toml_config turns it
 * into the message. Field names and positions come from for_each_field, so its visiting order is
 * part of the contract here.
 */
#include "quonet_std/config/toml_reader.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "quonet_std/config/internal/toml_message.h"
#include "quonet_std/text_render.h"

namespace quonet_std::config {

namespace toml_reader_detail {

// A failed conversion. Thrown inside this file only: the conversion is a
// deep recursion where the first error ends everything, and
// read_toml_config turns it into the message.
struct Failure {
  // Ready to print: the helpers that build it have already replaced a secret value with ***.
  std::string reason;
  internal::TextSpan where;
  std::string path;
  // Hides the marked text in the excerpt as well, which the masking inside `reason` cannot do
  // because the excerpt is cut from the document.
  bool secret = false;
};

internal::TextSpan span_of(const toml::source_region& region) {
  return internal::TextSpan{region.begin.line, region.begin.column, region.end.line, region.end.column};
}

// Where a value is read: its dotted key path and whether it is a secret.
struct Place {
  std::string path;
  bool secret = false;

  // Works on a copy, so siblings can be derived from the same parent. Secrecy is decided by the
  // new key alone and is not inherited from the enclosing place.
  Place key(std::string_view k) const {
    Place p{path, is_secret_key(k)};
    internal::append_key(p.path, k);
    return p;
  }
  // For a record written as an array: the path shows the position, as in `a[2]`, but secrecy still
  // follows the name of the field at that position, since no key is written there.
  Place index(std::size_t i, std::string_view field) const {
    return Place{fmt::format("{}[{}]", path, i), is_secret_key(field)};
  }
};

// Being noreturn matters: callers such as read_record and the variant lambda end in this call
// without returning a value, and others dereference a pointer right after a check that ends here.
[[noreturn]] void fail_at(const toml::node& node, std::string reason, const Place& place) {
  throw Failure{std::move(reason), span_of(node.source()), place.path, place.secret};
}

// The found value as messages name it.
std::string found_text(const toml::node& node, bool secret) {
  // The typed accessors return a pointer to the value node, hence the double dereference.
  // Date-times reach the default and are called a map, in line with read_record, which treats them
  // as a table. Arrays and maps show no content, so they need no masking.
  switch (node.type()) {
    case toml::node_type::string:
      return "string " + (secret ? std::string("\"***\"") : quote_text(**node.as_string()));
    case toml::node_type::integer:
      return fmt::format("integer `{}`", secret ? std::string("***") : std::to_string(**node.as_integer()));
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", secret ? std::string("***") : render_float(**node.as_floating_point()));
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", secret ? "***" : (**node.as_boolean() ? "true" : "false"));
    case toml::node_type::array:
      return "sequence";
    default:
      return "map";
  }
}

// For a value of the wrong kind; fail_value is for the right kind outside its range. A string
// given for an 8-bit unsigned field fails here, the integer 256 fails there.
[[noreturn]] void fail_type(const toml::node& node, std::string_view expected, const Place& place) {
  fail_at(node, fmt::format("invalid type: {}, expected {}", found_text(node, place.secret), expected), place);
}

[[noreturn]] void fail_value(const toml::node& node, std::string_view expected, const Place& place) {
  fail_at(node, fmt::format("invalid value: {}, expected {}", found_text(node, place.secret), expected), place);
}

bool is_date_time(const toml::node& node) { return node.is_date() || node.is_time() || node.is_date_time(); }

// Borrows from the table: `key` and `value` stay valid only while that table lives unchanged.
struct Entry {
  std::string_view key;
  const toml::node* value;
  toml::source_region key_source;
};

// A table's entries in document order, by where their keys were written:
// the parser keeps them sorted by key, and the first error in the file must
// be the one reported.
std::vector<Entry> ordered(const toml::table& table) {
  std::vector<Entry> entries;
  entries.reserve(table.size());
  for (const auto& [key, node] : table) entries.push_back(Entry{key.str(), &node, key.source()});
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.key_source.begin.line != b.key_source.begin.line) {
      return a.key_source.begin.line < b.key_source.begin.line;
    }
    return a.key_source.begin.column < b.key_source.begin.column;
  });
  return entries;
}

// The nearest single-precision value, the infinities for doubles beyond its
// range (a plain conversion would be undefined there).
float to_single(double value) {
  // Infinities and NaN skip this branch, as the cast below handles them.
  if (std::isfinite(value) && std::fabs(value) > static_cast<double>(FLT_MAX)) {
    // Halfway between FLT_MAX and 2^128 rounds to even, that is to infinity.
    constexpr double halfway = 0x1.ffffffp127;
    // FLT_MAX is 0x1.fffffep127, so a double just above it but under 0x1.ffffffp127 comes back as
    // FLT_MAX, while 1e39 becomes infinity. The sign is put back afterwards.
    const float magnitude = std::fabs(value) < halfway ? FLT_MAX : std::numeric_limits<float>::infinity();
    return value < 0 ? -magnitude : magnitude;
  }
  return static_cast<float>(value);
}

template <class T>
std::string_view integer_name(bool size) {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  // `size` changes only the name in the message, never the accepted range.
  if constexpr (std::is_same_v<T, std::uint64_t>) return size ? "usize" : "u64";
  if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Declared early because the two are mutually recursive: read_value needs it for subinterfaces,
// and it needs read_value for each field.
template <class R>
R read_record(const toml::node& node, const Place& place);

// Accepts the bare name, or a table with that name as its single key and an empty table or empty
// array as its value: "hops", { hops = {} } and { hops = [] } all give the same setting. `out` is
// written only once everything has passed.
void read_path_choice(PathChoiceSetting& out, const toml::node& node, const Place& place) {
  constexpr std::string_view expected = "`hops` or `hops_and_loss`";
  const auto variant = [&](std::string_view name, const toml::node& at) {
    if (name == "hops") return PathChoiceSetting::hops;
    if (name == "hops_and_loss") return PathChoiceSetting::hops_and_loss;
    fail_at(at, fmt::format("unknown variant `{}`, expected {}", escape_text(name), expected), place);
  };
  if (const auto* s = node.as_string()) {
    out = variant(**s, node);
    return;
  }
  const auto* table = node.as_table();
  if (table == nullptr) fail_at(node, "wanted string or table", place);
  if (table->empty()) fail_at(node, "wanted exactly 1 element, found 0 elements", place);
  if (table->size() > 1) fail_at(node, "wanted exactly 1 element, more than 1 element", place);
  // The iterator owns the pair it hands out: keep it alive.
  const auto entry = table->cbegin();
  const toml::node& value = entry->second;
  // The name is checked before the value, so an unknown name is reported even when its value is
  // wrong too. The error marks the whole table.
  const PathChoiceSetting setting = variant(entry->first.str(), node);
  switch (value.type()) {
    case toml::node_type::table:
      if (!value.as_table()->empty()) fail_at(value, "expected empty table", place);
      break;
    case toml::node_type::array: {
      const auto& array = *value.as_array();
      // An array of tables written with double brackets holds tables that
      // are not inline; an inline array holds inline ones or other values.
      const bool of_header_tables = !array.empty() && std::all_of(array.begin(), array.end(), [](const auto& e) {
        return e.is_table() && !e.as_table()->is_inline();
      });
      // The emptiness test above is needed because all_of is true for an empty array, and `[]` is
      // an accepted value.
      if (of_header_tables) fail_at(value, "expected empty array", place);
      if (!array.empty()) fail_at(value, "expected empty table", place);
      break;
    }
    case toml::node_type::string:
      // No break follows these calls because fail_at does not return.
      fail_at(value, "expected table, found string", place);
    case toml::node_type::integer:
      fail_at(value, "expected table, found integer", place);
    case toml::node_type::floating_point:
      fail_at(value, "expected table, found float", place);
    case toml::node_type::boolean:
      fail_at(value, "expected table, found boolean", place);
    default:
      fail_at(value, "expected table, found datetime", place);
  }
  out = setting;
}

// Converts one value into a field of type T; `size` tells machine-word
// fields from unsigned 64-bit ones.
template <class T>
void read_value(T& out, const toml::node& node, const Place& place, bool size) {
  if constexpr (IsOptional<T>::value) {
    // Reads into a plain value first, so the optional is set only on success. An absent key never
    // gets here and leaves the field as the record's default made it.
    typename T::value_type v{};
    read_value(v, node, place, size);
    out = std::move(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    // This branch has to stand before the integral one, because bool counts as an integral type
    // and would otherwise be read as a number.
    if (!node.is_boolean()) fail_type(node, "a boolean", place);
    out = **node.as_boolean();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!node.is_string()) fail_type(node, "a string", place);
    out = **node.as_string();
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    if (!node.is_string()) fail_type(node, "path string", place);
    out = std::filesystem::path(**node.as_string());
  } else if constexpr (std::is_integral_v<T>) {
    const std::string_view name = integer_name<T>(size);
    if (!node.is_integer()) fail_type(node, name, place);
    const std::int64_t v = **node.as_integer();
    bool fits = false;
    if constexpr (std::is_unsigned_v<T>) {
      // The sign test must come first: -1 cast to 64 bits unsigned is 2^64 - 1, which would pass
      // for a 64-bit field. For an 8-bit field, 255 fits and 256 gives "invalid value: integer
      // `256`, expected u8".
      fits = v >= 0 && static_cast<std::uint64_t>(v) <= std::numeric_limits<T>::max();
    } else {
      fits = v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max();
    }
    if (!fits) fail_value(node, name, place);
    out = static_cast<T>(v);
  } else if constexpr (std::is_same_v<T, double>) {
    if (node.is_floating_point()) {
      out = **node.as_floating_point();
    } else if (node.is_integer()) {
      // Whole numbers are accepted for floating fields, so `5` reads as 5.0; beyond 2^53 the
      // nearest double is taken.
      out = static_cast<double>(**node.as_integer());
    } else {
      fail_type(node, "f64", place);
    }
  } else if constexpr (std::is_same_v<T, float>) {
    // Rounded once, straight from what the file wrote.
    if (node.is_floating_point()) {
      out = to_single(**node.as_floating_point());
    } else if (node.is_integer()) {
      // Needs no range check: the largest 64-bit integer is about 9.2e18, far inside single
      // precision's range.
      out = static_cast<float>(**node.as_integer());
    } else {
      fail_type(node, "f32", place);
    }
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    const auto* array = node.as_array();
    if (array == nullptr) fail_type(node, "a sequence", place);
    std::vector<std::string> list;
    for (std::size_t i = 0; i < array->size(); ++i) {
      const toml::node& element = (*array)[i];
      // Elements have no key of their own, so they take over the secrecy of the list.
      const Place at{fmt::format("{}[{}]", place.path, i), place.secret};
      if (!element.is_string()) fail_type(element, "a string", at);
      list.push_back(**element.as_string());
    }
    out = std::move(list);
  } else if constexpr (std::is_same_v<T, std::vector<SubinterfaceConfig>>) {
    const auto* array = node.as_array();
    if (array == nullptr) fail_type(node, "a sequence", place);
    std::vector<SubinterfaceConfig> list;
    for (std::size_t i = 0; i < array->size(); ++i) {
      // The element starts as not secret; its own keys or positions decide that for each field
      // inside.
      list.push_back(read_record<SubinterfaceConfig>((*array)[i], Place{fmt::format("{}[{}]", place.path, i)}));
    }
    out = std::move(list);
  } else if constexpr (std::is_same_v<T, PathChoiceSetting>) {
    read_path_choice(out, node, place);
  } else {
    // The condition depends on T so that it fires only when a field of an unsupported type is
    // actually instantiated.
    static_assert(sizeof(T) == 0, "no TOML form for this field type");
  }
}

// What sets the records apart: the expectation texts, the required field
// and which fields the positional form may leave out.
template <class R>
struct RecordForm;

template <>
struct RecordForm<VarimeshConfig> {
  static constexpr std::string_view expected = "struct VarimeshConfig";
  static constexpr std::string_view expected_length = "struct VarimeshConfig with 31 elements";
  // -1 means that no field is required, so an empty table gives a default record.
  static constexpr int required = -1;
  static bool positional_default(int) { return true; }
};

template <>
struct RecordForm<InterfaceConfig> {
  static constexpr std::string_view expected = "struct InterfaceConfig";
  static constexpr std::string_view expected_length = "struct InterfaceConfig with 78 elements";
  static constexpr int required = 1;  // type
  static bool positional_default(int i) {
    // These are positions in for_each_field order. Inserting or moving a field shifts them, along
    // with `required`, the alias position in field_index and the element count in the text above.
    return i == 0 || (i >= 2 && i <= 13) || i == 54 || i == 55 || i == 69 || i == 70;
  }
};

template <>
struct RecordForm<SubinterfaceConfig> {
  static constexpr std::string_view expected = "struct SubinterfaceConfig";
  static constexpr std::string_view expected_length = "struct SubinterfaceConfig with 11 elements";
  static constexpr int required = 0;  // name
  static bool positional_default(int i) { return i == 1 || i == 2; }
};

// The field position a key names, or -1.
template <class R>
int field_index(std::string_view key) {
  if constexpr (std::is_same_v<R, InterfaceConfig>) {
    // A second spelling for the field at position 3. Since the parser rejects a repeated key, this
    // alias is the way two keys of one table can meet in the same field.
    if (key == "interface_mode") return 3;
  }
  // Only the names are wanted, but for_each_field needs an object to visit; one default record per
  // type is kept for that.
  static const R probe{};
  int index = -1;
  int i = 0;
  for_each_field(probe, [&](FieldKey k, const auto&) {
    if (index < 0 && k.name == key) index = i;
    ++i;
  });
  return index;
}

template <class R>
std::string_view field_name(int index) {
  static const R probe{};
  std::string_view name;
  int i = 0;
  for_each_field(probe, [&](FieldKey k, const auto&) {
    if (i++ == index) name = k.name;
  });
  return name;
}

// Fields differ in type, so a runtime index cannot select one directly. The visit compiles
// read_value for every field and runs it for the one that matches.
template <class R>
void read_field(R& record, int index, const toml::node& node, const Place& place) {
  int i = 0;
  for_each_field(record, [&](FieldKey k, auto& field) {
    if (i++ == index) read_value(field, node, place, k.size);
  });
}

template <class R>
R read_keyed(const toml::node& node, const toml::table* table, const Place& place) {
  using Form = RecordForm<R>;
  R record{};
  std::vector<bool> filled;
  if (table != nullptr) {
    for (const auto& [key, value, key_source] : ordered(*table)) {
      const int index = field_index<R>(key);
      // Unknown keys are skipped without an error, and their values are not looked at.
      if (index < 0) continue;
      // `filled` grows only as far as the highest position seen, which is why the required-field
      // test below checks its size before indexing.
      if (static_cast<std::size_t>(index) >= filled.size()) filled.resize(static_cast<std::size_t>(index) + 1);
      if (filled[static_cast<std::size_t>(index)]) {
        const Place at = place.key(key);
        // Names the field's own name, even if the alias was written second, and marks that second
        // key. Only a key is marked, not a value, so nothing needs hiding.
        throw Failure{fmt::format("duplicate field `{}`", field_name<R>(index)), span_of(key_source), at.path, false};
      }
      filled[static_cast<std::size_t>(index)] = true;
      read_field(record, index, *value, place.key(key));
    }
  }
  if constexpr (Form::required >= 0) {
    const auto r = static_cast<std::size_t>(Form::required);
    if (r >= filled.size() || !filled[r]) {
      // There is no key to point at, so the whole record is marked.
      fail_at(node, fmt::format("missing field `{}`", field_name<R>(Form::required)), place);
    }
  }
  return record;
}

template <class R>
R read_positional(const toml::array& array, const Place& place) {
  using Form = RecordForm<R>;
  R record{};
  int i = 0;
  for_each_field(record, [&](FieldKey k, auto& field) {
    const int index = i++;
    // Elements are matched to fields by position and converted in order, so a bad early element is
    // reported before a missing later one. Elements past the last field are not read.
    if (static_cast<std::size_t>(index) < array.size()) {
      read_value(field, array[static_cast<std::size_t>(index)], place.index(static_cast<std::size_t>(index), k.name),
                 k.size);
    } else if (!Form::positional_default(index)) {
      // The number is the position of the first field that may not be left out, not the array's
      // size: a subinterface array with one element passes positions 1 and 2 and fails with
      // "invalid length 3".
      fail_at(array, fmt::format("invalid length {}, expected {}", index, Form::expected_length), place);
    }
  });
  return record;
}

// For a date-time, the null table leaves every field unfilled: VarimeshConfig comes back with its
// defaults, while the interface records fail with a missing field.
template <class R>
R read_record(const toml::node& node, const Place& place) {
  if (const auto* table = node.as_table()) return read_keyed<R>(node, table, place);
  if (const auto* array = node.as_array()) return read_positional<R>(*array, place);
  // A date-time stands for a table whose only key names no field.
  if (is_date_time(node)) return read_keyed<R>(node, nullptr, place);
  fail_type(node, RecordForm<R>::expected, place);
}

std::map<std::string, InterfaceConfig> read_interfaces(const toml::node& node, const Place& place) {
  std::map<std::string, InterfaceConfig> interfaces;
  if (is_date_time(node)) {
    // Seen as a map it holds one entry, the date-time's text, which is no
    // interface.
    std::ostringstream text;
    // visit calls the lambda for every node type at compile time; the constexpr test keeps types
    // other than dates and times out of the stream.
    node.visit([&](const auto& v) {
      if constexpr (toml::is_date<decltype(v)> || toml::is_time<decltype(v)> || toml::is_date_time<decltype(v)>) {
        text << v;
      }
    });
    fail_at(node, fmt::format("invalid type: string {}, expected struct InterfaceConfig", quote_text(text.str())),
            place);
  }
  const auto* table = node.as_table();
  if (table == nullptr) fail_type(node, "a map", place);
  for (const auto& [key, value, key_source] : ordered(*table)) {
    // The map sorts by name, so document order matters here only for which faulty interface is
    // reported first.
    interfaces.insert_or_assign(std::string(key), read_record<InterfaceConfig>(*value, place.key(key)));
  }
  return interfaces;
}

Config read_document(const toml::table& root) {
  Config config;
  // Other top-level keys are ignored, and a section that is absent keeps its defaults.
  for (const auto& [key, value, key_source] : ordered(root)) {
    if (key == "varimesh") {
      config.varimesh = read_record<VarimeshConfig>(*value, Place{}.key(key));
    } else if (key == "interfaces") {
      config.interfaces = read_interfaces(*value, Place{}.key(key));
    }
  }
  return config;
}

}  // namespace toml_reader_detail

std::expected<Config, std::string> read_toml_config(std::string_view text) {
  namespace d = toml_reader_detail;
  toml::table root;
  try {
    // A syntax error anywhere ends the read here, before any field is converted.
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(internal::format_syntax_error(text, e.description(), d::span_of(e.source())));
  }
  try {
    return d::read_document(root);
  } catch (const d::Failure& f) {
    // The positions in `f` refer to the parsed text, so the same `text` must be passed for the
    // excerpt to match.
    return std::unexpected(internal::format_toml_message(text, f.where, f.reason, f.path, f.secret));
  }
}

}  // namespace quonet_std::config
