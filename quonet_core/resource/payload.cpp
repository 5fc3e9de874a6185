/*
 * Compresses payloads with bzip2 and turns plaintext into an encrypted, signed token held as one
 * buffer that is read as fixed-size parts, and back again. On the way out, token_stream_init
 * writes the IV, each update adds ciphertext, and token_stream_finish adds padding and MAC and
 * hands the PartList over. On the way in, TokenOpenStream takes token bytes in pieces of any
 * length, decrypts as they arrive and judges MAC and padding in finish, so plaintext counts as
 * unverified until then. Both directions sign the IV followed by the ciphertext, never the
 * plaintext. An OpenSSL failure aborts the process, while bad input comes back as an error.
 */
#include "quonet_core/resource/payload.h"

#include <bzlib.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "quonet_core/crypto/token.h"
#include "quonet_core/hash.h"

namespace quonet_core::resource {

namespace payload_detail {

// libbz2 counts the block size in units of 100,000 bytes, so 9 is its largest, 900,000. A work
// factor of 0 selects the library's default.
constexpr int BZIP2_BLOCK_SIZE_100K = 9;
constexpr int BZIP2_DEFAULT_WORK_FACTOR = 0;
// Advertised sizes above this are whole multi-segment resources; one segment
// never holds more.
constexpr std::uint64_t BZIP2_SIZE_HINT_CAP = 0xFFFFF;
// Floor for the first output buffer, so that a tiny or zero size hint still leaves room to
// decompress into.
constexpr std::size_t BZIP2_MIN_CAPACITY = 1024;
// Decompression tries 1, 2, 4 and 8 times the first capacity, then gives up; this bounds the
// memory that a small but highly compressed input can claim.
constexpr std::size_t BZIP2_MAX_GROWTH = 8;

// A part list of absurd announced size must not reserve memory up front for
// it: at most this much is reserved ahead, twice a whole segment's token,
// and a list that grows past it grows as a vector does.
constexpr std::size_t PART_LIST_RESERVE_LIMIT = std::size_t{1} << 21;

// Must stay a power of two: token_stream_update rounds lengths down to whole blocks with a mask
// built from it.
constexpr std::size_t AES_BLOCK = 16;
// A token key is two keys in a row: the first 32 bytes sign (HMAC-SHA256), the rest encrypts
// (AES-256).
constexpr std::size_t TOKEN_SIGNING_KEY_SIZE = 32;
// Whole blocks are encrypted in batches of this size on their way to the parts.
constexpr std::size_t TOKEN_STREAM_BATCH = 4096;

// OpenSSL refusing AES or HMAC with valid lengths means the library is broken.
[[noreturn]] void token_stream_abort(const char* what) {
  std::fprintf(stderr, "quonet: token stream %s failed\n", what);
  std::abort();
}

// Fetched once, on first use, and kept for the life of the process; initialisation of a local
// static is thread-safe. Callers share the pointer and must not free it.
const EVP_CIPHER* token_stream_cipher() {
  static EVP_CIPHER* cipher = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    if (c == nullptr) token_stream_abort("cipher fetch");
    return c;
  }();
  return cipher;
}

EVP_MAC* token_stream_mac() {
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (m == nullptr) token_stream_abort("HMAC fetch");
    return m;
  }();
  return mac;
}

// Encrypts whole blocks into `scratch`, signs them and writes them out.
void encrypt_and_emit(EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac, PartList& out, const std::uint8_t* in,
                      std::size_t len, std::uint8_t* scratch) {
  // `len` must be a multiple of the block size and fit in `scratch`. With padding off, the cipher
  // would hold back an incomplete block and return fewer bytes than it got, which the `written`
  // check turns into an abort.
  int written = 0;
  if (EVP_EncryptUpdate(cipher, scratch, &written, in, static_cast<int>(len)) != 1 ||
      static_cast<std::size_t>(written) != len || EVP_MAC_update(mac, scratch, len) != 1) {
    token_stream_abort("update");
  }
  out.append(ByteView(scratch, len));
}

}  // namespace payload_detail

namespace pd = payload_detail;

// ---- bzip2 -------------------------------------------------------------------

