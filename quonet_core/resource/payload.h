#pragma once
// What a resource does to its payload on the way to and from the link: bzip2
// compression, token encryption of the whole payload as one stream written
// straight into fixed-size parts, and the short per-part hashes of the part
// map.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_core/crypto/aes_cbc.h"
#include "quonet_core/errors.h"

// OpenSSL handles, declared here so that this header does not pull OpenSSL in.
struct evp_cipher_ctx_st;
struct evp_mac_ctx_st;

namespace quonet_core::resource {

// ---- bzip2 -------------------------------------------------------------------

// Compresses with 900 kB blocks; CompressionFailed on any compressor failure
// (inputs of 4 GiB or more included).
std::expected<Bytes, ResourceError> bzip2_compress(ByteView data);

// The decompressor's first output capacity for an advertised data size: the
// size capped at 1048575, plus a tenth, and never below 1024 bytes.
std::size_t bzip2_first_capacity(std::uint64_t expected_size);

// Decompresses into bzip2_first_capacity(expected_size) bytes, retrying with
// 2, 4 and 8 times that capacity while the output does not fit. Data that do
// not fit even then, like any other decompressor error, give
// DecompressionFailed: a small stream cannot blow up into unbounded memory.
std::expected<Bytes, ResourceError> bzip2_decompress(ByteView compressed, std::uint64_t expected_size);

// ---- Part list ---------------------------------------------------------------

// An ordered list of parts; every part but the last holds exactly `part_size`
// bytes. The parts lie one after another in one buffer and are cut from it
// by position: a sender cuts tens of thousands of parts per transfer, and a
// buffer of its own for each cost an allocation and a free per part.
struct PartList {
  std::size_t part_size = 1;
  // The length the creator announced: the buffer gets its final capacity at
  // once instead of growing byte run by byte run.
  std::uint64_t expected_total = 0;
  // Every part's bytes, in part order.
  Bytes bytes;

  // Fills the last part up to the part size and opens new parts for the
  // rest, as often as needed.
  void append(ByteView more);

  // Bytes held in all parts together.
  std::size_t total_size() const { return bytes.size(); }
  // The number of parts.
  std::size_t size() const;
  bool empty() const { return bytes.empty(); }
  // Part `index` (below size()), where the list keeps it.
  ByteView operator[](std::size_t index) const;
};

// An empty part list with room for the announced bytes (up to a limit an
// absurd announcement cannot pass). A part size of 0 counts as 1.
PartList new_part_list(std::size_t part_size, std::uint64_t total_length);

// ---- Streaming token encryption --------------------------------------------

// Produces exactly the bytes of crypto::token_encrypt over everything given to
// token_stream_update, written into a part list as it goes, so that neither
// the whole plaintext nor the whole token is ever held in one buffer.
class TokenStream {
 public:
  TokenStream(TokenStream&& other) noexcept;
  TokenStream& operator=(TokenStream&& other) noexcept;
  TokenStream(const TokenStream&) = delete;
  TokenStream& operator=(const TokenStream&) = delete;
  ~TokenStream();

  // The parts written so far.
  const PartList& output() const { return out_; }

 private:
  TokenStream() = default;

  friend std::expected<TokenStream, crypto::CipherError> token_stream_init(ByteView key, ByteView iv, PartList out);
  friend void token_stream_update(TokenStream& stream, ByteView plaintext);
  // The step run each time the 16-byte buffer fills.
  friend void token_stream_encrypt_block(TokenStream& stream);
  friend PartList token_stream_finish(TokenStream&& stream);

