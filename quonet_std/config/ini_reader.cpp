/*
 * Reads the nested INI dialect into a Config in one pass over the text. Each line is trimmed and
 * taken as a header or as a key and value; headers decide which records are open, and a key goes
 * to the innermost one: virtual port, then interface, then plain section. An open port or
 * interface is stored only when a later header or the end of the text closes it, the port before
 * the interface that holds it. Steps that need every interface run once at the end. A separate
 * light scan finds just the log level.
 */
#include "quonet_std/config/ini_reader.h"

#include <cstddef>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "quonet_core/log.h"
#include "quonet_std/config/checks.h"
#include "quonet_std/config/ini_keys.h"
#include "quonet_std/config/internal/ini_text.h"
#include "quonet_std/text_render.h"

namespace quonet_std::config {

namespace {

namespace log = quonet_core::log;
using internal::ascii_lower;
using internal::parse_ini_signed;
using internal::parse_ini_unsigned;
using internal::trim_white_space;

// Walks the text line by line: split at line feeds, a carriage return before
// a line feed dropped, a last line without a line feed still a line.
class IniLines {
 public:
  explicit IniLines(std::string_view text) : rest_(text) {}

  // The next raw line, or nothing at the end of the text.
  std::optional<std::string_view> next() {
    if (done_ || rest_.empty()) return std::nullopt;
    const std::size_t feed = rest_.find('\n');
    std::string_view line = rest_.substr(0, feed);
    if (feed == std::string_view::npos) {
      // With no feed, substr has taken all that was left. rest_ is not shortened on this path, so
      // done_ is what stops the next call from returning the same line again.
      done_ = true;
    } else {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      rest_.remove_prefix(feed + 1);
    }
    ++number_;
    return line;
  }

  std::size_t number() const { return number_; }

 private:
  std::string_view rest_;
  std::size_t number_ = 0;
  bool done_ = false;
};

struct IniHeader {
  std::size_t depth = 0;
  std::string_view name;
};

// A trimmed line that starts with '[' as a header, or nothing when it is no
// header (it is then read as a key line).
std::optional<IniHeader> ini_reader_header(std::string_view line) {
  const std::size_t close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  // A comment may follow the header: "[[Radio]]  # main modem".
  if (const std::size_t hash = line.find('#', close + 1); hash != std::string_view::npos) {
    line = trim_white_space(line.substr(0, hash));
  }
  const std::size_t opening = line.find_first_not_of('[');
  const std::size_t last = line.find_last_not_of(']');
  const std::size_t closing = last == std::string_view::npos ? line.size() : line.size() - last - 1;
  const std::size_t depth = opening == std::string_view::npos ? line.size() : opening;
  // The brackets must balance and enclose something. "[[Radio]]" has depth 2 and closing 9 - 6 - 1
  // = 2, so its name is the 5 characters between; "[[Radio]" (2 against 1) and "[]" (1 + 1 >= 2)
  // are no headers.
  if (depth != closing || depth + closing >= line.size()) return std::nullopt;
  return IniHeader{depth, trim_white_space(line.substr(depth, line.size() - depth - closing))};
}

// One pass over the file; see parse_ini_config.
class IniReader {
 public:
  // The first error ends the read, and finish() runs only once the whole text has been taken in.
  // It moves the records out, so a reader serves one call.
  std::expected<Config, std::string> read(std::string_view text) {
    IniLines lines(text);
    while (const auto raw = lines.next()) {
      line_number_ = lines.number();
      const std::string_view line = trim_white_space(*raw);
      if (line.empty() || line.front() == '#') continue;
      if (line.front() == '[') {
        if (const auto header = ini_reader_header(line)) {
          if (auto error = open_section(*header, line)) return std::unexpected(std::move(*error));
          continue;
        }
      }
      // A line like "[[Radio]" that failed as a header is tried here too. Only the first '='
      // splits, so a value may contain more.
      const std::size_t equals = line.find('=');
      if (equals == std::string_view::npos) {
        return std::unexpected(fmt::format("Invalid line {} ('{}'): matched as neither section nor keyword",
                                           line_number_, escape_controls(line)));
      }
      const std::string_view key = trim_white_space(line.substr(0, equals));
      const std::string value = clean_ini_value(line.substr(equals + 1));
      if (auto error = key_line(key, value)) return std::unexpected(std::move(*error));
    }
    return finish();
  }

