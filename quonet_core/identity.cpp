/*
 * Holds the key pairs of an identity, X25519 for key agreement and Ed25519 for signatures, and
 * does the signing, verifying, encrypting and decrypting with them through OpenSSL. The keys sit
 * in one immutable record that identities and signing keys share by pointer. Encryption agrees on
 * a secret with a one-time key, stretches it with HKDF salted by the recipient's hash, and seals a
 * token under the result; decryption repeats those steps from the other side. Failures that input
 * can cause come back as errors, while a failing OpenSSL setup aborts. Contexts are reused per
 * thread, so a borrowed one must not be kept.
 */
#include "quonet_core/identity.h"

#include <openssl/bn.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "quonet_core/crypto/hkdf.h"
#include "quonet_core/crypto/provider_dispatch.h"
#include "quonet_core/crypto/token.h"
#include "quonet_core/hash.h"

namespace quonet_core {

namespace detail {

struct IdentityPkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using IdentityPkeyPtr = std::unique_ptr<EVP_PKEY, IdentityPkeyFree>;

// The record behind both Identity and SigningKey. It is filled once by a factory function and then
// shared as const, so readers need no lock. When has_private is false, the two secret arrays stay
// zero and x25519 stays null, so that flag must be tested before either is used.
struct IdentityKeys {
  X25519Key x25519_public{};
  Ed25519Key ed25519_public{};
  Hash16 hash{};
  bool has_private = false;
  X25519Key x25519_private{};
  Ed25519Key ed25519_seed{};
  // The X25519 object exists only for a full identity: a public X25519 key is
  // only ever the peer of an agreement, which takes it in raw form.
  IdentityPkeyPtr x25519;
  // The private key object of a full identity, else the public one.
  IdentityPkeyPtr ed25519;