std::expected<Bytes, ResourceError> bzip2_compress(ByteView data) {
  const std::size_t n = data.size();
  // libbz2 asks for 1% more than the input plus 600 bytes to be sure that incompressible data
  // fits; the extra byte covers the rounding down of n / 100. For n = 1,048,575 this gives
  // 1,048,575 + 10,485 + 601 = 1,059,661.
  const std::size_t capacity = n + n / 100 + 601;
  if (n > UINT_MAX || capacity > UINT_MAX) return std::unexpected(ResourceError::Kind::CompressionFailed);

  Bytes out(capacity);
  auto out_len = static_cast<unsigned int>(capacity);
  // libbz2 takes a non-const source pointer but only reads it.
  char* source = const_cast<char*>(reinterpret_cast<const char*>(data.data()));
  // An empty view may carry a null pointer, which libbz2 rejects as a parameter error, so empty
  // input points at a dummy byte instead and still compresses to a valid stream.
  static char empty_source = 0;
  if (source == nullptr) source = &empty_source;
  const int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &out_len, source,
                                          static_cast<unsigned int>(n), pd::BZIP2_BLOCK_SIZE_100K, 0,
                                          pd::BZIP2_DEFAULT_WORK_FACTOR);
  if (rc != BZ_OK) return std::unexpected(ResourceError::Kind::CompressionFailed);
  out.resize(out_len);
  return out;
}

// Adds a tenth to the expected size, within a cap and a floor. An expected size of 0 gives 1,024;
// anything from 1,048,575 up gives 1,153,432, and eight times that still fits the unsigned int
// libbz2 counts in.
std::size_t bzip2_first_capacity(std::uint64_t expected_size) {
  const auto hint = static_cast<std::size_t>(std::min(expected_size, pd::BZIP2_SIZE_HINT_CAP));
  return std::max(hint + hint / 10, pd::BZIP2_MIN_CAPACITY);
}

// `expected_size` only sizes the buffer: output of another length is accepted and returned as it
// is, so a caller that needs an exact length has to compare it.
std::expected<Bytes, ResourceError> bzip2_decompress(ByteView compressed, std::uint64_t expected_size) {
  if (compressed.size() > UINT_MAX) return std::unexpected(ResourceError::Kind::DecompressionFailed);
  char* source = const_cast<char*>(reinterpret_cast<const char*>(compressed.data()));
  static char empty_source = 0;
  if (source == nullptr) source = &empty_source;

  const std::size_t first = bzip2_first_capacity(expected_size);
  Bytes out;
  // Each round decompresses again from the start into a buffer twice as large. With a first
  // capacity of 1,024, output above 8,192 bytes fails.
  for (std::size_t growth = 1; growth <= pd::BZIP2_MAX_GROWTH; growth *= 2) {
    const std::size_t capacity = first * growth;
    out.resize(capacity);
    auto out_len = static_cast<unsigned int>(capacity);
    const int rc = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &out_len, source,
                                              static_cast<unsigned int>(compressed.size()), 0, 0);
    if (rc == BZ_OK) {
      out.resize(out_len);
      return out;
    }
    // Only a full buffer is worth another try; corrupt or truncated input would fail the same way
    // at any capacity.
    if (rc != BZ_OUTBUFF_FULL) break;
  }
  return std::unexpected(ResourceError::Kind::DecompressionFailed);
}

// ---- Part list ---------------------------------------------------------------

void PartList::append(ByteView more) {
  // Growth reserves the announced total in one step while that is still ahead of what is needed;
  // beyond it the vector's own growth takes over. `more` must not point into `bytes`, since
  // reserving may move the buffer.
  const std::size_t needed = bytes.size() + more.size();
  if (needed > bytes.capacity()) {
    const auto announced =
        static_cast<std::size_t>(std::min<std::uint64_t>(expected_total, pd::PART_LIST_RESERVE_LIMIT));
    if (announced > needed) bytes.reserve(announced);
  }
  bytes.insert(bytes.end(), more.begin(), more.end());
}

// Rounds up, so a short last part counts: 1,000 bytes in parts of 464 make 3 parts. An empty list
// has 0 parts, and a part size of 0 is treated as 1 to avoid dividing by zero.
std::size_t PartList::size() const {
  const std::size_t size = std::max<std::size_t>(part_size, 1);
  return bytes.size() / size + (bytes.size() % size != 0 ? 1 : 0);
}

// `index` must be below size(), or the subtraction wraps around. With 1,000 bytes in parts of 464,
// index 2 starts at 928 and yields the last 72 bytes. The view points into `bytes` and is
// invalidated when an append reallocates.
ByteView PartList::operator[](std::size_t index) const {
  const std::size_t size = std::max<std::size_t>(part_size, 1);
  const std::size_t start = index * size;
  return ByteView(bytes).subspan(start, std::min(size, bytes.size() - start));
}

