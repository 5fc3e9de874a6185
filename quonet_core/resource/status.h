#pragma once
// What both directions of a resource transfer share: where a transfer
// stands, and what a timer check asks the node to do next.

#include <cstdint>
#include <variant>

#include "quonet_core/bytes.h"
#include "quonet_core/errors.h"

namespace quonet_core::resource {

enum class ResourceStatus : std::uint8_t {
  None = 0,
  Queued = 1,
  Advertised = 2,
  Transferring = 3,
  AwaitingProof = 4,
  Assembling = 5,
  Complete = 6,
  Failed = 7,
  Corrupt = 8,
};

// The result of a timer check; the variant index is the action's tag byte.
namespace timer_action {
struct Nothing {
  friend bool operator==(const Nothing&, const Nothing&) = default;
};
// The part request again (receiving side) or the packed advertisement
// (sending side).
struct Resend {
  Bytes bytes;
  friend bool operator==(const Resend&, const Resend&) = default;
};
// Sending side only: the 64-byte proof payload the receiver would have sent.
struct QueryProof {
  Bytes proof_payload;
  friend bool operator==(const QueryProof&, const QueryProof&) = default;
};
struct Failed {
  ResourceError error;
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace timer_action

using ResourceTimerAction =
    std::variant<timer_action::Nothing, timer_action::Resend, timer_action::QueryProof, timer_action::Failed>;

}  // namespace quonet_core::resource
