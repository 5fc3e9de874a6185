/*
 * Builds a toml++ tree from a Config and prints it as text. Each record is walked field by field,
 * and the TOML form is chosen at compile time from the field's C++ type, recursing for optionals
 * and nested subinterface records. A value without a TOML form is thrown from inside that
 * recursion and becomes the error string at the one exit, so a caller gets the whole text or none
 * of it.
 */
#include "quonet_std/config/toml_writer.h"

#include <cstdint>
#include <limits>
#include <sstream>
#include <type_traits>

#include <fmt/format.h>
#include <toml++/toml.h>

namespace quonet_std::config {

namespace toml_writer_detail {

// A value without a TOML form. Thrown inside this file only: the first one
// ends the whole text.
struct TomlWriteFailure {
  std::string reason;
};

template <class T>
struct IsOptionalField : std::false_type {};
template <class T>
struct IsOptionalField<std::optional<T>> : std::true_type {};

// Declared ahead because put_value builds subinterface tables with it, while its own body calls
// put_value.
template <class R>
toml::table record_table(const R& record);

template <class T>
void put_value(toml::table& table, std::string_view key, const T& value) {
  if constexpr (IsOptionalField<T>::value) {
    // TOML has no null, so an empty optional inserts no key; a filled one goes through the
    // branches again with its inner type.
    if (value) put_value(table, key, *value);
  } else if constexpr (std::is_same_v<T, bool>) {
    // Tested before the integers because bool is an integral type too and would otherwise be
    // written as 0 or 1.
    table.insert_or_assign(key, value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    table.insert_or_assign(key, value);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    table.insert_or_assign(key, value.string());
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      // 9223372036854775807 still passes; one more would turn negative in the cast below. Narrower
      // unsigned types fit and skip the test.
      if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw TomlWriteFailure{fmt::format("`{}` = {} does not fit a TOML integer", key, value)};
      }
    }
    table.insert_or_assign(key, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    table.insert_or_assign(key, static_cast<double>(value));
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    toml::array array;
    for (const auto& text : value) array.push_back(text);
    table.insert_or_assign(key, std::move(array));
  } else if constexpr (std::is_same_v<T, std::vector<SubinterfaceConfig>>) {
    toml::array array;
    for (const auto& sub : value) array.push_back(record_table(sub));
    table.insert_or_assign(key, std::move(array));
  } else if constexpr (std::is_same_v<T, PathChoiceSetting>) {
    table.insert_or_assign(key, std::string(keyword(value)));
  } else {
    // The condition depends on T, so it fails only for a field type without a branch above.
    static_assert(sizeof(T) == 0, "no TOML form for this field type");
  }
}

template <class R>
toml::table record_table(const R& record) {
  toml::table table;
  for_each_field(record, [&](FieldKey key, const auto& field) { put_value(table, key.name, field); });
  return table;
}

}  // namespace toml_writer_detail

std::expected<std::string, std::string> write_toml_config(const Config& config) {
  namespace d = toml_writer_detail;
  try {
    toml::table interfaces;
    for (const auto& [name, interface] : config.interfaces) interfaces.insert_or_assign(name, d::record_table(interface));
    toml::table root;
    root.insert_or_assign("varimesh", d::record_table(config.varimesh));
    root.insert_or_assign("interfaces", std::move(interfaces));
    std::ostringstream text;
    text << toml::toml_formatter{root};
    return text.str();
  } catch (const d::TomlWriteFailure& failure) {
    return std::unexpected(failure.reason);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace quonet_std::config
