// The nested INI configuration reading takes a file that a user, a package
// or a remote management tool may have written. Beyond memory errors this
// checks what the terminal and the journal are shown (every record and every
// message one printable line) and what the reader promises of a record it
// returns: each interface named after its section and of a supported type,
// the announce interval at or above its floor, no socket for a TCP shared
// instance. The loader's checks then run on the result.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quonet_core/log.h"
#include "quonet_core/text.h"
#include "quonet_std/config/checks.h"
#include "quonet_std/config/ini_keys.h"
#include "quonet_std/config/ini_reader.h"

namespace {

void config_ini_fuzz_check(bool ok) {
  if (!ok) __builtin_trap();
}

void config_ini_check_line(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const quonet_core::Utf8Char ch = quonet_core::next_utf8_char(text, pos);
    config_ini_fuzz_check(ch.valid);
    const char32_t c = ch.code_point;
    config_ini_fuzz_check(c == U'\t' || (c >= 0x20 && c < 0x7F) || c > 0x9F);
    pos += ch.length;
  }
}

// Takes every record at every level, so that every message is formatted.
class ConfigIniFuzzSink final : public quonet_core::log::Sink {
 public:
  bool enabled(std::string_view, quonet_core::log::Level) const override { return true; }
  void write(const quonet_core::log::Record& record) override { config_ini_check_line(record.message); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ConfigIniFuzzSink sink;
  quonet_core::log::set_sink(&sink);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)quonet_std::config::scan_early_loglevel(text);
  auto config = quonet_std::config::parse_ini_config(text);
  if (!config) {
    config_ini_fuzz_check(!config.error().empty());
    config_ini_check_line(config.error());
    return 0;
  }
  for (const auto& [key, interface] : config->interfaces) {
    config_ini_fuzz_check(interface.name == key);
    config_ini_fuzz_check(quonet_std::config::is_supported_interface_type(interface.type));
    config_ini_fuzz_check(!interface.discoverable || interface.mode.has_value());
  }
  config_ini_fuzz_check(config->varimesh.mgmt_announce_interval_secs >= 5);
  config_ini_fuzz_check(config->varimesh.shared_instance_type != "tcp" || !config->varimesh.shared_instance_socket);
  if (const auto checked = quonet_std::config::apply_config_checks(*config); !checked) {
    config_ini_check_line(checked.error());
  }
  return 0;
}
