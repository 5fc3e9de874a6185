/*
 * Turns a TransportError into text, display_text for messages and debug_text for a struct-like
 * form, by visiting the variant; announce and packet errors nest the text of their inner error.
 */
#include "quonet_core/transport/transport_error.h"

#include <fmt/format.h>

namespace quonet_core::transport {

namespace {
// Merges the lambdas' call operators into one overload set; std::visit then fails to compile if an
// alternative has no matching lambda.
template <class... Ts>
struct ErrorVisitor : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
ErrorVisitor(Ts...) -> ErrorVisitor<Ts...>;
}  // namespace

std::string display_text(const TransportError& e) {
  return std::visit(
      ErrorVisitor{
          [](const AnnounceError& a) { return fmt::format("announce error: {}", display_text(a)); },
          [](const NoPath&) { return std::string("no path to destination"); },
          [](const PacingDelay& p) { return fmt::format("pacing delay, ready at {} ms", p.ready_at_ms); },
          [](const PacketError& p) { return fmt::format("packet error: {}", display_text(p)); },
      },
      e);
}

std::string debug_text(const TransportError& e) {
  return std::visit(
      ErrorVisitor{
          [](const AnnounceError& a) { return fmt::format("AnnounceError({})", debug_text(a)); },
          [](const NoPath&) { return std::string("NoPath"); },
          [](const PacingDelay& p) { return fmt::format("PacingDelay {{ ready_at_ms: {} }}", p.ready_at_ms); },
          [](const PacketError& p) { return fmt::format("PacketError({})", debug_text(p)); },
      },
      e);
}

}  // namespace quonet_core::transport