 private:
  std::optional<std::string> open_section(const IniHeader& header, std::string_view line) {
    switch (header.depth) {
      case 1:
        // The port goes first: close_port can store it only while interface_ is still open.
        close_port();
        close_interface();
        section_ = std::string(header.name);
        return std::nullopt;
      case 2:
        close_port();
        close_interface();
        interface_.emplace(std::string(header.name), InterfaceConfig{});
        return std::nullopt;
      case 3:
        // Only the previous port is closed; the interface stays open to receive this one as well.
        close_port();
        port_.emplace();
        port_->name = std::string(header.name);
        return std::nullopt;
      default:
        return fmt::format(
            "Section nested {} deep ('{}') at line {}. A Varimesh config nests three at most: [section], "
            "[[interface]], [[[vport]]].",
            header.depth, escape_controls(line), line_number_);
    }
  }

  void close_port() {
    // A port outside any interface has nowhere to go and is dropped.
    if (port_ && interface_) interface_->second.subinterfaces.push_back(std::move(*port_));
    // Moving out of an optional leaves it engaged, so this reset is what marks the port as closed
    // and sends later keys elsewhere.
    port_.reset();
  }

  void close_interface() {
    // A second section of the same name replaces the first whole.
    if (interface_) interfaces_.insert_or_assign(std::move(interface_->first), std::move(interface_->second));
    interface_.reset();
  }

  std::optional<std::string> key_line(std::string_view key, const std::string& value) {
    if (port_) {
      parse_subinterface_key(*port_, key, value);
      return std::nullopt;
    }
    if (interface_) {
      parse_interface_key(interface_->second, key, value);
      return std::nullopt;
    }
    if (!section_ || section_->empty()) {
      log::messagef(INI_LOG_TARGET, log::Level::Warn,
                    "config line {}: '{}' stands before any [section] and is ignored (a [varimesh] or [interfaces] "
                    "header is missing above it)",
                    line_number_, escape_controls(key));
      ++ignored_lines_;
      return std::nullopt;
    }
    // clean_ini_value keeps blanks inside quotes, and they are dropped here for this section:
    // instance_name = " lab " gives "lab". Interface and port keys get the value without this
    // second trim.
    if (*section_ == "varimesh") return varimesh_key(key, trim_white_space(value));
    if (*section_ == "logging") {
      // A value that does not fit 8 bits unsets the level rather than keeping an earlier one.
      // Other keys of [logging] are passed over without a warning and are not counted.
      if (key == "loglevel") varimesh_.loglevel = parse_ini_unsigned<std::uint8_t>(value);
      return std::nullopt;
    }
    // Keys directly under [interfaces], before any [[name]], end up here too, since that section
    // has no keys of its own.
    log::messagef(INI_LOG_TARGET, log::Level::Warn,
                  "config line {}: '{}' is in section '[{}]', which qnsd does not read, and is ignored (did you "
                  "mean [varimesh], [logging] or [interfaces]?)",
                  line_number_, escape_controls(key), escape_controls(*section_));
    ++ignored_lines_;
    return std::nullopt;
  }

 public:
  std::size_t ignored_lines() const { return ignored_lines_; }

 private:

