/*
 * Turns the fetch request, fetch reply and file metadata into MessagePack bytes and reads them
 * back from bytes a peer sent. Each decoder first walks the whole value with msgpack_skip_value
 * under PEER_NESTING_LIMIT and then reads from a fresh cursor at 0, so truncated or too deeply
 * nested input is turned away before any field is used. The string views passed between the
 * helpers point into the caller's buffer; decode_fetch_path and received_file_name copy them into
 * a std::string before returning.
 */
#include "quonet_cli/qncp/wire_records.h"

#include "quonet_core/msgpack.h"
#include "quonet_core/text.h"

namespace quonet_cli::qncp {

namespace mp = quonet_core::msgpack;
using quonet_core::Bytes;
using quonet_core::ByteView;

Bytes encode_fetch_path(std::string_view remote_path) {
  Bytes out;
  // Five bytes is the longest MessagePack string header: one marker and a 32-bit length.
  out.reserve(remote_path.size() + 5);
  mp::write_str(out, remote_path);
  return out;
}

Bytes encode_fetch_not_allowed() {
  Bytes out;
  mp::write_uint(out, 240);
  return out;
}

FetchReply decode_fetch_reply(ByteView body) {
  std::size_t end = 0;
  // Only the value's form is checked here; end is not compared with the body's size, so bytes
  // after the value are tolerated.
  if (!mp::msgpack_skip_value(body, end, PEER_NESTING_LIMIT)) return FetchReply::RemoteError;
  std::size_t cursor = 0;
  if (auto flag = mp::read_bool(body, cursor)) return *flag ? FetchReply::FileFollows : FetchReply::NotFound;
  if (auto number = mp::read_uint(body, cursor); number && *number == 240) return FetchReply::NotAllowed;
  return FetchReply::RemoteError;
}

Bytes encode_transfer_metadata(ByteView name) {
  Bytes out;
  // 11 is the worst case around the name: 1 byte of map header, 5 for the key "name" with its
  // marker, 5 for a 32-bit bin header.
  out.reserve(name.size() + 11);
  mp::write_map_header(out, 1);
  mp::write_str(out, std::string_view("name"));
  mp::write_bin(out, name);
  return out;
}

namespace {

// A string of any width (the core's reader stops at str16): its bytes.
std::optional<std::string_view> read_any_str(ByteView input, std::size_t& cursor) {
  if (cursor < input.size() && input[cursor] == 0xDB) {
    if (input.size() - cursor < 5) return std::nullopt;
    // The length is big-endian: DB 00 01 00 00 announces 65536 bytes, and the cursor then moves on
    // by 65541.
    const std::size_t length = (std::size_t{input[cursor + 1]} << 24) | (std::size_t{input[cursor + 2]} << 16) |
                               (std::size_t{input[cursor + 3]} << 8) | std::size_t{input[cursor + 4]};
    // Subtracting from the size, which the check above keeps at 5 or more, avoids the overflow
    // that adding a peer's length to the cursor could cause.
    if (input.size() - cursor - 5 < length) return std::nullopt;
    std::string_view text(reinterpret_cast<const char*>(input.data() + cursor + 5), length);
    cursor += 5 + length;
    return text;
  }
  return mp::read_str(input, cursor);
}

// The binary "name" of the metadata map, or none (see received_file_name).
std::optional<std::string_view> metadata_name(ByteView metadata) {
  std::size_t end = 0;
  if (!mp::msgpack_skip_value(metadata, end, PEER_NESTING_LIMIT)) return std::nullopt;
  std::size_t cursor = 0;
  auto pairs = mp::read_map_len(metadata, cursor);
  if (!pairs) return std::nullopt;
  for (std::uint32_t i = 0; i < *pairs; ++i) {
    auto key = read_any_str(metadata, cursor);
    if (!key) {
      // Not a string key: the pair is skipped. The whole value was checked
      // above, so both skips succeed.
      mp::msgpack_skip_value(metadata, cursor, PEER_NESTING_LIMIT);
      mp::msgpack_skip_value(metadata, cursor, PEER_NESTING_LIMIT);
      continue;
    }
    // One key of invalid UTF-8 ends the search, even if a usable "name" would follow.
    if (!quonet_core::valid_utf8(*key)) return std::nullopt;
    if (*key == "name") {
      // The first binary "name" wins. A "name" of another type is skipped like an unrelated pair,
      // so a later binary one still counts.
      if (auto bin = mp::read_bin(metadata, cursor)) {
        return std::string_view(reinterpret_cast<const char*>(bin->data()), bin->size());
      }
    }
    mp::msgpack_skip_value(metadata, cursor, PEER_NESTING_LIMIT);
  }
  return std::nullopt;
}

// The last component of a "/"-separated path, "." steps ignored the way a
// path's components are read; none when the path ends in ".." or has no
// component at all.
std::optional<std::string_view> final_component(std::string_view path) {
  while (!path.empty()) {
    const std::size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The path is cut before the component is judged, so each round shortens it: "a/b/./" yields
    // "", then ".", then "b".
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
    if (last.empty() || last == ".") continue;
    if (last == "..") return std::nullopt;
    return last;
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::string, std::string> decode_fetch_path(ByteView body) {
  std::size_t end = 0;
  if (!mp::msgpack_skip_value(body, end, PEER_NESTING_LIMIT)) {
    return std::unexpected(std::string("invalid request data: not one MessagePack value"));
  }
  std::size_t cursor = 0;
  auto text = read_any_str(body, cursor);
  if (!text) return std::unexpected(std::string("request data is not a string"));
  if (!quonet_core::valid_utf8(*text)) return std::unexpected(std::string("request path is not valid UTF-8"));
  return std::string(*text);
}

std::string received_file_name(std::optional<ByteView> metadata) {
  if (!metadata) return std::string(FALLBACK_FILE_NAME);
  auto name = metadata_name(*metadata);
  if (!name || !quonet_core::valid_utf8(*name) || name->find('\0') != std::string_view::npos) {
    return std::string(FALLBACK_FILE_NAME);
  }
  auto last = final_component(*name);
  if (!last) return std::string(FALLBACK_FILE_NAME);
  // ".bashrc" is saved as "bashrc", while "..." has nothing left and takes the fallback.
  const std::size_t first_visible = last->find_first_not_of('.');
  if (first_visible == std::string_view::npos) return std::string(FALLBACK_FILE_NAME);
  return std::string(last->substr(first_visible));
}

}  // namespace quonet_cli::qncp