// `total_length` is a reservation hint, not a limit: the list may end up shorter or longer.
PartList new_part_list(std::size_t part_size, std::uint64_t total_length) {
  PartList list;
  list.part_size = std::max<std::size_t>(part_size, 1);
  list.expected_total = total_length;
  list.bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(total_length, pd::PART_LIST_RESERVE_LIMIT)));
  return list;
}

// ---- Streaming token encryption --------------------------------------------

TokenStream::TokenStream(TokenStream&& other) noexcept
    : cipher_(std::exchange(other.cipher_, nullptr)),
      mac_(std::exchange(other.mac_, nullptr)),
      block_(other.block_),
      fill_(std::exchange(other.fill_, 0)),
      out_(std::move(other.out_)) {}

// The old contexts are freed before the new ones are taken over, which is why self-assignment must
// be skipped. The source is left with null contexts, and that is the state update and finish
// recognise as finished.
TokenStream& TokenStream::operator=(TokenStream&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(cipher_);
    EVP_MAC_CTX_free(mac_);
    cipher_ = std::exchange(other.cipher_, nullptr);
    mac_ = std::exchange(other.mac_, nullptr);
    block_ = other.block_;
    fill_ = std::exchange(other.fill_, 0);
    out_ = std::move(other.out_);
  }
  return *this;
}

// Freeing is harmless after a move or a finish, because OpenSSL's free functions accept null.
TokenStream::~TokenStream() {
  EVP_CIPHER_CTX_free(cipher_);
  EVP_MAC_CTX_free(mac_);
}

// The stream takes over `out` and appends the IV to whatever it already holds. The IV must be
// fresh for each token under the same key, as CBC requires; it is not generated here.
std::expected<TokenStream, crypto::CipherError> token_stream_init(ByteView key, ByteView iv, PartList out) {
  if (key.size() != crypto::TOKEN_KEY_SIZE) return std::unexpected(crypto::CipherError::InvalidKeyLength);
  if (iv.size() != crypto::TOKEN_IV_SIZE) return std::unexpected(crypto::CipherError::InvalidIvLength);

  TokenStream stream;
  stream.cipher_ = EVP_CIPHER_CTX_new();
  stream.mac_ = EVP_MAC_CTX_new(pd::token_stream_mac());
  if (stream.cipher_ == nullptr || stream.mac_ == nullptr) pd::token_stream_abort("context allocation");

  // OpenSSL's CBC context keeps the previous ciphertext block between calls;
  // the padding is ours, so every update returns exactly the blocks it got.
  if (EVP_EncryptInit_ex2(stream.cipher_, pd::token_stream_cipher(), key.data() + pd::TOKEN_SIGNING_KEY_SIZE,
                          iv.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(stream.cipher_, 0) != 1) {
    pd::token_stream_abort("cipher initialisation");
  }
  // The parameter constructor takes a non-const char pointer, hence a local array rather than a
  // literal; length 0 makes it measure the string itself.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(stream.mac_, key.data(), pd::TOKEN_SIGNING_KEY_SIZE, params) != 1 ||
      EVP_MAC_update(stream.mac_, iv.data(), iv.size()) != 1) {
    pd::token_stream_abort("HMAC initialisation");
  }
  stream.out_ = std::move(out);
  stream.out_.append(iv);
  return stream;
}

// Call only with `block_` full; it empties the block by resetting the fill count.
void token_stream_encrypt_block(TokenStream& stream) {
  std::array<std::uint8_t, pd::AES_BLOCK> ciphertext;
  pd::encrypt_and_emit(stream.cipher_, stream.mac_, stream.out_, stream.block_.data(), pd::AES_BLOCK,
                       ciphertext.data());
  stream.fill_ = 0;
}

