#pragma once
// The keys of the nested INI dialect's interface sections ([[name]]) and
// virtual-port sections ([[[name]]]), and the two whole-file steps about
// interface types. Keys are only read here; whether they make a working
// interface is the builders' concern.

#include <map>
#include <string>
#include <string_view>

#include "quonet_std/config/config.h"

namespace quonet_std::config {

// The log target of everything the INI reading says.
inline constexpr std::string_view INI_LOG_TARGET = "quonet_std::ini_config";

// Applies one key line of an interface section. Never fails: a value that
// does not fit its key unsets the field (or leaves it, for bitrate), and an
// unknown key is only reported at debug level, by name.
void parse_interface_key(InterfaceConfig& config, std::string_view key, std::string_view value);

// The same for one virtual port.
void parse_subinterface_key(SubinterfaceConfig& config, std::string_view key, std::string_view value);

// BackboneInterface and BackboneClientInterface become TCP types, taking
// their numeric `port` as both listen and target port.
void normalise_backbone_types(std::map<std::string, InterfaceConfig>& interfaces);

// The twelve types an interface section may name, compared exactly.
bool is_supported_interface_type(std::string_view type);

// Drops every interface of another type, with a warning.
void retain_supported_interfaces(std::map<std::string, InterfaceConfig>& interfaces);

}  // namespace quonet_std::config