  IdentityKeys() = default;
  // Copying is ruled out so the secrets are not spread over several records; owners share one
  // record through shared_ptr instead.
  IdentityKeys(const IdentityKeys&) = delete;
  IdentityKeys& operator=(const IdentityKeys&) = delete;
  // Runs when the last Identity or SigningKey sharing the record goes. OPENSSL_cleanse is used
  // because a plain memset before the memory is released may be optimised away.
  ~IdentityKeys() {
    OPENSSL_cleanse(x25519_private.data(), x25519_private.size());
    OPENSSL_cleanse(ed25519_seed.data(), ed25519_seed.size());
  }
};

// The single place that wraps a record into an Identity or SigningKey and gets it out again, so
// the free functions below need no access of their own.
struct IdentityAccess {
  static Identity make(std::shared_ptr<const IdentityKeys> keys) { return Identity(std::move(keys)); }
  static const IdentityKeys& keys(const Identity& identity) { return *identity.keys_; }
  static SigningKey make_signing(std::shared_ptr<const IdentityKeys> keys) { return SigningKey(std::move(keys)); }
  // Hands out shared ownership, not a reference, so the receiver may outlive the identity.
  static std::shared_ptr<const IdentityKeys> shared_keys(const Identity& identity) { return identity.keys_; }
  static const IdentityKeys& keys(const SigningKey& key) { return *key.keys_; }
};

}  // namespace detail

namespace identity_impl {

using detail::IdentityAccess;
using detail::IdentityKeys;
using PkeyPtr = detail::IdentityPkeyPtr;

// Overwrites secrets held on the stack when they go out of scope.
template <std::size_t N>
struct SecretArray {
  std::array<std::uint8_t, N> bytes{};
  SecretArray() = default;
  // A copy would be a second secret to track, so the array is passed by reference only.
  SecretArray(const SecretArray&) = delete;
  SecretArray& operator=(const SecretArray&) = delete;
  ~SecretArray() { OPENSSL_cleanse(bytes.data(), N); }
};

// For failures that no input explains, such as a lack of memory or of an algorithm. Going on could
// mean using half-made keys, so the process stops.
[[noreturn]] void openssl_broken(const char* what) {
  std::fprintf(stderr, "quonet: OpenSSL failed: %s\n", what);
  std::abort();
}

// Reads exactly 32 bytes, the length of an X25519 private key and of an Ed25519 seed alike. The
// result is null when OpenSSL refuses, and each caller checks for that.
PkeyPtr raw_private_pkey(int type, const std::uint8_t* bytes) {
  return PkeyPtr(EVP_PKEY_new_raw_private_key(type, nullptr, bytes, 32));
}

// A key object built by type name looks its key manager up again each time
// (a few microseconds, more than a tenth of the verify it is built for when
// every announce names a new key); one import context per thread and key
// type, made once, skips that. The import itself is the same.
EVP_PKEY_CTX* public_import_ctx(int type) {
  struct Holder {
    EVP_PKEY_CTX* ed25519 = EVP_PKEY_CTX_new_from_name(nullptr, "ED25519", nullptr);
    EVP_PKEY_CTX* x25519 = EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr);
    ~Holder() {
      EVP_PKEY_CTX_free(ed25519);
      EVP_PKEY_CTX_free(x25519);
    }
  };
  // OpenSSL contexts must not be used by two threads at once, so each thread makes its own pair on
  // first use and frees it when it ends.
  thread_local Holder holder;
  // Just these two key types have a context; another type gives null here and aborts below.
  EVP_PKEY_CTX* ctx = type == EVP_PKEY_ED25519 ? holder.ed25519 : type == EVP_PKEY_X25519 ? holder.x25519 : nullptr;
  if (ctx == nullptr) openssl_broken("EVP_PKEY_CTX_new_from_name");
  return ctx;
}

PkeyPtr raw_public_pkey(int type, const std::uint8_t* bytes) {
  EVP_PKEY_CTX* ctx = public_import_ctx(type);
  // The parameter type wants a mutable pointer, hence the const_cast, but an import only reads the
  // bytes.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(bytes), 32),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  // The init call is repeated for every key because it prepares the shared context for the next
  // import, whatever the last one left behind.
  if (EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return PkeyPtr(key);
}

bool raw_public_of(EVP_PKEY* key, std::array<std::uint8_t, 32>& out) {
  // Goes in as the room available and comes out as the bytes written, so a key of another length
  // is noticed.
  std::size_t len = out.size();
  return EVP_PKEY_get_raw_public_key(key, out.data(), &len) == 1 && len == out.size();
}

// X25519 of our key object with a peer's raw public key. Fails for a peer key
// of small order, whose shared secret would be all zeros.
bool x25519_agree(EVP_PKEY* own, const X25519Key& peer_public, SecretArray<32>& shared) {
  PkeyPtr peer = raw_public_pkey(EVP_PKEY_X25519, peer_public.data());
  // When the peer's key could not be built, ctx stays null, the chain below stops at its first
  // test, and freeing null does nothing.
  EVP_PKEY_CTX* ctx = peer ? EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr) : nullptr;
  std::size_t len = shared.bytes.size();
  const bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
                  EVP_PKEY_derive_set_peer_ex(ctx, peer.get(), 0) == 1 &&
                  EVP_PKEY_derive(ctx, shared.bytes.data(), &len) == 1 && len == shared.bytes.size();
  EVP_PKEY_CTX_free(ctx);
  // OpenSSL's error queue belongs to the thread. Entries left behind by an expected failure could
  // be taken for the cause of a later, unrelated one.
  if (!ok) ERR_clear_error();
  return ok;
}

// The raw shared secret is not used as a key itself: HKDF turns it into the token key, with `salt`
// binding the result to one identity. Both sides must pass the same salt or they get different
// keys. The raw secret is wiped on every return.
bool derive_token_key(EVP_PKEY* own, const X25519Key& peer_public, const Hash16& salt,
                      SecretArray<crypto::TOKEN_KEY_SIZE>& token_key) {
  SecretArray<32> shared;
  if (!x25519_agree(own, peer_public, shared)) return false;
  return crypto::hkdf_sha256(shared.bytes, ByteView(salt), std::nullopt, token_key.bytes);
}

// The receiving half of encrypt_for_peer. A failed agreement and a token that does not open give
// the same error, so a caller cannot tell a wrong key from a damaged message.
std::expected<Bytes, IdentityError> open_token(EVP_PKEY* own, const Hash16& identity_hash,
                                               const X25519Key& ephemeral_public, ByteView token) {
  SecretArray<crypto::TOKEN_KEY_SIZE> token_key;
  if (!derive_token_key(own, ephemeral_public, identity_hash, token_key)) {
    return std::unexpected(IdentityError::DecryptionFailed);
  }
  auto plain = crypto::token_decrypt(token_key.bytes, token);
  if (!plain) return std::unexpected(IdentityError::DecryptionFailed);
  return std::move(*plain);
}

// Lends out this thread's one digest context. The pointer is good until the next call on the same
// thread, which resets it, so two operations must not be interleaved.
EVP_MD_CTX* identity_md_ctx() {
  struct Holder {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Holder() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Holder holder;
  if (holder.ctx == nullptr) openssl_broken("EVP_MD_CTX_new");
  // Drops the key and state of the previous operation, so each signing or verifying starts from an
  // empty context.
  EVP_MD_CTX_reset(holder.ctx);
  return holder.ctx;
}

// OpenSSL's one-shot Ed25519 calls are given a real pointer even for an empty message.
const std::uint8_t* message_pointer(ByteView message) {
  // Static, so the pointer handed out stays valid; with a length of 0 the byte itself is not part
  // of the message.
  static const std::uint8_t empty = 0;
  return message.empty() ? &empty : message.data();
}

// The field and curve constants of edwards25519 for the decoding check.
struct EdwardsConstants {
  BIGNUM* p = nullptr;  // 2^255 - 19
  BIGNUM* d = nullptr;  // -121665 / 121666 mod p

  EdwardsConstants() {
    // BN_hex2bn allocates the number when the pointer is null, which is why both fields must start
    // as null. They are kept for the life of the process.
    if (BN_hex2bn(&p, "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed") == 0 ||
        BN_hex2bn(&d, "52036cee2b6ffe738cc740797779e89800700a4d4141d8ab75eb4dca135978a3") == 0) {
      openssl_broken("edwards25519 constants");
    }
  }
};

const EdwardsConstants& edwards_constants() {
  // Built on first use, which C++ guarantees happens once even when threads race; afterwards the
  // constants are only read.
  static const EdwardsConstants constants;
  return constants;
}

// RFC 8032 section 5.1.3: the key decodes when y < p and x^2 = u / v, with
// u = y^2 - 1 and v = d y^2 + 1, has a root mod p, and x = 0 does not come
// with the sign bit set. OpenSSL accepts any 32 bytes as a public key and only
// fails each verification later. u / v is a square exactly when u v is (v is
// never 0 because d is not a square), and the Jacobi symbol tells that several
// times faster than an exponentiation.
bool ed25519_point_decodes(const Ed25519Key& key) {
  const EdwardsConstants& c = edwards_constants();
  // Keys are stored little-endian but BN_bin2bn reads big-endian. After the reversal the key's
  // last byte comes first, and its top bit is the sign of x, which must be cleared before the rest
  // is read as y.
  std::array<std::uint8_t, 32> big_endian{};
  std::reverse_copy(key.begin(), key.end(), big_endian.begin());
  const bool x_sign = (big_endian[0] & 0x80) != 0;
  big_endian[0] &= 0x7F;

  BN_CTX* ctx = BN_CTX_new();
  if (ctx == nullptr) openssl_broken("BN_CTX_new");
  BN_CTX_start(ctx);
  BIGNUM* y = BN_CTX_get(ctx);
  BIGNUM* y2 = BN_CTX_get(ctx);
  BIGNUM* u = BN_CTX_get(ctx);
  BIGNUM* v = BN_CTX_get(ctx);
  // Once BN_CTX_get fails, later calls on the same context fail too, so testing the last number
  // covers all four.
  if (v == nullptr || BN_bin2bn(big_endian.data(), 32, y) == nullptr) openssl_broken("BIGNUM");

  bool decodes = false;
  // A y of p or more leaves `decodes` false. Without this test y = p + 1 would be taken for y = 1,
  // giving one point two encodings.
  if (BN_cmp(y, c.p) < 0) {
    // Subtracting 1 can go below zero, so BN_nnmod brings u back into 0 to p - 1. For y = 0, y2 is
    // 0, u becomes -1 and then p - 1, and v is 1.
    const bool ok = BN_mod_sqr(y2, y, c.p, ctx) == 1 && BN_copy(u, y2) != nullptr && BN_sub_word(u, 1) == 1 &&
                    BN_nnmod(u, u, c.p, ctx) == 1 && BN_mod_mul(v, c.d, y2, c.p, ctx) == 1 && BN_add_word(v, 1) == 1 &&
                    BN_nnmod(v, v, c.p, ctx) == 1;
    if (!ok) openssl_broken("edwards25519 decoding");
    // u is 0 just for y = 1 and y = p - 1, where x is 0 and has no negative. The symbol below
    // would be 0 there, so this case has to be settled first.
    if (BN_is_zero(u)) {
      decodes = !x_sign;
    } else {
      if (BN_mod_mul(u, u, v, c.p, ctx) != 1) openssl_broken("BN_mod_mul");
      // Gives 1 for a nonzero square, -1 for a non-square and -2 for an error, so the error must
      // be told apart before the result is compared.
      const int symbol = BN_kronecker(u, c.p, ctx);
      if (symbol == -2) openssl_broken("BN_kronecker");
      decodes = symbol == 1;
    }
  }
  BN_CTX_end(ctx);
  BN_CTX_free(ctx);
  return decodes;
}

// Expects 64 bytes and does not check, so callers test the length first: bytes 0 to 31 are the
// X25519 private key, 32 to 63 the Ed25519 seed. Null means OpenSSL would not take them.
std::shared_ptr<IdentityKeys> keys_from_private(ByteView private_key) {
  auto keys = std::make_shared<IdentityKeys>();
  keys->has_private = true;
  std::copy_n(private_key.begin(), 32, keys->x25519_private.begin());
  std::copy_n(private_key.begin() + 32, 32, keys->ed25519_seed.begin());
  keys->x25519 = raw_private_pkey(EVP_PKEY_X25519, keys->x25519_private.data());
  keys->ed25519 = raw_private_pkey(EVP_PKEY_ED25519, keys->ed25519_seed.data());
  // The public halves are computed from the private ones and not taken from the caller, so the two
  // cannot disagree.
  if (!keys->x25519 || !keys->ed25519 || !raw_public_of(keys->x25519.get(), keys->x25519_public) ||
      !raw_public_of(keys->ed25519.get(), keys->ed25519_public)) {
    ERR_clear_error();
    return nullptr;
  }
  // Must come last, since it covers both public keys just written.
  keys->hash = hash_public_key_pair(keys->x25519_public, keys->ed25519_public);
  return keys;
}

}  // namespace identity_impl

// Wording meant for people. The switch has no default, so a compiler can warn about an enumerator
// added later; the last return catches values outside the enumeration.
std::string_view display_text(IdentityError e) {
  switch (e) {
    case IdentityError::InvalidKeyLength: return "Invalid key length";
    case IdentityError::InvalidKeyMaterial: return "Invalid key material";
    case IdentityError::InvalidSignature: return "Invalid signature";
    case IdentityError::DecryptionFailed: return "Decryption failed";
    case IdentityError::NoPrivateKey: return "No private key available";
    case IdentityError::EncryptionFailed: return "Encryption failed";
  }
  return "Unknown identity error";
}

// Gives the enumerator's own name, where display_text gives a phrase.
std::string_view debug_text(IdentityError e) {
  switch (e) {
    case IdentityError::InvalidKeyLength: return "InvalidKeyLength";
    case IdentityError::InvalidKeyMaterial: return "InvalidKeyMaterial";
    case IdentityError::InvalidSignature: return "InvalidSignature";
    case IdentityError::DecryptionFailed: return "DecryptionFailed";
    case IdentityError::NoPrivateKey: return "NoPrivateKey";
    case IdentityError::EncryptionFailed: return "EncryptionFailed";
  }
  return "Unknown";
}

const Hash16& Identity::hash() const { return keys_->hash; }
const X25519Key& Identity::x25519_public_key() const { return keys_->x25519_public; }
const Ed25519Key& Identity::ed25519_public_key() const { return keys_->ed25519_public; }
bool Identity::has_private_key() const { return keys_->has_private; }

// Layout: private key in bytes 0 to 31, public key in 32 to 63, time in 64 to 71 with the highest
// byte first. A time of 0x0102 ends up as 1 in byte 70 and 2 in byte 71. ratchet_entry_from_bytes
// reads the same layout, so the two must change together.
std::array<std::uint8_t, RATCHET_ENTRY_SIZE> RatchetEntry::to_bytes() const {
  std::array<std::uint8_t, RATCHET_ENTRY_SIZE> out{};
  std::copy(private_key.begin(), private_key.end(), out.begin());
  std::copy(public_key.begin(), public_key.end(), out.begin() + 32);
  for (std::size_t i = 0; i < 8; ++i) out[64 + i] = static_cast<std::uint8_t>(time >> (56 - 8 * i));
  return out;
}

std::optional<RatchetEntry> ratchet_entry_from_bytes(ByteView bytes) {
  if (bytes.size() != RATCHET_ENTRY_SIZE) return std::nullopt;
  RatchetEntry entry;
  entry.private_key = to_array<32>(bytes);
  entry.public_key = to_array<32>(bytes.subspan(32));
  for (std::size_t i = 0; i < 8; ++i) entry.time = (entry.time << 8) | bytes[64 + i];
  // Recomputing the public key catches a damaged or mixed-up entry. If the pair did not match,
  // ratchet_id would name a key other than the one that decrypts.
  if (x25519_public_from_private(entry.private_key) != entry.public_key) return std::nullopt;
  return entry;
}

// Hashes the 64 bytes that get_public_key returns, X25519 key first, and keeps the first 16 bytes.
// Swapping the two keys would change every identity's hash.
Hash16 hash_public_key_pair(const X25519Key& x25519_public, const Ed25519Key& ed25519_public) {
  return to_array<16>(full_hash({ByteView(x25519_public), ByteView(ed25519_public)}));
}

// X25519 takes any 32 bytes as a private key, so a failure here is OpenSSL's and aborts instead of
// being returned.
X25519Key x25519_public_from_private(const X25519Key& private_key) {
  detail::IdentityPkeyPtr key = identity_impl::raw_private_pkey(EVP_PKEY_X25519, private_key.data());
  X25519Key out{};
  if (!key || !identity_impl::raw_public_of(key.get(), out)) identity_impl::openssl_broken("X25519 public key");
  return out;
}

// The leading bytes of the SHA-256 of the public key, so anyone who knows that key can compute the
// same id.
RatchetId ratchet_id(const X25519Key& ratchet_public_key) {
  return to_array<RATCHET_ID_SIZE>(full_hash(ByteView(ratchet_public_key)));
}

Identity generate_identity(RandomSource& random) {
  identity_impl::SecretArray<IDENTITY_KEY_SIZE> private_key;
  // X25519 private key first, then the Ed25519 seed.
  random.fill(std::span(private_key.bytes).first<32>());
  // The two halves are drawn separately and in this order; a source that repeats its output gives
  // the same identity only while both stay so.
  random.fill(std::span(private_key.bytes).last<32>());
  auto keys = identity_impl::keys_from_private(private_key.bytes);
  if (!keys) identity_impl::openssl_broken("identity key generation");
  return detail::IdentityAccess::make(std::move(keys));
}

std::expected<Identity, IdentityError> identity_from_private_key(ByteView private_key) {
  // The length has to be settled before keys_from_private, which copies 64 bytes without looking.
  if (private_key.size() != IDENTITY_KEY_SIZE) return std::unexpected(IdentityError::InvalidKeyLength);
  auto keys = identity_impl::keys_from_private(private_key);
  if (!keys) return std::unexpected(IdentityError::InvalidKeyMaterial);
  return detail::IdentityAccess::make(std::move(keys));
}

// Builds an identity that can verify and be encrypted to, but not sign or decrypt. The X25519 half
// is stored as given; a key of small order shows up only when an agreement with it fails.
std::expected<Identity, IdentityError> identity_from_public_key(ByteView public_key) {
  if (public_key.size() != IDENTITY_KEY_SIZE) return std::unexpected(IdentityError::InvalidKeyLength);
  auto keys = std::make_shared<detail::IdentityKeys>();
  keys->x25519_public = to_array<32>(public_key);
  keys->ed25519_public = to_array<32>(public_key.subspan(32));
  if (!identity_impl::ed25519_point_decodes(keys->ed25519_public)) {
    return std::unexpected(IdentityError::InvalidKeyMaterial);
  }
  keys->ed25519 = identity_impl::raw_public_pkey(EVP_PKEY_ED25519, keys->ed25519_public.data());
  if (!keys->ed25519) {
    ERR_clear_error();
    return std::unexpected(IdentityError::InvalidKeyMaterial);
  }
  keys->hash = hash_public_key_pair(keys->x25519_public, keys->ed25519_public);
  return detail::IdentityAccess::make(std::move(keys));
}

// Same order as identity_from_public_key reads, so the result can be turned back into an equal
// public identity.
IdentityKey get_public_key(const Identity& identity) {
  IdentityKey out{};
  std::copy(identity.x25519_public_key().begin(), identity.x25519_public_key().end(), out.begin());
  std::copy(identity.ed25519_public_key().begin(), identity.ed25519_public_key().end(), out.begin() + 32);
  return out;
}

// Returns the X25519 private key followed by the Ed25519 seed, the form identity_from_private_key
// takes. A public identity gives NoPrivateKey and not 64 zero bytes.
std::expected<IdentityKey, IdentityError> get_private_key(const Identity& identity) {
  const detail::IdentityKeys& keys = detail::IdentityAccess::keys(identity);
  if (!keys.has_private) return std::unexpected(IdentityError::NoPrivateKey);
  IdentityKey out{};
  std::copy(keys.x25519_private.begin(), keys.x25519_private.end(), out.begin());
  std::copy(keys.ed25519_seed.begin(), keys.ed25519_seed.end(), out.begin() + 32);
  return out;
}

namespace identity_impl {

Signature ed25519_sign(EVP_PKEY* private_key, ByteView message) {
  EVP_MD_CTX* ctx = identity_md_ctx();
  Signature signature{};
  std::size_t len = signature.size();
  // No digest is named because Ed25519 does its own hashing. It also needs the whole message at
  // once, hence the one-shot EVP_DigestSign and no update calls.
  if (EVP_DigestSignInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, private_key, nullptr) != 1 ||
      EVP_DigestSign(ctx, signature.data(), &len, message_pointer(message), message.size()) != 1 ||
      len != signature.size()) {
    openssl_broken("Ed25519 signing");
  }
  return signature;
}

}  // namespace identity_impl