// Keeps at most 15 bytes in `block_` between calls. With 5 bytes held and 40 new ones, 11 complete
// the held block, 16 are encrypted directly and 13 wait for the next call.
void token_stream_update(TokenStream& stream, ByteView plaintext) {
  if (stream.cipher_ == nullptr) pd::token_stream_abort("use after finish");
  if (plaintext.empty()) return;
  std::size_t offset = 0;
  if (stream.fill_ > 0) {
    offset = std::min(pd::AES_BLOCK - stream.fill_, plaintext.size());
    std::memcpy(stream.block_.data() + stream.fill_, plaintext.data(), offset);
    stream.fill_ += offset;
    // The input ran out before the block was full, so all of it is already stored.
    if (stream.fill_ < pd::AES_BLOCK) return;
    token_stream_encrypt_block(stream);
  }
  // Whole blocks go straight from the caller's buffer through the cipher, a
  // batch at a time, rather than one block per call.
  std::array<std::uint8_t, pd::TOKEN_STREAM_BATCH> batch;
  while (plaintext.size() - offset >= pd::AES_BLOCK) {
    // Rounds down to whole blocks, then limits to the batch, itself a multiple of 16. From 5,000
    // bytes the rounds take 4,096 and 896, leaving 8 for `block_`.
    const std::size_t n = std::min((plaintext.size() - offset) & ~(pd::AES_BLOCK - 1), batch.size());
    pd::encrypt_and_emit(stream.cipher_, stream.mac_, stream.out_, plaintext.data() + offset, n,
                         batch.data());
    offset += n;
  }
  stream.fill_ = plaintext.size() - offset;
  if (stream.fill_ > 0) std::memcpy(stream.block_.data(), plaintext.data() + offset, stream.fill_);
}

PartList token_stream_finish(TokenStream&& stream) {
  if (stream.cipher_ == nullptr) pd::token_stream_abort("use after finish");
  // PKCS#7 padding: the fill is below 16 here, so the pad is 1 to 16 bytes, each holding the pad
  // length. A fill of 13 adds three bytes of 3; a fill of 0 adds a whole block of 16s, so that the
  // last byte always tells how much to strip.
  const auto pad = static_cast<std::uint8_t>(pd::AES_BLOCK - stream.fill_);
  std::memset(stream.block_.data() + stream.fill_, pad, pad);
  token_stream_encrypt_block(stream);

  std::array<std::uint8_t, crypto::TOKEN_MAC_SIZE> tag;
  std::size_t tag_len = 0;
  if (EVP_MAC_final(stream.mac_, tag.data(), &tag_len, tag.size()) != 1 || tag_len != tag.size()) {
    pd::token_stream_abort("HMAC final");
  }
  stream.out_.append(tag);

  // Nulling the contexts makes a later update or finish abort and keeps the destructor from
  // freeing them twice.
  EVP_CIPHER_CTX_free(std::exchange(stream.cipher_, nullptr));
  EVP_MAC_CTX_free(std::exchange(stream.mac_, nullptr));
  return std::move(stream.out_);
}

// ---- Token decryption over parts ---------------------------------------------

TokenOpenStream::TokenOpenStream(TokenOpenStream&& other) noexcept { *this = std::move(other); }

TokenOpenStream& TokenOpenStream::operator=(TokenOpenStream&& other) noexcept {
  if (this != &other) {
    // Installs the source's context and frees the one it replaces in a single step. The key is
    // copied, not cleared, so the source holds it until its own destructor wipes it.
    EVP_CIPHER_CTX_free(std::exchange(cipher_, std::exchange(other.cipher_, nullptr)));
    EVP_MAC_CTX_free(std::exchange(mac_, std::exchange(other.mac_, nullptr)));
    key_ = other.key_;
    iv_ = other.iv_;
    tail_ = other.tail_;
    tail_len_ = std::exchange(other.tail_len_, 0);
    taken_ = std::exchange(other.taken_, 0);
    fed_ = std::exchange(other.fed_, 0);
    decrypted_ = std::exchange(other.decrypted_, 0);
    skip_ = other.skip_;
    kept_from_ = other.kept_from_;
    last_byte_ = other.last_byte_;
    finished_ = other.finished_;
    out_ = std::move(other.out_);
  }
  return *this;
}

TokenOpenStream::~TokenOpenStream() {
  EVP_CIPHER_CTX_free(cipher_);
  EVP_MAC_CTX_free(mac_);
  // OPENSSL_cleanse is used because a plain memset just before destruction may be optimised away.
  OPENSSL_cleanse(key_.data(), key_.size());
}

