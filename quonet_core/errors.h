#pragma once
// The failures and states that the node, the links, the resources and the
// channel report, with their debug texts (the variant name, fields in braces,
// a wrapped value in parentheses) and the display texts operators read.
//
// Variants that carry a value are small structs: a `Kind` plus the fields of
// every variant, of which only the current variant's are meaningful (the
// others stay zero, so whole values compare as expected). A fieldless
// variant converts implicitly from its `Kind`, so
// `std::unexpected(LinkError::Kind::Busy)` and `err == LinkError::Kind::Busy`
// both read naturally; variants with fields are built by their factories.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quonet_core {

// A link's public status, in value order.
enum class LinkStatus : std::uint8_t { Pending = 0, Handshake = 1, Active = 2, Stale = 3, Closed = 4 };

std::string_view debug_text(LinkStatus s);

// The handshake side of a link record.
struct LinkPhase {
  enum class Kind : std::uint8_t { PendingOutgoing, PendingIncoming, Established };

  Kind kind = Kind::Established;
  // Core time at which the link request was created (PendingOutgoing).
  std::uint64_t created_at_ms = 0;
  // Core time at which the link proof was sent (PendingIncoming).
  std::uint64_t proof_sent_at_ms = 0;

  constexpr LinkPhase() = default;
  constexpr LinkPhase(Kind k) : kind(k) {}

  static constexpr LinkPhase pending_outgoing(std::uint64_t created_at_ms) {
    LinkPhase s(Kind::PendingOutgoing);
    s.created_at_ms = created_at_ms;
    return s;
  }
  static constexpr LinkPhase pending_incoming(std::uint64_t proof_sent_at_ms) {
    LinkPhase s(Kind::PendingIncoming);
    s.proof_sent_at_ms = proof_sent_at_ms;
    return s;
  }
  static constexpr LinkPhase established() { return LinkPhase(Kind::Established); }

  bool operator==(const LinkPhase&) const = default;
};

std::string debug_text(const LinkPhase& s);

struct LinkError {
  enum class Kind : std::uint8_t {
    InvalidState,
    InvalidProof,
    KeyExchangeFailed,
    NoDestination,
    InvalidRequest,
    NoIdentity,
    InvalidRtt,
    NotFound,
    UnsupportedMode,
    MtuBelowFloor,
    Busy,
    PacingDelay,
    DestinationNotRegistered,
    TableFull,
  };

  // The smallest link MTU a link may run with.
  static constexpr std::uint32_t MTU_FLOOR = 84;

  Kind kind = Kind::InvalidState;
  std::uint32_t mtu = 0;          // MtuBelowFloor
  std::uint64_t ready_at_ms = 0;  // PacingDelay: core time at which sending may resume
  std::size_t max = 0;            // TableFull: the configured cap of the link table

  constexpr LinkError(Kind k) : kind(k) {}

  static constexpr LinkError mtu_below_floor(std::uint32_t mtu) {
    LinkError e(Kind::MtuBelowFloor);
    e.mtu = mtu;
    return e;
  }
  static constexpr LinkError pacing_delay(std::uint64_t ready_at_ms) {
    LinkError e(Kind::PacingDelay);
    e.ready_at_ms = ready_at_ms;
    return e;
  }
  static constexpr LinkError table_full(std::size_t max) {
    LinkError e(Kind::TableFull);
    e.max = max;
    return e;
  }

  bool operator==(const LinkError&) const = default;
};

std::string display_text(const LinkError& e);
std::string debug_text(const LinkError& e);

// Why a resource's data source could not deliver its bytes.
enum class SourceError : std::uint8_t { Unavailable, LengthChanged };

std::string_view display_text(SourceError e);
std::string_view debug_text(SourceError e);

struct ResourceError {
  enum class Kind : std::uint8_t {
    InvalidAdvertisement,
    InvalidHashmap,
    HashMismatch,
    Timeout,
    PartRequestTimeout,
    ProofTimeout,
    Cancelled,
    RejectedByRemote,
    MaxRetriesExceeded,
    LinkNotActive,
    LinkClosed,
    CompressionUnsupported,
    CompressionFailed,
    DecompressionFailed,
    CryptoError,
    TransferInProgress,
    NoPendingResource,
    InvalidProof,
    InvalidRequest,
    ResourceTooLarge,
    LinkStateChanged,
    SourceFailed,
  };

  Kind kind = Kind::InvalidAdvertisement;
  SourceError source = SourceError::Unavailable;  // SourceFailed

  constexpr ResourceError(Kind k) : kind(k) {}

  static constexpr ResourceError source_failed(SourceError source) {
    ResourceError e(Kind::SourceFailed);
    e.source = source;
    return e;
  }

  bool operator==(const ResourceError&) const = default;
};

std::string display_text(const ResourceError& e);
std::string debug_text(const ResourceError& e);

// Failure to send a single packet or link data.
struct SendError {
  enum class Kind : std::uint8_t {
    NoPath,
    TooLarge,
    NoLink,
    LinkFailed,
    Busy,
    PacingDelay,
    EncryptionFailed,
  };

  Kind kind = Kind::NoPath;
  std::uint64_t ready_at_ms = 0;  // PacingDelay

  constexpr SendError(Kind k) : kind(k) {}

  static constexpr SendError pacing_delay(std::uint64_t ready_at_ms) {
    SendError e(Kind::PacingDelay);
    e.ready_at_ms = ready_at_ms;
    return e;
  }

  bool operator==(const SendError&) const = default;
};

std::string display_text(const SendError& e);
std::string debug_text(const SendError& e);

struct ChannelError {
  enum class Kind : std::uint8_t {
    InvalidMsgType,
    TooLarge,
    EnvelopeTooShort,
    EnvelopeTruncated,
    InvalidStreamId,
    Busy,
    PacingDelay,
    RxRingFull,
  };

  Kind kind = Kind::InvalidMsgType;
  std::uint64_t ready_at_ms = 0;  // PacingDelay

  constexpr ChannelError(Kind k) : kind(k) {}

  static constexpr ChannelError pacing_delay(std::uint64_t ready_at_ms) {
    ChannelError e(Kind::PacingDelay);
    e.ready_at_ms = ready_at_ms;
    return e;
  }

  bool operator==(const ChannelError&) const = default;
};

std::string debug_text(const ChannelError& e);

}  // namespace quonet_core
