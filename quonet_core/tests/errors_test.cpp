/*
 * Pins the texts and the equality of the error and status types. debug_text gives the variant's
 * name, followed by its field if it has one, and display_text gives a phrase for people. Most
 * tests walk a table of values with their expected texts; the last two compare values, pass one
 * through std::expected and force numbers outside the enumerations. The tables are written by
 * hand, so a new or reworded variant needs its row changed here too.
 */
#include "quonet_core/errors.h"

#include <gtest/gtest.h>

#include <expected>

namespace quonet_core {
namespace {

// One row of a text table, shared by the link, resource and send errors. The views point at string
// literals, which live as long as the program.
template <typename E>
struct ErrorCase {
  // Rows can name a bare Kind because the error types convert from it implicitly; variants with a
  // field are built by their factory functions.
  E error;
  std::string_view debug;
  std::string_view display;
};

TEST(ErrorsLinkError, TextsOfEveryVariant) {
  using K = LinkError::Kind;
  // Variants with a field show it in both texts, under its name in the debug form: 1500 becomes
  // "ready_at_ms: 1500" there and "1500ms" in the display form. For the MTU error the value holds
  // just the 60; the floor of 84 is not passed in by the caller.
  const ErrorCase<LinkError> cases[] = {
      {K::InvalidState, "InvalidState", "invalid state for operation"},
      {K::InvalidProof, "InvalidProof", "invalid proof received"},
      {K::KeyExchangeFailed, "KeyExchangeFailed", "key exchange failed"},
      {K::NoDestination, "NoDestination", "no destination"},
      {K::InvalidRequest, "InvalidRequest", "invalid link request data"},
      {K::NoIdentity, "NoIdentity", "no identity to sign with"},
      {K::InvalidRtt, "InvalidRtt", "invalid RTT packet"},
      {K::NotFound, "NotFound", "link not found"},
      {K::UnsupportedMode, "UnsupportedMode", "unsupported link encryption mode"},
      {LinkError::mtu_below_floor(60), "MtuBelowFloor { mtu: 60 }",
       "link MTU 60 is below the floor of 84"},
      {K::Busy, "Busy", "busy"},
      {LinkError::pacing_delay(1500), "PacingDelay { ready_at_ms: 1500 }",
       "pacing delay until 1500ms"},
      {K::DestinationNotRegistered, "DestinationNotRegistered",
       "destination not registered on this node"},
      {LinkError::table_full(128), "TableFull { max: 128 }",
       "link table at its configured cap of 128"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_text(c.error), c.debug);
    // The debug name is added to the message so that a wrong display text can be traced to its
    // row.
    EXPECT_EQ(display_text(c.error), c.display) << c.debug;
  }
}

TEST(ErrorsResourceError, TextsOfEveryVariant) {
  using K = ResourceError::Kind;
  // SourceFailed wraps another error. Its debug text puts the inner name in parentheses, and its
  // display text appends the inner sentence after "resource source failed: ", so rewording a
  // SourceError changes these rows as well.
  const ErrorCase<ResourceError> cases[] = {
      {K::InvalidAdvertisement, "InvalidAdvertisement", "invalid resource advertisement"},
      {K::InvalidHashmap, "InvalidHashmap", "invalid resource hashmap"},
      {K::HashMismatch, "HashMismatch", "resource hash mismatch"},
      {K::Timeout, "Timeout", "resource transfer timed out"},
      {K::PartRequestTimeout, "PartRequestTimeout",
       "the peer stopped requesting parts (sender part-request watchdog)"},
      {K::ProofTimeout, "ProofTimeout",
       "all parts sent, no resource proof arrived (sender proof watchdog)"},
      {K::Cancelled, "Cancelled", "resource transfer cancelled"},
      {K::RejectedByRemote, "RejectedByRemote", "remote rejected the resource transfer"},
      {K::MaxRetriesExceeded, "MaxRetriesExceeded", "resource max retries exceeded"},
      {K::LinkNotActive, "LinkNotActive", "link not active for resource transfer"},
      {K::LinkClosed, "LinkClosed", "link closed during resource transfer"},
      {K::CompressionUnsupported, "CompressionUnsupported", "compression not supported"},
      {K::CompressionFailed, "CompressionFailed", "compression failed"},
      {K::DecompressionFailed, "DecompressionFailed", "decompression failed"},
      {K::CryptoError, "CryptoError", "resource encryption/decryption failed"},
      {K::TransferInProgress, "TransferInProgress", "resource transfer already in progress"},
      {K::NoPendingResource, "NoPendingResource", "no pending resource advertisement"},
      {K::InvalidProof, "InvalidProof", "invalid resource proof"},
      {K::InvalidRequest, "InvalidRequest", "invalid resource request"},
      {K::ResourceTooLarge, "ResourceTooLarge", "resource exceeds size limit"},
      {K::LinkStateChanged, "LinkStateChanged",
       "link state changed during off-lock resource build"},
      {ResourceError::source_failed(SourceError::LengthChanged), "SourceFailed(LengthChanged)",
       "resource source failed: resource source length changed"},
      {ResourceError::source_failed(SourceError::Unavailable), "SourceFailed(Unavailable)",
       "resource source failed: resource source unavailable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_text(c.error), c.debug);
    EXPECT_EQ(display_text(c.error), c.display) << c.debug;
  }
}

// The same texts on their own, without the wrapping that ResourceError adds.
TEST(ErrorsSourceError, Texts) {
  EXPECT_EQ(debug_text(SourceError::Unavailable), "Unavailable");
  EXPECT_EQ(display_text(SourceError::Unavailable), "resource source unavailable");
  EXPECT_EQ(debug_text(SourceError::LengthChanged), "LengthChanged");
  EXPECT_EQ(display_text(SourceError::LengthChanged), "resource source length changed");
}

TEST(ErrorsSendError, TextsOfEveryVariant) {
  using K = SendError::Kind;
  // The largest 64-bit value must print in full: 18446744073709551615 is 2^64 - 1, which would
  // come out as -1 if it passed through a signed type on the way.
  const ErrorCase<SendError> cases[] = {
      {K::NoPath, "NoPath", "no path to destination"},
      {K::TooLarge, "TooLarge", "data too large for single packet"},
      {K::NoLink, "NoLink", "no link available"},
      {K::LinkFailed, "LinkFailed", "link failed"},
      {K::Busy, "Busy", "busy"},
      {SendError::pacing_delay(1500), "PacingDelay { ready_at_ms: 1500 }",
       "pacing delay until 1500ms"},
      {SendError::pacing_delay(18446744073709551615ull),
       "PacingDelay { ready_at_ms: 18446744073709551615 }",
       "pacing delay until 18446744073709551615ms"},
      {K::EncryptionFailed, "EncryptionFailed", "encryption failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_text(c.error), c.debug);
    EXPECT_EQ(display_text(c.error), c.display) << c.debug;
  }
}

// Just the debug form is checked for these three types, so the rows are plain pairs instead of
// ErrorCase.
TEST(ErrorsDebugOnly, ChannelErrorLinkStatusAndLinkPhase) {
  using C = ChannelError::Kind;
  const std::pair<ChannelError, std::string_view> channel[] = {
      {C::InvalidMsgType, "InvalidMsgType"},
      {C::TooLarge, "TooLarge"},
      {C::EnvelopeTooShort, "EnvelopeTooShort"},
      {C::EnvelopeTruncated, "EnvelopeTruncated"},
      {C::InvalidStreamId, "InvalidStreamId"},
      {C::Busy, "Busy"},
      {ChannelError::pacing_delay(1500), "PacingDelay { ready_at_ms: 1500 }"},
      {C::RxRingFull, "RxRingFull"},
  };
  for (const auto& [error, text] : channel) EXPECT_EQ(debug_text(error), text);

  const std::pair<LinkStatus, std::string_view> statuses[] = {
      {LinkStatus::Pending, "Pending"}, {LinkStatus::Handshake, "Handshake"},
      {LinkStatus::Active, "Active"},   {LinkStatus::Stale, "Stale"},
      {LinkStatus::Closed, "Closed"},
  };
  for (const auto& [status, text] : statuses) EXPECT_EQ(debug_text(status), text);
  // Fixes the number behind the name, so putting a new status ahead of Closed or reordering the
  // list fails here even if the texts still match.
  EXPECT_EQ(static_cast<int>(LinkStatus::Closed), 4);

  // Both pending phases hold one time, but under different field names: creation for the outgoing
  // side, sending of the proof for the incoming side.
  EXPECT_EQ(debug_text(LinkPhase::pending_outgoing(5)), "PendingOutgoing { created_at_ms: 5 }");
  EXPECT_EQ(debug_text(LinkPhase::pending_incoming(7)), "PendingIncoming { proof_sent_at_ms: 7 }");
  EXPECT_EQ(debug_text(LinkPhase::established()), "Established");
}

// Values with fields compare by their field; fieldless kinds compare with
// their kind directly, and travel through std::expected unchanged.
TEST(ErrorsValues, CompareAndTravelThroughExpected) {
  EXPECT_EQ(LinkError::mtu_below_floor(60), LinkError::mtu_below_floor(60));
  EXPECT_NE(LinkError::mtu_below_floor(60), LinkError::mtu_below_floor(83));
  EXPECT_NE(SendError::pacing_delay(1), SendError::pacing_delay(2));
  EXPECT_NE(ResourceError::source_failed(SourceError::Unavailable),
            ResourceError::source_failed(SourceError::LengthChanged));
  // The number is 5 on both sides, so it is the phase that makes them differ; equality must look
  // at the kind as well as the field.
  EXPECT_NE(LinkPhase::pending_outgoing(5), LinkPhase::pending_incoming(5));
  // Comparing with a bare Kind works in both directions of the answer: equal for Busy itself,
  // unequal for a pacing delay.
  EXPECT_TRUE(LinkError(LinkError::Kind::Busy) == LinkError::Kind::Busy);
  EXPECT_FALSE(LinkError::pacing_delay(5) == LinkError::Kind::Busy);

  // The return type is written out because the lambda returns std::unexpected of a bare Kind, and
  // it is the conversion to this type that turns it into a SendError.
  auto failing = []() -> std::expected<int, SendError> {
    return std::unexpected(SendError::Kind::NoPath);
  };
  auto result = failing();
  // Must stop the test on failure, since calling error() on an expected that holds a value is
  // undefined behaviour.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, SendError::Kind::NoPath);
  EXPECT_EQ(display_text(result.error()), "no path to destination");
}

// A byte forced into an enumeration never reads past its name table.
TEST(ErrorsValues, OutOfRangeKindGetsFallbackText) {
  // 200 lies outside the listed kinds, so no name exists for it. The fallback is the type's own
  // name, "LinkError" for debug and "link error" for display.
  auto bogus = LinkError(static_cast<LinkError::Kind>(200));
  EXPECT_EQ(debug_text(bogus), "LinkError");
  EXPECT_EQ(display_text(bogus), "link error");
  // The highest status is 4, so 9 is outside the table and again gives the type name.
  EXPECT_EQ(debug_text(static_cast<LinkStatus>(9)), "LinkStatus");
}

}  // namespace
}  // namespace quonet_core