// `skip` leading plaintext bytes are decrypted but not stored. What `out` already holds is kept in
// front, and `kept_from_` marks where this token's plaintext begins, so a failure can cut back to
// it.
std::expected<TokenOpenStream, crypto::CipherError> TokenOpenStream::open(ByteView key, std::size_t skip, Bytes out) {
  if (key.size() != crypto::TOKEN_KEY_SIZE) return std::unexpected(crypto::CipherError::InvalidKeyLength);
  TokenOpenStream stream;
  stream.mac_ = EVP_MAC_CTX_new(pd::token_stream_mac());
  stream.cipher_ = EVP_CIPHER_CTX_new();
  if (stream.mac_ == nullptr || stream.cipher_ == nullptr) pd::token_stream_abort("context allocation");
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(stream.mac_, key.data(), pd::TOKEN_SIGNING_KEY_SIZE, params) != 1) {
    pd::token_stream_abort("HMAC initialisation");
  }
  // The cipher starts once the IV is in; until then only its key is kept.
  std::memcpy(stream.key_.data(), key.data() + pd::TOKEN_SIGNING_KEY_SIZE, stream.key_.size());
  stream.skip_ = skip;
  stream.kept_from_ = out.size();
  stream.out_ = std::move(out);
  return stream;
}

void TokenOpenStream::decrypt(const std::uint8_t* in, std::size_t len) {
  // One block larger than the input batch: ciphertext arrives in pieces of any length, and a
  // partial block the cipher held from the previous call can come out along with the new ones.
  std::array<std::uint8_t, pd::TOKEN_STREAM_BATCH + pd::AES_BLOCK> plain;
  while (len > 0) {
    const std::size_t n = std::min(len, pd::TOKEN_STREAM_BATCH);
    int written = 0;
    if (EVP_DecryptUpdate(cipher_, plain.data(), &written, in, static_cast<int>(n)) != 1) {
      pd::token_stream_abort("update");
    }
    const auto got = static_cast<std::size_t>(written);
    if (got > 0) {
      // Drops only the part of this batch that lies within the skipped prefix. With skip 20, 16
      // bytes already decrypted and 16 more here, the first 4 are dropped and 12 stored.
      if (decrypted_ + got > skip_) {
        const std::size_t from = decrypted_ >= skip_ ? 0 : skip_ - decrypted_;
        out_.insert(out_.end(), plain.begin() + static_cast<std::ptrdiff_t>(from),
                    plain.begin() + static_cast<std::ptrdiff_t>(got));
      }
      // Remembered apart from `out_`, since the final byte, which gives the padding length, may
      // fall within the skipped bytes.
      last_byte_ = plain[got - 1];
      decrypted_ += got;
    }
    in += n;
    len -= n;
  }
}

// Signed bytes, known not to be the MAC: the IV first, then ciphertext.
void TokenOpenStream::feed(const std::uint8_t* bytes, std::size_t len) {
  if (len == 0) return;
  if (EVP_MAC_update(mac_, bytes, len) != 1) pd::token_stream_abort("update");
  std::size_t used = 0;
  // The IV itself may arrive split. With 10 of its 16 bytes in and 20 more here, 6 complete it and
  // start the cipher, and 14 go on to decryption. While the IV is incomplete nothing is left over,
  // so decrypt never runs on an unstarted cipher.
  if (fed_ < crypto::TOKEN_IV_SIZE) {
    used = std::min(len, crypto::TOKEN_IV_SIZE - fed_);
    std::memcpy(iv_.data() + fed_, bytes, used);
    if (fed_ + used == crypto::TOKEN_IV_SIZE) {
      if (EVP_DecryptInit_ex2(cipher_, pd::token_stream_cipher(), key_.data(), iv_.data(), nullptr) != 1 ||
          EVP_CIPHER_CTX_set_padding(cipher_, 0) != 1) {
        pd::token_stream_abort("cipher initialisation");
      }
    }
  }
  fed_ += len;
  decrypt(bytes + used, len - used);
}

// The token's end is unknown until finish, so the latest 32 bytes are held back as the possible
// MAC. With 20 held and 50 new, 38 are released: the 20 held, then 18 new ones, and the last 32
// stay.
void TokenOpenStream::update(ByteView token_bytes) {
  if (finished_) pd::token_stream_abort("use after finish");
  taken_ += token_bytes.size();
  const std::size_t held = tail_len_ + token_bytes.size();
  if (held <= tail_.size()) {
    if (!token_bytes.empty()) std::memcpy(tail_.data() + tail_len_, token_bytes.data(), token_bytes.size());
    tail_len_ = held;
    return;
  }
  // Everything before the last 32 bytes is signed data: the held bytes go
  // first, then the new ones straight from the caller's buffer.
  const std::size_t excess = held - tail_.size();
  const std::size_t from_tail = std::min(excess, tail_len_);
  feed(tail_.data(), from_tail);
  const std::size_t from_new = excess - from_tail;
  feed(token_bytes.data(), from_new);
  // When only some of the held bytes were released, the rest move to the front before the new ones
  // follow, keeping token order. With 32 held and 10 new, 10 are released and 22 move down.
  std::memmove(tail_.data(), tail_.data() + from_tail, tail_len_ - from_tail);
  tail_len_ -= from_tail;
  std::memcpy(tail_.data() + tail_len_, token_bytes.data() + from_new, token_bytes.size() - from_new);
  tail_len_ = tail_.size();
}