std::expected<Signature, IdentityError> identity_sign(const Identity& identity, ByteView message) {
  const detail::IdentityKeys& keys = detail::IdentityAccess::keys(identity);
  // For a public identity `ed25519` holds only the public key, which cannot sign, so the flag is
  // tested before the object is used.
  if (!keys.has_private) return std::unexpected(IdentityError::NoPrivateKey);
  return identity_impl::ed25519_sign(keys.ed25519.get(), message);
}

const Ed25519Key& SigningKey::public_key() const { return keys_->ed25519_public; }

SigningKey signing_key_from_seed(const Ed25519Key& seed) {
  // Only the Ed25519 half of the record is filled; it is never seen as an identity.
  auto keys = std::make_shared<detail::IdentityKeys>();
  keys->has_private = true;
  // The seed is kept in the record, whose destructor wipes it, and the key object is then built
  // from that copy.
  keys->ed25519_seed = seed;
  keys->ed25519 = identity_impl::raw_private_pkey(EVP_PKEY_ED25519, keys->ed25519_seed.data());
  if (!keys->ed25519 || !identity_impl::raw_public_of(keys->ed25519.get(), keys->ed25519_public)) {
    identity_impl::openssl_broken("Ed25519 key from seed");
  }
  return detail::IdentityAccess::make_signing(std::move(keys));
}

