#pragma once
// The MessagePack files of the storage directory: `known_destinations` and
// `packet_hashlist`, their tolerant readers and their writers, and the small
// value readers the ratchet files share with them.
//
// The files are written by this system and by older or foreign writers, so
// the readers take every MessagePack form of a value (integers of any width
// and sign, floats of both sizes, text or binary strings) and skip entries
// that do not fit instead of failing the whole file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_core/identity.h"
#include "quonet_core/transport/bounded_map.h"
#include "quonet_std/runtime_error.h"

namespace quonet_std::storage {

inline constexpr const char* KNOWN_DESTINATIONS_FILE = "known_destinations";
inline constexpr const char* PACKET_HASHLIST_FILE = "packet_hashlist";

// How deep containers may nest in a storage file.
inline constexpr std::uint32_t STORAGE_NESTING_LIMIT = 1024;

// The fifth element of a known-destination value: a state read from a file is
// written back as it came.
struct UseMarker {
  enum class State : std::uint8_t { Empty, Marked, Positive };
  State state = State::Empty;
  double value = 0;  // Positive only

  // Zero and NaN are empty, a negative number is the marker, a positive one
  // is kept.
  static UseMarker from_number(double number);

  friend bool operator==(const UseMarker&, const UseMarker&) = default;
};

struct KnownDestinationRecord {
  // Wall-clock Unix seconds when the record was last refreshed.
  double time = 0;
  // Any length; 32 zero bytes for records made here.
  quonet_core::Bytes packet_hash;
  quonet_core::IdentityKey public_key{};
  // Never an empty byte string: no app data is none.
  std::optional<quonet_core::Bytes> app_data;
  UseMarker use_marker;

  friend bool operator==(const KnownDestinationRecord&, const KnownDestinationRecord&) = default;
};

// Ordered byte by byte, as the file is written.
using KnownDestinationMap =
    std::map<quonet_core::Hash16, KnownDestinationRecord, quonet_core::transport::storage_detail::KeyLess>;

// Drops the least recently refreshed records (smallest `time`) until at most
// `cap` remain; returns how many went.
std::size_t trim_known_destinations(KnownDestinationMap& records, std::size_t cap);

// Tolerant decoders. A value that is not MessagePack (or nests too deep) is
// the serialization error with the decoder's text; a value of the wrong kind
// is the serialization error "known_destinations: expected map" or
// "packet_hashlist: expected array". Entries that do not fit are skipped.
// Entries whose key `known` holds already are passed over undecoded: a save
// takes from the file only what its own records lack. With `damaged`, a map
// cut short or broken gives the complete entries before the damage and sets
// *damaged, instead of the error.
std::expected<KnownDestinationMap, RuntimeError> decode_known_destinations(quonet_core::ByteView data,
                                                                         const KnownDestinationMap* known = nullptr,
                                                                         bool* damaged = nullptr);
// The hashes in ascending byte order, each once.
std::expected<std::vector<quonet_core::Hash32>, RuntimeError> decode_packet_hashlist(quonet_core::ByteView data);

// With `more`, the union of both maps in key order (`records` wins a key
// both hold).
quonet_core::Bytes encode_known_destinations(const KnownDestinationMap& records,
                                             const KnownDestinationMap* more = nullptr);
quonet_core::Bytes encode_packet_hashlist(std::span<const quonet_core::Hash32> hashes);

// The files themselves: a missing file is an empty table, any other read
// failure the storage error with the I/O error's text.
std::expected<KnownDestinationMap, RuntimeError> read_known_destinations(const std::filesystem::path& file,
                                                                       const KnownDestinationMap* known = nullptr,
                                                                       bool* damaged = nullptr);
std::expected<std::vector<quonet_core::Hash32>, RuntimeError> read_packet_hashlist(const std::filesystem::path& file);

// Value readers over one MessagePack value at `cursor`; on success the cursor
// moves past it, on failure it stays.
namespace values {

enum class Kind : std::uint8_t { Nil, Bool, Integer, Float, Text, Binary, Array, Map, Ext, Invalid };

Kind peek_kind(quonet_core::ByteView input, std::size_t cursor);
// A binary or a text string of any width: its bytes.
std::optional<quonet_core::ByteView> read_byte_string(quonet_core::ByteView input, std::size_t& cursor);
std::optional<quonet_core::ByteView> read_text(quonet_core::ByteView input, std::size_t& cursor);
// An integer of any width and sign, or a float of either size, as a double.
std::optional<double> read_number(quonet_core::ByteView input, std::size_t& cursor);
// Any well-formed value within the storage nesting limit.
bool skip_value(quonet_core::ByteView input, std::size_t& cursor);
// The whole input must start with one well-formed value; the decoder's text
// of the failure otherwise.
std::expected<void, RuntimeError> check_value(quonet_core::ByteView input);

}  // namespace values

}  // namespace quonet_std::storage
