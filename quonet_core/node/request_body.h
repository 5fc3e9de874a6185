#pragma once
// The bodies of requests and responses on a link, and the errors of the
// node's response operations.
//
// Request body:  [timestamp (float32/float64 seconds), path hash (bin, 16), data (any one value)]
// Response body: [request id (bin 8, 16 bytes), response data (any one value)]
// Both are MessagePack arrays; a request's data of a lone nil means no data.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quonet_core/bytes.h"

namespace quonet_core::node {

inline constexpr std::size_t REQUEST_ID_SIZE = 16;
inline constexpr std::size_t PATH_HASH_SIZE = 16;
// A response body is the data and this much more.
inline constexpr std::size_t RESPONSE_BODY_OVERHEAD = 19;

enum class NodeError : std::uint8_t {
  LinkNotFound,
  LinkNotActive,
  PayloadTooLarge,
  RequestNotFound,
  EncryptionFailed,
  EncodingFailed,
};

std::string_view display_text(NodeError e);
std::string_view debug_text(NodeError e);

struct RequestBody {
  // Seconds, as the requester's clock gave them.
  double requested_at = 0;
  Hash16 path_hash{};
  // The raw bytes of the data value; empty when the requester sent nil.
  Bytes data;
};

// Why a request body was refused, in the order the fields are read.
enum class RequestBodyError : std::uint8_t {
  InvalidArrayHeader,
  InvalidTimestamp,
  InvalidPathHash,
  PathHashWrongLength,
  InvalidData,
};

struct RequestBodyRefusal {
  RequestBodyError error = RequestBodyError::InvalidArrayHeader;
  // The length of a path hash of the wrong length.
  std::size_t path_hash_length = 0;
};

// The node's log text for a refused request body.
std::string_view log_text(RequestBodyError e);

std::expected<RequestBody, RequestBodyRefusal> parse_request_body(ByteView body);

enum class ResponseBodyError : std::uint8_t {
  InvalidArrayHeader,
  InvalidRequestId,
  RequestIdWrongLength,
  InvalidData,
};

// The node's log text for a refused response body.
std::string_view log_text(ResponseBodyError e);

struct ResponseBody {
  Hash16 request_id{};
  // The raw bytes of the response value.
  ByteView data;
};

// The checked reading of a response that arrived in one packet: the data
// must be exactly one valid value.
std::expected<ResponseBody, ResponseBodyError> read_response_body(ByteView body);

// The reading the resource layer uses for a response that arrived as a
// resource: a two-element array that starts with a 16-byte bin; the data are
// the bytes that follow it.
std::optional<ResponseBody> parse_response_body(ByteView body);

// The request id as bin 8, then the caller's data bytes unchanged.
Bytes build_response_body(const Hash16& request_id, ByteView data);

}  // namespace quonet_core::node