// Shares the identity's record and copies no key, so the signing key stays usable after the
// identity is gone.
std::optional<SigningKey> signing_key_of(const Identity& identity) {
  if (!identity.has_private_key()) return std::nullopt;
  return detail::IdentityAccess::make_signing(detail::IdentityAccess::shared_keys(identity));
}

// Needs no test for a private key: signing_key_from_seed and signing_key_of both supply only
// records that have one.
Signature sign_with(const SigningKey& key, ByteView message) {
  return identity_impl::ed25519_sign(detail::IdentityAccess::keys(key).ed25519.get(), message);
}

// The proof is the 32-byte packet hash followed by the 64-byte signature over that hash, the order
// verify_packet_proof expects.
std::expected<PacketProof, IdentityError> sign_packet_proof(const Identity& identity, const Hash32& packet_hash) {
  auto signature = identity_sign(identity, packet_hash);
  if (!signature) return std::unexpected(signature.error());
  PacketProof proof{};
  std::copy(packet_hash.begin(), packet_hash.end(), proof.begin());
  std::copy(signature->begin(), signature->end(), proof.begin() + 32);
  return proof;
}

// Works for full and public identities alike, since a private Ed25519 object carries its public
// key too. A wrong length, a bad signature and an OpenSSL error all give false.
bool verify_signature(const Identity& identity, ByteView message, ByteView signature) {
  if (signature.size() != ED25519_SIGNATURE_SIZE) return false;
  const detail::IdentityKeys& keys = detail::IdentityAccess::keys(identity);
  EVP_MD_CTX* ctx = identity_impl::identity_md_ctx();
  const bool valid =
      EVP_DigestVerifyInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, keys.ed25519.get(), nullptr) == 1 &&
      EVP_DigestVerify(ctx, signature.data(), signature.size(), identity_impl::message_pointer(message),
                       message.size()) == 1;
  if (!valid) ERR_clear_error();
  return valid;
}