// Before finish this may include padding and, if the token is forged, meaningless bytes. Skipped
// bytes are absent, and the view is invalidated when a later update grows the buffer.
ByteView TokenOpenStream::unverified_plaintext() const {
  return ByteView(out_).subspan(std::min(kept_from_, out_.size()));
}

std::expected<std::size_t, crypto::CipherError> TokenOpenStream::finish() {
  using crypto::CipherError;
  if (finished_) pd::token_stream_abort("use after finish");
  finished_ = true;
  // Every rejection removes this token's plaintext and reports the same error, so a caller can't
  // tell a bad MAC from bad padding.
  auto fail = [&] {
    out_.resize(kept_from_);
    return std::unexpected(CipherError::InvalidData);
  };
  if (taken_ < crypto::TOKEN_MIN_SIZE) return fail();
  const std::size_t ciphertext_len = taken_ - crypto::TOKEN_OVERHEAD;
  if (ciphertext_len % pd::AES_BLOCK != 0) return fail();
  std::array<std::uint8_t, crypto::TOKEN_MAC_SIZE> expected;
  std::size_t expected_len = 0;
  if (EVP_MAC_final(mac_, expected.data(), &expected_len, expected.size()) != 1 || expected_len != expected.size()) {
    pd::token_stream_abort("HMAC final");
  }
  // As crypto::token_decrypt judges them: the MAC in constant time, then the
  // padding by its last byte only (a zero pad byte strips nothing).
  const std::size_t pad = last_byte_;
  if (CRYPTO_memcmp(expected.data(), tail_.data(), tail_.size()) != 0 || ciphertext_len == 0 || pad > pd::AES_BLOCK) {
    return fail();
  }
  // The result counts the skipped bytes too. For 48 bytes of ciphertext, pad 3 and skip 5 it
  // returns 45, while `out_` keeps 40 new bytes; a plaintext no longer than the skip adds none.
  const std::size_t plaintext_len = ciphertext_len - pad;
  out_.resize(kept_from_ + (plaintext_len > skip_ ? plaintext_len - skip_ : 0));
  return plaintext_len;
}

// Taking the buffer before finish gives back only what it held at open.
Bytes TokenOpenStream::take() && {
  if (!finished_) out_.resize(kept_from_);
  return std::move(out_);
}

std::expected<std::size_t, crypto::CipherError> token_decrypt_parts(ByteView key, std::span<const ByteView> parts,
                                                                    std::size_t skip, Bytes& out) {
  using crypto::CipherError;
  // These early refusals leave `out` untouched, because it is moved into the stream only
  // afterwards.
  if (key.size() != crypto::TOKEN_KEY_SIZE) return std::unexpected(CipherError::InvalidKeyLength);
  std::size_t total = 0;
  for (ByteView part : parts) total += part.size();
  // Refused before any work, as the joined token would be.
  if (total < crypto::TOKEN_MIN_SIZE || (total - crypto::TOKEN_OVERHEAD) % pd::AES_BLOCK != 0) {
    return std::unexpected(CipherError::InvalidData);
  }
  const std::size_t kept_from = out.size();
  // Room for the whole plaintext with its padding, less the skip, so decrypting doesn't reallocate
  // along the way.
  out.reserve(kept_from + (total - crypto::TOKEN_OVERHEAD > skip ? total - crypto::TOKEN_OVERHEAD - skip : 0));
  auto stream = TokenOpenStream::open(key, skip, std::move(out));
  if (!stream) return std::unexpected(stream.error());
  for (ByteView part : parts) stream->update(part);
  auto length = stream->finish();
  // `out` returns on failure as well, cut back to its earlier contents by finish. The order
  // matters: take before finish would discard the plaintext.
  out = std::move(*stream).take();
  return length;
}

// ---- Part map ----------------------------------------------------------------

PartHash part_map_hash(ByteView part, const RandomHash& random_hash) {
  const Hash32 digest = full_hash({part, ByteView(random_hash)});
  return to_array<4>(digest);
}

}  // namespace quonet_core::resource
