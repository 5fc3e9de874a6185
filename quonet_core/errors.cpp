/*
 * Turns status and error values into two kinds of text: a debug form built from the variant name
 * and its fields, and a sentence for operators. Each function handles the kinds that carry a value
 * itself and sends the rest through lookup, which uses the enum's numeric value as an index into a
 * constant table. The tables therefore depend on the declaration order in the header, and a change
 * to an enum must be matched here. Nothing is kept between calls, and a value outside its table
 * yields a fallback text, not a failure.
 */
#include "quonet_core/errors.h"

#include <array>

namespace quonet_core {
namespace error_texts {

// Looks a kind's text up in a table laid out in declaration order; a value
// outside the table (a byte forced into the enum) gets the fallback instead of
// reading past the end.
template <typename E, std::size_t N>
std::string_view lookup(const std::array<std::string_view, N>& table, E value,
                        std::string_view fallback) {
  // The enums are unsigned bytes, so the cast cannot give a negative index and one upper bound
  // check is enough. With the 14 link errors, 13 reads the last entry and 14 takes the fallback.
  auto index = static_cast<std::size_t>(value);
  return index < N ? table[index] : fallback;
}

// Writes a single numeric field in braces after the name: "PacingDelay", "ready_at_ms" and 1500
// give PacingDelay { ready_at_ms: 1500 }.
std::string with_field(std::string_view name, std::string_view field, std::uint64_t value) {
  std::string out(name);
  out += " { ";
  out += field;
  out += ": ";
  out += std::to_string(value);
  out += " }";
  return out;
}

// The stated size does not follow the enum: a new status appended to the enum alone would print
// the fallback, and one inserted in the middle would shift the names after it.
constexpr std::array<std::string_view, 5> LINK_STATUS_NAMES = {
    "Pending", "Handshake", "Active", "Stale", "Closed"};

constexpr std::array<std::string_view, 3> LINK_PHASE_NAMES = {
    "PendingOutgoing", "PendingIncoming", "Established"};

// Shares its index with LINK_ERROR_TEXTS below, so a new kind needs an entry at the same position
// in both tables.
constexpr std::array<std::string_view, 14> LINK_ERROR_NAMES = {
    "InvalidState",   "InvalidProof", "KeyExchangeFailed", "NoDestination",
    "InvalidRequest", "NoIdentity",   "InvalidRtt",        "NotFound",
    "UnsupportedMode", "MtuBelowFloor", "Busy",            "PacingDelay",
    "DestinationNotRegistered", "TableFull"};

// Kinds that display_text formats itself still need a slot, or the later texts would move:
// MtuBelowFloor holds index 9 so that Busy is found at 10.
constexpr std::array<std::string_view, 14> LINK_ERROR_TEXTS = {
    "invalid state for operation",
    "invalid proof received",
    "key exchange failed",
    "no destination",
    "invalid link request data",
    "no identity to sign with",
    "invalid RTT packet",
    "link not found",
    "unsupported link encryption mode",
    "",  // MtuBelowFloor: formatted with its MTU
    "busy",
    "",  // PacingDelay: formatted with its ready time
    "destination not registered on this node",
    "",  // TableFull: formatted with its cap
};

constexpr std::array<std::string_view, 2> SOURCE_ERROR_NAMES = {"Unavailable", "LengthChanged"};
constexpr std::array<std::string_view, 2> SOURCE_ERROR_TEXTS = {
    "resource source unavailable", "resource source length changed"};

constexpr std::array<std::string_view, 22> RESOURCE_ERROR_NAMES = {
    "InvalidAdvertisement", "InvalidHashmap",     "HashMismatch",
    "Timeout",              "PartRequestTimeout", "ProofTimeout",
    "Cancelled",            "RejectedByRemote",   "MaxRetriesExceeded",
    "LinkNotActive",        "LinkClosed",         "CompressionUnsupported",
    "CompressionFailed",    "DecompressionFailed", "CryptoError",
    "TransferInProgress",   "NoPendingResource",  "InvalidProof",
    "InvalidRequest",       "ResourceTooLarge",   "LinkStateChanged",
    "SourceFailed"};

// Must stay parallel to RESOURCE_ERROR_NAMES. SourceFailed is the last kind, index 21, and its
// slot keeps the table as long as the enum.
constexpr std::array<std::string_view, 22> RESOURCE_ERROR_TEXTS = {
    "invalid resource advertisement",
    "invalid resource hashmap",
    "resource hash mismatch",
    "resource transfer timed out",
    "the peer stopped requesting parts (sender part-request watchdog)",
    "all parts sent, no resource proof arrived (sender proof watchdog)",
    "resource transfer cancelled",
    "remote rejected the resource transfer",
    "resource max retries exceeded",
    "link not active for resource transfer",
    "link closed during resource transfer",
    "compression not supported",
    "compression failed",
    "decompression failed",
    "resource encryption/decryption failed",
    "resource transfer already in progress",
    "no pending resource advertisement",
    "invalid resource proof",
    "invalid resource request",
    "resource exceeds size limit",
    "link state changed during off-lock resource build",
    "",  // SourceFailed: formatted with the source's text
};

constexpr std::array<std::string_view, 7> SEND_ERROR_NAMES = {
    "NoPath", "TooLarge", "NoLink", "LinkFailed", "Busy", "PacingDelay", "EncryptionFailed"};

// PacingDelay keeps its slot at index 5 so that EncryptionFailed stays at 6.
constexpr std::array<std::string_view, 7> SEND_ERROR_TEXTS = {
    "no path to destination",
    "data too large for single packet",
    "no link available",
    "link failed",
    "busy",
    "",  // PacingDelay: formatted with its ready time
    "encryption failed"};

constexpr std::array<std::string_view, 8> CHANNEL_ERROR_NAMES = {
    "InvalidMsgType", "TooLarge", "EnvelopeTooShort", "EnvelopeTruncated",
    "InvalidStreamId", "Busy",    "PacingDelay",      "RxRingFull"};

// Shared by link and send errors so that both word the delay alike. The number is a point in core
// time, not a duration to wait.
std::string pacing_delay_text(std::uint64_t ready_at_ms) {
  return "pacing delay until " + std::to_string(ready_at_ms) + "ms";
}

}  // namespace error_texts

// The view can be returned without copying because both the table entries and the fallback are
// string literals, which live as long as the program.
std::string_view debug_text(LinkStatus s) {
  return error_texts::lookup(error_texts::LINK_STATUS_NAMES, s, "LinkStatus");
}

// Only the field that belongs to the current kind is printed, as the other one is meaningless.
// Established has no field and gives its bare name; a value outside the enum also lands in the
// default branch, where name is already the fallback.
std::string debug_text(const LinkPhase& s) {
  auto name = error_texts::lookup(error_texts::LINK_PHASE_NAMES, s.kind, "LinkPhase");
  switch (s.kind) {
    case LinkPhase::Kind::PendingOutgoing:
      return error_texts::with_field(name, "created_at_ms", s.created_at_ms);
    case LinkPhase::Kind::PendingIncoming:
      return error_texts::with_field(name, "proof_sent_at_ms", s.proof_sent_at_ms);
    default:
      return std::string(name);
  }
}

// Kinds with a value must be caught before the table lookup, which cannot insert numbers. An MTU
// of 60 reads "link MTU 60 is below the floor of 84".
std::string display_text(const LinkError& e) {
  switch (e.kind) {
    case LinkError::Kind::MtuBelowFloor:
      return "link MTU " + std::to_string(e.mtu) + " is below the floor of " +
             std::to_string(LinkError::MTU_FLOOR);
    case LinkError::Kind::PacingDelay:
      return error_texts::pacing_delay_text(e.ready_at_ms);
    case LinkError::Kind::TableFull:
      return "link table at its configured cap of " + std::to_string(e.max);
    default:
      return std::string(error_texts::lookup(error_texts::LINK_ERROR_TEXTS, e.kind, "link error"));
  }
}

// The name is looked up first because every branch starts with it; the cases here must match those
// in display_text above.
std::string debug_text(const LinkError& e) {
  auto name = error_texts::lookup(error_texts::LINK_ERROR_NAMES, e.kind, "LinkError");
  switch (e.kind) {
    case LinkError::Kind::MtuBelowFloor:
      return error_texts::with_field(name, "mtu", e.mtu);
    case LinkError::Kind::PacingDelay:
      return error_texts::with_field(name, "ready_at_ms", e.ready_at_ms);
    case LinkError::Kind::TableFull:
      return error_texts::with_field(name, "max", e.max);
    default:
      return std::string(name);
  }
}

std::string_view display_text(SourceError e) {
  return error_texts::lookup(error_texts::SOURCE_ERROR_TEXTS, e, "resource source error");
}

std::string_view debug_text(SourceError e) {
  return error_texts::lookup(error_texts::SOURCE_ERROR_NAMES, e, "SourceError");
}

// The wrapped source error supplies the end of the sentence, as in "resource source failed:
// resource source length changed".
std::string display_text(const ResourceError& e) {
  if (e.kind == ResourceError::Kind::SourceFailed) {
    return "resource source failed: " + std::string(display_text(e.source));
  }
  return std::string(
      error_texts::lookup(error_texts::RESOURCE_ERROR_TEXTS, e.kind, "resource error"));
}

// A wrapped value goes in parentheses where a named field would use braces:
// SourceFailed(LengthChanged).
std::string debug_text(const ResourceError& e) {
  std::string name(error_texts::lookup(error_texts::RESOURCE_ERROR_NAMES, e.kind, "ResourceError"));
  if (e.kind == ResourceError::Kind::SourceFailed) {
    name += '(';
    name += debug_text(e.source);
    name += ')';
  }
  return name;
}

// PacingDelay has to leave before the lookup, since its text needs the ready time.
std::string display_text(const SendError& e) {
  if (e.kind == SendError::Kind::PacingDelay) return error_texts::pacing_delay_text(e.ready_at_ms);
  return std::string(error_texts::lookup(error_texts::SEND_ERROR_TEXTS, e.kind, "send error"));
}

std::string debug_text(const SendError& e) {
  auto name = error_texts::lookup(error_texts::SEND_ERROR_NAMES, e.kind, "SendError");
  if (e.kind == SendError::Kind::PacingDelay) {
    return error_texts::with_field(name, "ready_at_ms", e.ready_at_ms);
  }
  return std::string(name);
}

// Channel errors have only this debug form, hence a name table without a matching table of texts.
// PacingDelay alone carries a field; RxRingFull, for example, prints as its bare name.
std::string debug_text(const ChannelError& e) {
  auto name = error_texts::lookup(error_texts::CHANNEL_ERROR_NAMES, e.kind, "ChannelError");
  if (e.kind == ChannelError::Kind::PacingDelay) {
    return error_texts::with_field(name, "ready_at_ms", e.ready_at_ms);
  }
  return std::string(name);
}

}  // namespace quonet_core
