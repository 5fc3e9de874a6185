/*
 * Reads request and response bodies in MessagePack, builds response bodies, and maps the error
 * codes to fixed text. A request is an array of timestamp, path hash and data; a response is an
 * array of request id and data. Parsing moves one cursor through the fields in wire order, and the
 * first that does not fit ends it. The data value stays in its encoded form, so decoding it is
 * left to the caller.
 */
#include "quonet_core/node/request_body.h"

#include "quonet_core/msgpack.h"

namespace quonet_core::node {

namespace {

// The low four bits of a fixarray byte hold the element count, so 0x93 announces three elements.
// The same array under a longer header form is refused.
constexpr std::uint8_t FIXARRAY_2 = 0x92;
constexpr std::uint8_t FIXARRAY_3 = 0x93;
constexpr std::uint8_t MSGPACK_NIL = 0xC0;
constexpr std::uint8_t MSGPACK_FLOAT32 = 0xCA;
constexpr std::uint8_t MSGPACK_FLOAT64 = 0xCB;
constexpr std::uint8_t MSGPACK_BIN8 = 0xC4;
// Values nest at most this deep, as everywhere the core reads MessagePack.
constexpr std::uint32_t BODY_NESTING_BUDGET = 64;

// One whole valid value at the cursor, or none.
std::optional<ByteView> read_body_value(ByteView body, std::size_t& cursor) {
  const std::size_t start = cursor;
  // The skip moves the cursor past the value, so a value from offset 5 to a cursor of 8 gives a
  // three-byte view, tag included. The view points into `body` and copies nothing.
  if (!msgpack::msgpack_skip_value(body, cursor, BODY_NESTING_BUDGET)) return std::nullopt;
  return body.subspan(start, cursor - start);
}

}  // namespace

std::string_view display_text(NodeError e) {
  switch (e) {
    case NodeError::LinkNotFound:
      return "link not found";
    case NodeError::LinkNotActive:
      return "link not active";
    case NodeError::PayloadTooLarge:
      return "payload exceeds link MDU";
    case NodeError::RequestNotFound:
      return "request not found";
    case NodeError::EncryptionFailed:
      return "packet encryption failed";
    case NodeError::EncodingFailed:
      return "msgpack encoding failed";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "unknown node error";
}

std::string_view debug_text(NodeError e) {
  switch (e) {
    case NodeError::LinkNotFound:
      return "LinkNotFound";
    case NodeError::LinkNotActive:
      return "LinkNotActive";
    case NodeError::PayloadTooLarge:
      return "PayloadTooLarge";
    case NodeError::RequestNotFound:
      return "RequestNotFound";
    case NodeError::EncryptionFailed:
      return "EncryptionFailed";
    case NodeError::EncodingFailed:
      return "EncodingFailed";
  }
  return "Unknown";
}

std::string_view log_text(RequestBodyError e) {
  switch (e) {
    case RequestBodyError::InvalidArrayHeader:
      return "Request: invalid array header";
    case RequestBodyError::InvalidTimestamp:
      return "Request: invalid timestamp";
    case RequestBodyError::InvalidPathHash:
      return "Request: invalid path_hash";
    case RequestBodyError::PathHashWrongLength:
      return "Request: path_hash wrong length";
    case RequestBodyError::InvalidData:
      return "Request: invalid data value";
  }
  return "Request: invalid";
}

std::string_view log_text(ResponseBodyError e) {
  switch (e) {
    case ResponseBodyError::InvalidArrayHeader:
      return "Response: invalid array header";
    case ResponseBodyError::InvalidRequestId:
      return "Response: invalid request_id";
    case ResponseBodyError::RequestIdWrongLength:
      return "Response: request_id wrong length";
    case ResponseBodyError::InvalidData:
      return "Response: invalid response data";
  }
  return "Response: invalid";
}

std::expected<RequestBody, RequestBodyRefusal> parse_request_body(ByteView body) {
  using Refusal = RequestBodyRefusal;
  if (body.empty() || body[0] != FIXARRAY_3) return std::unexpected(Refusal{RequestBodyError::InvalidArrayHeader});
  std::size_t cursor = 1;

  // Integers are not timestamps here, although read_float would refuse them
  // anyway: the tag is checked first so that a truncated float is refused too.
  if (cursor >= body.size() || (body[cursor] != MSGPACK_FLOAT32 && body[cursor] != MSGPACK_FLOAT64)) {
    return std::unexpected(Refusal{RequestBodyError::InvalidTimestamp});
  }
  auto timestamp = msgpack::read_float(body, cursor);
  if (!timestamp) return std::unexpected(Refusal{RequestBodyError::InvalidTimestamp});

  auto path_hash = msgpack::read_bin(body, cursor);
  if (!path_hash) return std::unexpected(Refusal{RequestBodyError::InvalidPathHash});
  if (path_hash->size() != PATH_HASH_SIZE) {
    // Only this refusal carries a number: the length that was found.
    return std::unexpected(Refusal{RequestBodyError::PathHashWrongLength, path_hash->size()});
  }

  auto data = read_body_value(body, cursor);
  if (!data) return std::unexpected(Refusal{RequestBodyError::InvalidData});

  RequestBody out;
  out.requested_at = *timestamp;
  out.path_hash = to_array<PATH_HASH_SIZE>(*path_hash);
  // A lone nil byte means no data and leaves `out.data` empty. Other values keep their encoding,
  // so an empty binary, C4 00, is stored as two bytes and stays distinct from nil.
  if (!(data->size() == 1 && (*data)[0] == MSGPACK_NIL)) out.data.assign(data->begin(), data->end());
  return out;
}

namespace {

// The array header and the request id, shared by both readings; the cursor
// ends after the id.
std::expected<Hash16, ResponseBodyError> read_response_head(ByteView body, std::size_t& cursor) {
  if (body.empty() || body[0] != FIXARRAY_2) return std::unexpected(ResponseBodyError::InvalidArrayHeader);
  cursor = 1;
  auto request_id = msgpack::read_bin(body, cursor);
  if (!request_id) return std::unexpected(ResponseBodyError::InvalidRequestId);
  if (request_id->size() != REQUEST_ID_SIZE) return std::unexpected(ResponseBodyError::RequestIdWrongLength);
  return to_array<REQUEST_ID_SIZE>(*request_id);
}

}  // namespace

// The strict reading: the data must start with one whole valid value, and the view ends where that
// value ends.
std::expected<ResponseBody, ResponseBodyError> read_response_body(ByteView body) {
  std::size_t cursor = 0;
  auto request_id = read_response_head(body, cursor);
  if (!request_id) return std::unexpected(request_id.error());
  auto data = read_body_value(body, cursor);
  if (!data) return std::unexpected(ResponseBodyError::InvalidData);
  return ResponseBody{*request_id, *data};
}

// The lenient reading: only the header and id are checked, and everything after the id becomes the
// data, even when it is empty or not valid MessagePack. The kind of error is lost.
std::optional<ResponseBody> parse_response_body(ByteView body) {
  std::size_t cursor = 0;
  auto request_id = read_response_head(body, cursor);
  if (!request_id) return std::nullopt;
  return ResponseBody{*request_id, body.subspan(cursor)};
}

// `data` must already be one encoded MessagePack value, since it is appended unchanged as the
// second element; an empty `data` leaves the array one element short.
Bytes build_response_body(const Hash16& request_id, ByteView data) {
  Bytes out;
  out.reserve(RESPONSE_BODY_OVERHEAD + data.size());
  out.push_back(FIXARRAY_2);
  out.push_back(MSGPACK_BIN8);
  // A bin8 length is a single byte, so the id size has to stay below 256.
  out.push_back(static_cast<std::uint8_t>(REQUEST_ID_SIZE));
  out.insert(out.end(), request_id.begin(), request_id.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace quonet_core::node