  // Keys match exactly, case included. The result is an error message, which only
  // mgmt_announce_interval_secs can produce. A number that does not parse unsets a port or a
  // limit, but leaves the other intervals and the autoconnect count as they were.
  std::optional<std::string> varimesh_key(std::string_view key, std::string_view value) {
    VarimeshConfig& v = varimesh_;
    // A count is above zero; zero and anything else unset the limit.
    const auto count = [&] {
      const auto n = parse_ini_unsigned<std::uint64_t>(value);
      return n && *n > 0 ? n : std::nullopt;
    };
    // Both choices must be passed in lower case. "TCP" is stored as "tcp", while a word that is
    // neither choice leaves the field as it was.
    const auto keyword = [&](std::string_view a, std::string_view b, std::optional<std::string>& field) {
      const std::string word = ascii_lower(value);
      if (word == a || word == b) field = word;
    };
    if (key == "enable_transport") {
      v.enable_transport = parse_ini_bool(value);
    } else if (key == "share_instance") {
      v.shared_instance = parse_ini_bool(value);
    } else if (key == "use_implicit_proof") {
      v.use_implicit_proof = parse_ini_bool(value);
    } else if (key == "respond_to_probes") {
      v.respond_to_probes = parse_ini_bool(value);
    } else if (key == "enable_remote_management" || key == "remote_management_enabled") {
      v.remote_management_enabled = parse_ini_bool(value);
    } else if (key == "path_entries_dump") {
      v.path_entries_dump = parse_ini_bool(value);
    } else if (key == "discover_interfaces") {
      v.discover_interfaces = parse_ini_bool(value);
    } else if (key == "instance_name") {
      v.instance_name = std::string(value);
    } else if (key == "shared_instance_type") {
      keyword("unix", "tcp", v.shared_instance_type);
    } else if (key == "shared_instance_socket") {
      v.shared_instance_socket = std::string(value);
    } else if (key == "shared_instance_port") {
      v.shared_instance_port = parse_ini_unsigned<std::uint16_t>(value);
    } else if (key == "instance_control_port") {
      v.instance_control_port = parse_ini_unsigned<std::uint16_t>(value);
    } else if (key == "storage_path") {
      if (!value.empty()) v.storage_path = std::filesystem::path(value);
    } else if (key == "network_identity") {
      if (!value.empty()) v.network_identity = std::filesystem::path(value);
    } else if (key == "storage_profile") {
      keyword("desktop", "compact", v.storage_profile);
    } else if (key == "remote_management_allowed") {
      v.remote_management_allowed = internal::split_ini_list(value);
    } else if (key == "flush_interval") {
      if (const auto n = parse_ini_unsigned<std::uint64_t>(value)) v.flush_interval_secs = *n;
    } else if (key == "keepalive_interval") {
      if (const auto n = parse_ini_unsigned<std::uint64_t>(value)) v.keepalive_interval = n;
    } else if (key == "max_links") {
      v.max_links = count();
    } else if (key == "path_table_cap") {
      v.path_table_cap = count();
    } else if (key == "reverse_table_cap") {
      v.reverse_table_cap = count();
    } else if (key == "link_table_cap") {
      v.link_table_cap = count();
    } else if (key == "announce_table_cap") {
      v.announce_table_cap = count();
    } else if (key == "destination_cap") {
      v.destination_cap = count();
    } else if (key == "known_destinations_cap") {
      v.known_destinations_cap = count();
    } else if (key == "path_choice") {
      // Once chosen, hops_and_loss stays: no later line goes back to hops.
      if (ascii_lower(value) == "hops_and_loss") v.path_choice = PathChoiceSetting::hops_and_loss;
    } else if (key == "mgmt_announce_interval_secs") {
      const auto secs = parse_ini_unsigned<std::uint64_t>(value);
      if (!secs) {
        return fmt::format("config line {}: mgmt_announce_interval_secs = '{}' is not a whole number of seconds",
                           line_number_, escape_controls(value));
      }
      // The loader applies the same floor later for both dialects; checking here lets the message
      // name the line. With a floor of 5, a value of 4 ends the read.
      if (auto message = check_mgmt_announce_interval(*secs)) {
        return fmt::format("config line {}: {}", line_number_, *message);
      }
      v.mgmt_announce_interval_secs = *secs;
    } else if (key == "discovery_job_interval_secs") {
      if (const auto n = parse_ini_unsigned<std::uint64_t>(value)) v.discovery_job_interval_secs = *n;
    } else if (key == "autoconnect_discovered_interfaces") {
      // Parsed as signed so that a negative count can be recognised: -3 becomes 0, where a direct
      // cast to size_t would wrap to a huge number.
      if (const auto n = parse_ini_signed<std::int64_t>(value)) {
        v.autoconnect_discovered_interfaces = *n < 0 ? 0 : static_cast<std::size_t>(*n);
      }
    }
    return std::nullopt;
  }

