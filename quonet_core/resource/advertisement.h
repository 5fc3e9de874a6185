#pragma once
// The record that announces a resource to the receiving end of a link, and
// its wire form: a MessagePack map of eleven one-letter keys.

#include <array>
#include <cstdint>
#include <optional>

#include "quonet_core/bytes.h"

namespace quonet_core::resource {

// Bits 0-5 of the "f" value, in this order.
struct ResourceFlags {
  // The parts are encrypted with the link key.
  bool encrypted = false;
  // The data was compressed before encryption.
  bool compressed = false;
  // The data is sent as more than one segment.
  bool split = false;
  bool is_request = false;
  bool is_response = false;
  // Metadata comes ahead of the data.
  bool has_metadata = false;

  bool operator==(const ResourceFlags&) const = default;
};

struct ResourceAdvertisement {
  // "t": bytes that will be transferred, the encrypted size of this
  // segment's (possibly compressed) data.
  std::uint64_t transfer_size = 0;
  // "d": size of the whole data before compression and encryption.
  std::uint64_t data_size = 0;
  // "n": parts of this segment.
  std::uint32_t part_count = 0;
  // "h"
  Hash32 resource_hash{};
  // "r": chosen by the sender for this resource.
  std::array<std::uint8_t, 4> random_hash{};
  // "o": the resource hash of the first segment, carried by every segment.
  Hash32 origin_hash{};
  // "i": counted from 1.
  std::uint32_t segment_index = 0;
  // "l"
  std::uint32_t total_segments = 0;
  // "q": the request or response this resource belongs to.
  std::optional<Bytes> request_id;
  // "f"
  ResourceFlags flags;
  // "m": the 4-byte part map hashes this advertisement carries, concatenated.
  Bytes hashmap;

  bool operator==(const ResourceAdvertisement&) const = default;
};

// Always the same eleven entries in the order t d n h r o i l q f m, numbers
// in their shortest form.
Bytes pack_resource_advertisement(const ResourceAdvertisement& adv);

// None when the bytes are not a valid advertisement; bytes after the map are
// ignored. Keys may come in any order and as any string width; a key given
// twice keeps its last value; other keys are skipped when their values are
// well formed. All eleven keys are required.
std::optional<ResourceAdvertisement> unpack_resource_advertisement(ByteView bytes);

}  // namespace quonet_core::resource