bool verify_packet_proof(const Identity& identity, ByteView proof, const Hash32& expected_hash) {
  if (proof.size() != PACKET_PROOF_SIZE) return false;
  const ByteView proven = proof.first(expected_hash.size());
  // Comparing the hash first turns away a proof for another packet without paying for a signature
  // check.
  if (!std::equal(proven.begin(), proven.end(), expected_hash.begin())) return false;
  return verify_signature(identity, proven, proof.subspan(expected_hash.size()));
}

namespace identity_impl {

// The two encodings that OpenSSL decodes but the standard refuses: y >= p, and
// x = 0 (y = 1 or y = p - 1) with the sign bit set. Everything else that fails
// to decode also fails OpenSSL's verification, so a successful verification
// after this check means the key is valid.
bool ed25519_encoding_canonical(const Ed25519Key& key) {
  const bool sign = (key[31] & 0x80) != 0;
  // Little-endian, p is the byte ED, thirty bytes FF, then 7F. So only keys with all those high
  // bytes set can reach p, and the first byte decides.
  const bool high_ones = std::all_of(key.begin() + 1, key.begin() + 31, [](std::uint8_t b) { return b == 0xFF; }) &&
                         (key[31] & 0x7F) == 0x7F;
  if (high_ones && key[0] >= 0xED) return false;  // y >= p
  if (!sign) return true;
  // Masking the sign bit out of the last byte lets y = 1 be recognised although the bit is set:
  // 01, thirty zeros, 80 is refused, while the same key ending in 00 has already passed above.
  const bool low_zeros = std::all_of(key.begin() + 1, key.begin() + 31, [](std::uint8_t b) { return b == 0; }) &&
                         (key[31] & 0x7F) == 0;
  const bool y_is_one = low_zeros && key[0] == 0x01;
  const bool y_is_p_minus_one = high_ones && key[0] == 0xEC;
  return !(y_is_one || y_is_p_minus_one);
}

// EVP_DigestVerifyInit makes a key context for every key and looks the
// signature and the key manager up by name again, and the key object itself
// is typed by a walk over every algorithm name: about 5 % of a verify, paid
// on every announce, since each brings a key never seen before. The provider
// EVP picks for Ed25519 offers the import and the verify as plain functions;
// they are looked up once, and each check makes its own key and context from
// them, so the arithmetic and its answer are those of the EVP path.
class ProviderEd25519 {
 public:
  // Whatever goes wrong here leaves some function pointer null, so usable() answers false and
  // verify_ed25519 takes the EVP path; nothing is thrown or aborted.
  ProviderEd25519() {
    signature_ = EVP_SIGNATURE_fetch(nullptr, "ED25519", nullptr);
    keymgmt_ = EVP_KEYMGMT_fetch(nullptr, "ED25519", nullptr);
    // EVP brings a key to the signature's provider first; when the key
    // manager lives elsewhere, EVP's own path is kept.
    if (signature_ == nullptr || keymgmt_ == nullptr ||
        EVP_KEYMGMT_get0_provider(keymgmt_) != EVP_SIGNATURE_get0_provider(signature_)) {
      ERR_clear_error();
      return;
    }
    const OSSL_PROVIDER* provider = EVP_SIGNATURE_get0_provider(signature_);
    // A dispatch table ends at an entry with id 0, and the null test covers a provider for which
    // no table was found.
    for (const OSSL_DISPATCH* f = crypto::provider_implementation(provider, OSSL_OP_KEYMGMT, "ED25519");
         f != nullptr && f->function_id != 0; ++f) {
      if (f->function_id == OSSL_FUNC_KEYMGMT_NEW) key_new_ = OSSL_FUNC_keymgmt_new(f);
      if (f->function_id == OSSL_FUNC_KEYMGMT_FREE) key_free_ = OSSL_FUNC_keymgmt_free(f);
      if (f->function_id == OSSL_FUNC_KEYMGMT_IMPORT) key_import_ = OSSL_FUNC_keymgmt_import(f);
    }
    for (const OSSL_DISPATCH* f = crypto::provider_implementation(provider, OSSL_OP_SIGNATURE, "ED25519");
         f != nullptr && f->function_id != 0; ++f) {
      if (f->function_id == OSSL_FUNC_SIGNATURE_NEWCTX) context_new_ = OSSL_FUNC_signature_newctx(f);
      if (f->function_id == OSSL_FUNC_SIGNATURE_FREECTX) context_free_ = OSSL_FUNC_signature_freectx(f);
      if (f->function_id == OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_INIT)
        verify_init_ = OSSL_FUNC_signature_digest_verify_init(f);
      if (f->function_id == OSSL_FUNC_SIGNATURE_DIGEST_VERIFY) verify_ = OSSL_FUNC_signature_digest_verify(f);
    }
    provider_context_ = OSSL_PROVIDER_get0_provider_ctx(provider);
  }
  // The fetched methods hold the provider loaded for as long as the
  // functions taken from it may be called: they are never freed.
  ProviderEd25519(const ProviderEd25519&) = delete;
  ProviderEd25519& operator=(const ProviderEd25519&) = delete;