  // Settings that only make sense together; a network name or passphrase
  // that yields no access code is the loader's refusal, not a warning here.
  void warn_ifac_settings() const {
    for (const auto& [key, config] : interfaces_) {
      // Either one is enough, and one given with an empty value still counts as set.
      if (config.networkname || config.passphrase) continue;
      if (config.ifac_size) {
        log::messagef(INI_LOG_TARGET, log::Level::Warn,
                      "interface '{}': ifac_size is set without network_name or passphrase -- IFAC needs one of "
                      "those to be enabled, so ifac_size alone has no effect.",
                      escape_controls(key));
      }
      if (config.publish_ifac) {
        log::messagef(INI_LOG_TARGET, log::Level::Warn,
                      "interface '{}': publish_ifac is set without network_name or passphrase -- the discovery "
                      "announce has no access code to publish.",
                      escape_controls(key));
      }
    }
  }

  std::expected<Config, std::string> finish() {
    close_port();
    close_interface();
    // Runs before the support filter and the mode defaults, which both go by the type and must see
    // the rewritten one.
    normalise_backbone_types(interfaces_);
    warn_ifac_settings();
    // Done at the end because the file may give the two keys in either order.
    if (varimesh_.shared_instance_type == "tcp") varimesh_.shared_instance_socket.reset();
    for (auto& [key, config] : interfaces_) config.name = key;
    retain_supported_interfaces(interfaces_);
    // Comes after the filter, so that dropped interfaces get no info record about a default mode.
    apply_discovery_mode_defaults(interfaces_);
    return Config{std::move(varimesh_), std::move(interfaces_)};
  }

  VarimeshConfig varimesh_ = default_varimesh_config();
  std::map<std::string, InterfaceConfig> interfaces_;
  std::optional<std::string> section_;
  std::optional<std::pair<std::string, InterfaceConfig>> interface_;
  std::optional<SubinterfaceConfig> port_;
  std::size_t line_number_ = 0;
  std::size_t ignored_lines_ = 0;
};

}  // namespace

std::expected<Config, std::string> parse_ini_config(std::string_view text, std::size_t* ignored_lines) {
  IniReader reader;
  auto config = reader.read(text);
  // Written on failure as well, with the count up to the line that stopped the read. A null
  // pointer means the caller does not want it.
  if (ignored_lines != nullptr) *ignored_lines = reader.ignored_lines();
  return config;
}

// Finds the log level without building a Config. Lines that would make the full read fail are
// skipped, and the first loglevel line in [logging] decides, even when its value does not parse
// and the result is nothing.
std::optional<std::uint8_t> scan_early_loglevel(std::string_view text) {
  IniLines lines(text);
  bool in_logging = false;
  while (const auto raw = lines.next()) {
    const std::string_view line = trim_white_space(*raw);
    if (line.empty()) continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      // Another header ends the section. "[[logging]]" does so too: with one pair of brackets
      // removed it is "[logging]", which does not match.
      in_logging = trim_white_space(line.substr(1, line.size() - 2)) == "logging";
      continue;
    }
    if (!in_logging || line.front() == '#') continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || trim_white_space(line.substr(0, equals)) != "loglevel") continue;
    return parse_ini_unsigned<std::uint8_t>(clean_ini_value(line.substr(equals + 1)));
  }
  return std::nullopt;
}

std::string clean_ini_value(std::string_view raw) {
  bool in_single = false;
  bool in_double = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '"' && !in_single) {
      in_double = !in_double;
    } else if (c == '\'' && !in_double) {
      in_single = !in_single;
    } else if (c == '#' && !in_single && !in_double) {
      // Only a '#' outside quotes starts a comment: "a # b" # note is cut before the second '#',
      // and the value becomes a # b.
      raw = raw.substr(0, i);
      break;
    }
  }
  std::string_view value = trim_white_space(raw);
  // One matching pair is removed after the trim, so blanks inside the quotes survive. The size
  // test keeps a lone quote mark from counting as both ends.
  if (value.size() >= 2 && value.front() == value.back() && (value.front() == '"' || value.front() == '\'')) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

// Any other word, the empty one included, is false, so a misspelt "ture" switches a setting off
// rather than keeping its default.
bool parse_ini_bool(std::string_view text) {
  const std::string word = ascii_lower(trim_white_space(text));
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

}  // namespace quonet_std::config