  // Holds the AES-256 key schedule and the previous ciphertext block.
  evp_cipher_ctx_st* cipher_ = nullptr;
  evp_mac_ctx_st* mac_ = nullptr;
  std::array<std::uint8_t, 16> block_{};
  std::size_t fill_ = 0;
  PartList out_;
};

// Starts a stream with a 64-byte token key and a 16-byte IV, writing the IV
// as the first 16 bytes of `out`. InvalidKeyLength or InvalidIvLength on
// other lengths.
std::expected<TokenStream, crypto::CipherError> token_stream_init(ByteView key, ByteView iv, PartList out);

// Encrypts plaintext; pieces of any size, in order.
void token_stream_update(TokenStream& stream, ByteView plaintext);

// Pads, encrypts the last block, writes the 32-byte MAC and hands the parts
// back.
PartList token_stream_finish(TokenStream&& stream);

// ---- Token decryption over parts ---------------------------------------------

// Opens a token that arrives in pieces, in order, before its end is known.
// Every byte but the last 32 seen so far (which may yet be the MAC) goes
// through the HMAC and the cipher as it comes; finish() takes those 32 as the
// MAC and judges the whole exactly as crypto::token_decrypt judges the
// joined token. The plaintext without its first `skip` bytes grows in a
// buffer that is only handed out after finish() succeeded.
class TokenOpenStream {
 public:
  TokenOpenStream(TokenOpenStream&& other) noexcept;
  TokenOpenStream& operator=(TokenOpenStream&& other) noexcept;
  TokenOpenStream(const TokenOpenStream&) = delete;
  TokenOpenStream& operator=(const TokenOpenStream&) = delete;
  ~TokenOpenStream();

  // A 64-byte token key (InvalidKeyLength otherwise). The plaintext is
  // appended to `out`, which may already hold bytes of the caller's.
  static std::expected<TokenOpenStream, crypto::CipherError> open(ByteView key, std::size_t skip, Bytes out = {});

  void update(ByteView token_bytes);

  // The plaintext decrypted so far, past the caller's own bytes and `skip`.
  // Unauthenticated until finish() succeeds: for work that is thrown away
  // unless it does (hashing ahead), never to be released.
  ByteView unverified_plaintext() const;

  // Checks the MAC and the padding; the whole plaintext's length, or
  // InvalidData with the buffer back at the caller's bytes.
  std::expected<std::size_t, crypto::CipherError> finish();

  // The buffer: the caller's bytes and, after a successful finish(), the
  // plaintext without its first `skip` bytes and its padding.
  Bytes take() &&;

 private:
  TokenOpenStream() = default;
  void feed(const std::uint8_t* bytes, std::size_t len);
  void decrypt(const std::uint8_t* in, std::size_t len);

  evp_cipher_ctx_st* cipher_ = nullptr;
  evp_mac_ctx_st* mac_ = nullptr;
  std::array<std::uint8_t, 32> key_{};
  std::array<std::uint8_t, 16> iv_{};
  // The last bytes seen, held back from the HMAC until more follow them.
  std::array<std::uint8_t, 32> tail_{};
  std::size_t tail_len_ = 0;
  std::size_t taken_ = 0;
  // Bytes through the HMAC, IV included.
  std::size_t fed_ = 0;
  std::size_t decrypted_ = 0;
  std::size_t skip_ = 0;
  std::size_t kept_from_ = 0;
  std::uint8_t last_byte_ = 0;
  bool finished_ = false;
  Bytes out_;
};

// Decrypts the token that `parts` hold one after the other, exactly as
// crypto::token_decrypt of their concatenation would, without ever joining
// them: the HMAC and the cipher read each part once, in place. The plaintext
// without its first `skip` bytes is appended to `out` (nothing when it is
// shorter); the whole plaintext's length is returned. Any failure leaves
// `out` as it was.
std::expected<std::size_t, crypto::CipherError> token_decrypt_parts(ByteView key, std::span<const ByteView> parts,
                                                                    std::size_t skip, Bytes& out);

// ---- Part map ----------------------------------------------------------------

using RandomHash = std::array<std::uint8_t, 4>;
using PartHash = std::array<std::uint8_t, 4>;

// The first 4 bytes of SHA-256 over the part followed by the resource's random
// hash.
PartHash part_map_hash(ByteView part, const RandomHash& random_hash);

}  // namespace quonet_core::resource