  // All seven functions are required: one missing would leave verify with a null call or something
  // it cannot free.
  bool usable() const {
    return key_new_ != nullptr && key_free_ != nullptr && key_import_ != nullptr && context_new_ != nullptr &&
           context_free_ != nullptr && verify_init_ != nullptr && verify_ != nullptr;
  }

  // Makes and frees its own key and context on each call and changes no member, so threads can
  // share the one object. Failing to allocate counts as not valid.
  bool verify(const Ed25519Key& public_key, ByteView message, ByteView signature) const {
    void* key = key_new_(provider_context_);
    if (key == nullptr) return false;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(public_key.data()),
                                          public_key.size()),
        OSSL_PARAM_construct_end()};
    void* context = nullptr;
    // Each step needs the one before, and && stops at the first failure. `context` is assigned
    // inside the chain and stays null if the import fails, which the clean-up below tests.
    const bool valid =
        key_import_(key, OSSL_KEYMGMT_SELECT_PUBLIC_KEY, params) == 1 &&
        (context = context_new_(provider_context_, nullptr)) != nullptr &&
        verify_init_(context, nullptr, key, nullptr) == 1 &&
        verify_(context, signature.data(), signature.size(), message_pointer(message), message.size()) == 1;
    // The context was set up on the key, so it is released before the key.
    if (context != nullptr) context_free_(context);
    key_free_(key);
    return valid;
  }

 private:
  EVP_SIGNATURE* signature_ = nullptr;
  EVP_KEYMGMT* keymgmt_ = nullptr;
  void* provider_context_ = nullptr;
  OSSL_FUNC_keymgmt_new_fn* key_new_ = nullptr;
  OSSL_FUNC_keymgmt_free_fn* key_free_ = nullptr;
  OSSL_FUNC_keymgmt_import_fn* key_import_ = nullptr;
  OSSL_FUNC_signature_newctx_fn* context_new_ = nullptr;
  OSSL_FUNC_signature_freectx_fn* context_free_ = nullptr;
  OSSL_FUNC_signature_digest_verify_init_fn* verify_init_ = nullptr;
  OSSL_FUNC_signature_digest_verify_fn* verify_ = nullptr;
};

