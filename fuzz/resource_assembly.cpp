// Resource assembly behind a valid link token: the input becomes the
// plaintext of a resource (4-byte random prefix, then the input's body), it
// is encrypted and cut into parts here, and the parts' map hashes go into
// the advertisement, so every part is stored and the assembly reaches the
// decryption, the decompressor and the metadata split. When the body
// decompresses here, the resource hash is made to match, so the split is
// reached too.
//
// Input: byte 0 flags (bit 0 compressed, bit 1 metadata), bytes 1-2 the
// advertised data size (big-endian), byte 3 the part size less 8, the rest
// the body.

#include <cstddef>
#include <cstdint>

#include "quonet_core/bytes.h"
#include "quonet_core/crypto/token.h"
#include "quonet_core/hash.h"
#include "quonet_core/resource/advertisement.h"
#include "quonet_core/resource/incoming.h"
#include "quonet_core/resource/payload.h"

using namespace quonet_core;
using namespace quonet_core::resource;

namespace {

constexpr std::size_t ASSEMBLY_FUZZ_MAX_BODY = 1 << 16;

void assembly_fuzz_check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4 || size - 4 > ASSEMBLY_FUZZ_MAX_BODY) return 0;
  static const Bytes token_key(crypto::TOKEN_KEY_SIZE, 0x3C);
  static const Bytes iv(16, 0x11);
  const RandomHash random_hash{0xA1, 0xB2, 0xC3, 0xD4};
  const bool compressed = (data[0] & 1) != 0;
  const bool has_metadata = (data[0] & 2) != 0;
  const std::uint64_t data_size = (static_cast<std::uint64_t>(data[1]) << 8) | data[2];
  const std::size_t part_size = static_cast<std::size_t>(data[3]) + 8;
  const ByteView body(data + 4, size - 4);

  Bytes plaintext(random_hash.begin(), random_hash.end());
  plaintext.insert(plaintext.end(), body.begin(), body.end());
  auto token = crypto::token_encrypt(token_key, iv, plaintext);
  assembly_fuzz_check(token.has_value());

  // What the sender would have hashed, when the body is a payload at all.
  std::optional<Bytes> payload;
  if (compressed) {
    if (auto inflated = bzip2_decompress(body, data_size)) payload = std::move(*inflated);
  } else {
    payload = Bytes(body.begin(), body.end());
  }

  ResourceAdvertisement adv;
  adv.transfer_size = token->size();
  adv.data_size = data_size;
  adv.part_count = static_cast<std::uint32_t>((token->size() + part_size - 1) / part_size);
  adv.resource_hash = payload ? full_hash({*payload, random_hash}) : Hash32{};
  adv.origin_hash = adv.resource_hash;
  adv.random_hash = random_hash;
  adv.segment_index = 1;
  adv.total_segments = 1;
  adv.flags.encrypted = true;
  adv.flags.compressed = compressed;
  adv.flags.has_metadata = has_metadata;
  std::vector<Bytes> parts;
  for (std::size_t at = 0; at < token->size(); at += part_size) {
    parts.emplace_back(token->begin() + static_cast<std::ptrdiff_t>(at),
                       token->begin() + static_cast<std::ptrdiff_t>(std::min(at + part_size, token->size())));
    const PartHash mh = part_map_hash(parts.back(), random_hash);
    adv.hashmap.insert(adv.hashmap.end(), mh.begin(), mh.end());
  }
  auto started = new_incoming_resource(adv, part_size, 0, 1 << 20, ResourceWindowPolicy::Current);
  if (!started) return 0;
  // The same parts again into a second resource whose token is opened ahead
  // after every part: it must end exactly as the whole-segment path.
  auto ahead_started = new_incoming_resource(adv, part_size, 0, 1 << 20, ResourceWindowPolicy::Current);
  assembly_fuzz_check(ahead_started.has_value());
  IncomingResource& res = started->resource;
  IncomingResource& ahead = ahead_started->resource;
  bool complete = false;
  std::uint64_t now = 1;
  for (const Bytes& part : parts) {
    const auto outcome = receive_resource_part(res, part, ++now).outcome;
    // In order, every part matches the next open slot (identical parts take
    // the first free one with their hash).
    assembly_fuzz_check(outcome != PartOutcome::Rejected);
    complete = outcome == PartOutcome::Complete;
    assembly_fuzz_check(receive_resource_part(ahead, part, now).outcome == outcome);
    advance_resource_assembly(ahead, token_key);
  }
  assembly_fuzz_check(complete);
  auto assembled = assemble_resource(res, token_key);
  if (payload && assembled && !has_metadata) assembly_fuzz_check(assembled->data == *payload);
  if (assembled) {
    assembly_fuzz_check(payload.has_value());
    assembly_fuzz_check(resource_proof_data(res).has_value());
  }
  auto assembled_ahead = assemble_resource(ahead, token_key);
  assembly_fuzz_check(assembled.has_value() == assembled_ahead.has_value());
  if (assembled) {
    assembly_fuzz_check(assembled->data == assembled_ahead->data && assembled->metadata == assembled_ahead->metadata);
  } else {
    assembly_fuzz_check(assembled.error() == assembled_ahead.error());
  }
  assembly_fuzz_check(res.status == ahead.status && res.proof == ahead.proof);
  return 0;
}
