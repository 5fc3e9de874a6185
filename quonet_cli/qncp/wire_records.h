#pragma once
// What two qncp programs exchange over a link: the fetch request's body, the
// fetch reply, the metadata every sent file carries, and how a received file
// is named from that metadata and saved.
//
// Everything here except the save is pure. The save never writes through a
// symbolic link and never replaces a file unless asked to: without
// overwriting, a taken name moves on to "name.1", "name.2", ... and the
// check and the placement are one step, so two receivers of the same name
// never write into one file.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quonet_core/bytes.h"
#include "quonet_std/atomic_file.h"

namespace quonet_cli::qncp {

// The nesting limit of every value read from the peer.
inline constexpr std::uint32_t PEER_NESTING_LIMIT = 1024;

// The name a received file gets when its metadata names none usable.
inline constexpr std::string_view FALLBACK_FILE_NAME = "received_file";

// The listener's answer to a fetch: true, false or 240.
enum class FetchReply : std::uint8_t { FileFollows, NotFound, NotAllowed, RemoteError };

// The remote path as one MessagePack string.
quonet_core::Bytes encode_fetch_path(std::string_view remote_path);
// The listener's reading of a fetch request's body: the remote path, or
// "invalid request data: {}", "request data is not a string" or "request
// path is not valid UTF-8".
std::expected<std::string, std::string> decode_fetch_path(quonet_core::ByteView body);
// 240 as uint8.
quonet_core::Bytes encode_fetch_not_allowed();
// One value from the start of the body; anything but true, false or the
// integer 240 (a body that is no value included) is RemoteError.
FetchReply decode_fetch_reply(quonet_core::ByteView body);

// {"name": <bin>}: the map qncp attaches to every file it sends.
quonet_core::Bytes encode_transfer_metadata(quonet_core::ByteView name);

// The file name a received file is saved under: the last path component of
// the metadata's "name" (binary, valid UTF-8), with leading dots removed so
// that a peer cannot plant a hidden start-up file; FALLBACK_FILE_NAME when
// there is no metadata, it is no map, it names nothing usable, or the name
// holds a NUL or is only dots.
std::string received_file_name(std::optional<quonet_core::ByteView> metadata);

struct SaveOptions {
  // The directory to save in; none: the working directory, else ".".
  std::optional<std::filesystem::path> directory;
  // Replace an existing file of the name instead of taking the next counter.
  bool overwrite = false;
  // No "Received: ..." line.
  bool quiet = false;
  // Where that line goes.
  std::FILE* report = stderr;
};

// Saves the received data under the name from its metadata (created 0600),
// through a PartialFile (received_file.h); the path it was saved as, or the
// write error.
std::expected<std::filesystem::path, quonet_std::WriteFileError> save_received_file(
    quonet_core::ByteView data, std::optional<quonet_core::ByteView> metadata, const SaveOptions& options);

}  // namespace quonet_cli::qncp