// The look-up runs once, on the first verification in the process, and the result is shared by all
// threads.
const ProviderEd25519& provider_ed25519() {
  static const ProviderEd25519 provider;
  return provider;
}

}  // namespace identity_impl

// Verifies against a raw key without building an Identity. The byte comparison in
// ed25519_encoding_canonical stands in for the costlier decoding check, because a key that fails
// to decode otherwise also fails the verification itself.
bool verify_ed25519(const Ed25519Key& public_key, ByteView message, ByteView signature) {
  if (signature.size() != ED25519_SIGNATURE_SIZE || !identity_impl::ed25519_encoding_canonical(public_key))
    return false;
  if (const identity_impl::ProviderEd25519& provider = identity_impl::provider_ed25519(); provider.usable()) {
    const bool valid = provider.verify(public_key, message, signature);
    if (!valid) ERR_clear_error();
    return valid;
  }
  // The fallback through EVP, for when the provider's functions are not usable; the canonical
  // check above applies to both paths.
  detail::IdentityPkeyPtr key = identity_impl::raw_public_pkey(EVP_PKEY_ED25519, public_key.data());
  if (!key) {
    ERR_clear_error();
    return false;
  }
  EVP_MD_CTX* ctx = identity_impl::identity_md_ctx();
  const bool valid = EVP_DigestVerifyInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) == 1 &&
                     EVP_DigestVerify(ctx, signature.data(), signature.size(), identity_impl::message_pointer(message),
                                      message.size()) == 1;
  if (!valid) ERR_clear_error();
  return valid;
}

// For a key that comes without a signature to test it on, where the full decoding check is needed.
bool ed25519_key_valid(const Ed25519Key& public_key) { return identity_impl::ed25519_point_decodes(public_key); }

