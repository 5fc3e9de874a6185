#pragma once
// A plain log sentence that carries key=value fields beside its text, for the
// transport records that are sentences rather than named events. The facade
// has no such call of its own; the record goes to the installed sink as it is.

#include <initializer_list>
#include <span>
#include <string_view>

#include "quonet_core/log.h"

namespace quonet_core::transport {

// Callers that build costly field values check log::enabled first.
inline void log_sentence(std::string_view target, log::Level level, std::string_view text,
                         std::initializer_list<log::Field> fields) {
  log::Sink* sink = log::sink();
  if (sink == nullptr || !sink->enabled(target, level)) return;
  sink->write(log::Record{target, level, {}, std::span<const log::Field>(fields.begin(), fields.size()), text});
}

// Callers in this tree name it either way.
namespace detail {
using transport::log_sentence;
}  // namespace detail

}  // namespace quonet_core::transport

namespace quonet_core::transport {

// Callers in the transport namespace name it unqualified too.
using detail::log_sentence;

}  // namespace quonet_core::transport