// The output is the ephemeral public key followed by the token, which is how identity_decrypt
// splits it. The caller supplies the ephemeral key and the iv, so the result depends on the
// arguments alone.
std::expected<Bytes, IdentityError> encrypt_for_peer(const Identity& recipient, const X25519Key& ephemeral_private,
                                                     ByteView plaintext, const std::array<std::uint8_t, 16>& iv) {
  detail::IdentityPkeyPtr ephemeral = identity_impl::raw_private_pkey(EVP_PKEY_X25519, ephemeral_private.data());
  X25519Key ephemeral_public{};
  if (!ephemeral || !identity_impl::raw_public_of(ephemeral.get(), ephemeral_public)) {
    ERR_clear_error();
    return std::unexpected(IdentityError::EncryptionFailed);
  }
  identity_impl::SecretArray<crypto::TOKEN_KEY_SIZE> token_key;
  if (!identity_impl::derive_token_key(ephemeral.get(), recipient.x25519_public_key(), recipient.hash(), token_key)) {
    return std::unexpected(IdentityError::EncryptionFailed);
  }
  Bytes out(X25519_KEY_SIZE + crypto::token_size(plaintext.size()));
  std::copy(ephemeral_public.begin(), ephemeral_public.end(), out.begin());
  auto written = crypto::token_encrypt(token_key.bytes, iv, plaintext, std::span(out).subspan(X25519_KEY_SIZE));
  if (!written) return std::unexpected(IdentityError::EncryptionFailed);
  // The buffer was sized by token_size beforehand; this sets the length to what token_encrypt
  // reports it wrote.
  out.resize(X25519_KEY_SIZE + *written);
  return out;
}

// The key and the salt are separate arguments so that a ratchet's private key can be used with the
// hash of the identity it belongs to.
std::expected<Bytes, IdentityError> decrypt_from_peer(const Hash16& identity_hash, const X25519Key& private_key,
                                                      const X25519Key& ephemeral_public, ByteView token) {
  detail::IdentityPkeyPtr own = identity_impl::raw_private_pkey(EVP_PKEY_X25519, private_key.data());
  if (!own) {
    ERR_clear_error();
    return std::unexpected(IdentityError::DecryptionFailed);
  }
  return identity_impl::open_token(own.get(), identity_hash, ephemeral_public, token);
}

bool x25519_token_key(const X25519Key& own_private, const X25519Key& peer_public, const Hash16& salt,
                      std::array<std::uint8_t, 64>& out) {
  detail::IdentityPkeyPtr own = identity_impl::raw_private_pkey(EVP_PKEY_X25519, own_private.data());
  if (!own) {
    ERR_clear_error();
    return false;
  }
  identity_impl::SecretArray<crypto::TOKEN_KEY_SIZE> token_key;
  if (!identity_impl::derive_token_key(own.get(), peer_public, salt, token_key)) return false;
  // Written only after the derivation succeeded, so `out` keeps its old content when the function
  // returns false.
  out = token_key.bytes;
  return true;
}

std::expected<Bytes, IdentityError> identity_decrypt(const Identity& identity, ByteView encrypted) {
  const detail::IdentityKeys& keys = detail::IdentityAccess::keys(identity);
  if (!keys.has_private) return std::unexpected(IdentityError::NoPrivateKey);
  // The split below takes the first 32 bytes as the ephemeral key and the rest as the token, so
  // shorter input has to be refused first.
  if (encrypted.size() < MIN_ENCRYPTED_SIZE) return std::unexpected(IdentityError::DecryptionFailed);
  return identity_impl::open_token(keys.x25519.get(), keys.hash, to_array<32>(encrypted),
                                   encrypted.subspan(X25519_KEY_SIZE));
}

// Tries each ratchet in the order given, then the identity's own key if allowed; the first that
// opens the token wins. Ratchet decryption uses only the identity's hash, so it also works for a
// public identity. Every attempt costs a key agreement, so likely ratchets belong at the front.
std::expected<RatchetDecryption, IdentityError> decrypt_with_ratchets(const Identity& identity, ByteView encrypted,
                                                                      std::span<const RatchetEntry> ratchets,
                                                                      bool allow_identity_key) {
  if (encrypted.size() < MIN_ENCRYPTED_SIZE) return std::unexpected(IdentityError::DecryptionFailed);
  const detail::IdentityKeys& keys = detail::IdentityAccess::keys(identity);
  const X25519Key ephemeral_public = to_array<32>(encrypted);
  const ByteView token = encrypted.subspan(X25519_KEY_SIZE);
  for (const RatchetEntry& entry : ratchets) {
    auto plain = decrypt_from_peer(keys.hash, entry.private_key, ephemeral_public, token);
    // The id tells the caller which ratchet opened the message; the identity key's result below
    // carries nullopt instead.
    if (plain) return RatchetDecryption{std::move(*plain), ratchet_id(entry.public_key)};
  }
  if (allow_identity_key && keys.has_private) {
    auto plain = identity_impl::open_token(keys.x25519.get(), keys.hash, ephemeral_public, token);
    if (plain) return RatchetDecryption{std::move(*plain), std::nullopt};
  }
  return std::unexpected(IdentityError::DecryptionFailed);
}

// Deriving the public key here means the entry passes the pair check in ratchet_entry_from_bytes
// once it has been stored and read back.
RatchetEntry make_ratchet_entry(const X25519Key& private_key, std::uint64_t time) {
  return RatchetEntry{private_key, x25519_public_from_private(private_key), time};
}

}  // namespace quonet_core
