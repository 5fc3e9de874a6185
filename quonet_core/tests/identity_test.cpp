/*
 * Checks identity key handling, Ed25519 signatures, X25519 sealing, ratchet decryption and link
 * ids against two kinds of reference: fixed RFC vectors and results computed by Python. Small
 * helpers turn hex text into bytes and batch requests to a Python oracle, whose answers come back
 * in request order and are matched by index. Fixed seeds, ephemeral keys and IVs make sealed
 * messages reproducible, so they can be compared byte for byte. Messages also travel both ways,
 * sealed on one side and opened on the other. Negative cases pin down which error is reported and,
 * for keys without a private half, which check comes first.
 */
#include "quonet_core/identity.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <sstream>

#include "quonet_core/crypto/hkdf.h"
#include "quonet_core/crypto/token.h"
#include "quonet_core/hash.h"
#include "quonet_core/link_id.h"
#include "quonet_core/packet.h"
#include "support/python.h"

namespace quonet_core {
namespace {

// For literals and oracle answers that have to be well-formed hex: the parse result is unwrapped
// on the spot, so a caller gets no error to handle.
Bytes hex(std::string_view text) { return from_hex(text).value(); }

// A wrong length is recorded as a test failure, but EXPECT_EQ does not stop the function, so the
// conversion below still runs on the bytes as they are.
template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view text) {
  Bytes bytes = hex(text);
  EXPECT_EQ(bytes.size(), N);
  return to_array<N>(bytes);
}

Bytes concat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Requests are fields separated by spaces, so an empty byte string would vanish from the line; the
// dash keeps its place.
std::string hex_or_dash(ByteView bytes) { return bytes.empty() ? "-" : to_hex(bytes); }

// Sends requests to the Python oracle, one per line, and returns its answers.
std::vector<std::string> ask_oracle(const std::vector<std::string>& requests) {
  std::string input;
  for (const auto& r : requests) input += r + "\n";
  auto result = quonet_test::run_python("identity_oracle.py", {}, input);
  EXPECT_EQ(result.status, 0) << result.out;
  std::vector<std::string> answers;
  std::istringstream lines(result.out);
  // Relies on one answer per line in request order, since callers find an answer by position
  // alone.
  for (std::string line; std::getline(lines, line);) answers.push_back(line);
  EXPECT_EQ(answers.size(), requests.size());
  // After a count mismatch the vector is still brought to the expected length, with empty strings
  // for missing answers, so callers can index it without running off the end.
  answers.resize(requests.size());
  return answers;
}

// Each call builds its own random source, so the identity a test gets does not depend on how much
// randomness other tests have drawn.
Identity identity_from_seed(std::uint64_t seed) {
  SeededRandom random(seed);
  return generate_identity(random);
}

// RFC 8032 section 7.1.
struct Ed25519Vector {
  const char* name;
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

// All fields are hex text. The message of TEST 1 is empty, which covers signing zero bytes, while
// the last message is 64 bytes long.
const Ed25519Vector ED25519_VECTORS[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
     "24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb430"
     "2aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed2"
     "8dc027beceea1ec40a"},
    {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce8"
     "0e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac1"
     "7ad9bef1177331a704"},
};

// RFC 7748 section 6.1.
constexpr const char* ALICE_PRIVATE = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr const char* ALICE_PUBLIC = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr const char* BOB_PRIVATE = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
constexpr const char* BOB_PUBLIC = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
// Both pairings lead here: Alice's private key with Bob's public key, and Bob's private key with
// Alice's public key.
constexpr const char* ALICE_BOB_SHARED = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

// The expected encryption to `recipient` when the X25519 shared secret is `shared`.
Bytes expected_encryption(const Identity& recipient, const X25519Key& ephemeral_private, ByteView shared, ByteView iv,
                          ByteView plaintext) {
  // The recipient's identity hash is the HKDF salt, so the same shared secret gives another key
  // for another identity. The 64 bytes of output are the token key.
  auto key = crypto::hkdf_sha256(shared, ByteView(recipient.hash()), std::nullopt, 64).value();
  // The ephemeral public key travels in the clear as the first 32 bytes, because the recipient
  // needs it to compute the shared secret; the token follows it.
  return concat(x25519_public_from_private(ephemeral_private), crypto::token_encrypt(key, iv, plaintext).value());
}

// Pins both texts of each listed error: the readable sentence and the debug form, which repeats
// the enumerator's spelling.
TEST(IdentityError, Texts) {
  struct Case {
    IdentityError error;
    std::string_view display;
    std::string_view debug;
  };
  const Case cases[] = {
      {IdentityError::InvalidKeyLength, "Invalid key length", "InvalidKeyLength"},
      {IdentityError::InvalidKeyMaterial, "Invalid key material", "InvalidKeyMaterial"},
      {IdentityError::InvalidSignature, "Invalid signature", "InvalidSignature"},
      {IdentityError::DecryptionFailed, "Decryption failed", "DecryptionFailed"},
      {IdentityError::NoPrivateKey, "No private key available", "NoPrivateKey"},
      {IdentityError::EncryptionFailed, "Encryption failed", "EncryptionFailed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_text(c.error), c.display);
    EXPECT_EQ(debug_text(c.error), c.debug);
  }
}

TEST(IdentitySignature, Rfc8032Vectors) {
  for (const auto& v : ED25519_VECTORS) {
    SCOPED_TRACE(v.name);
    // Any X25519 half goes with the seed; the signature depends on the seed only.
    auto identity = identity_from_private_key(concat(Bytes(32, 0x5A), hex(v.seed))).value();
    EXPECT_EQ(to_hex(identity.ed25519_public_key()), v.public_key);
    Bytes message = hex(v.message);
    EXPECT_EQ(to_hex(identity_sign(identity, message).value()), v.signature);

    // The verifier is built from public bytes alone. Its X25519 half is an arbitrary filler, which
    // shows that verification does not depend on it.
    auto verifier = identity_from_public_key(concat(Bytes(32, 0x01), hex(v.public_key))).value();
    // The raw-key check takes another road through OpenSSL than the key
    // object's: both must give every answer alike.
    const Ed25519Key raw = to_array<32>(ByteView(hex(v.public_key)));
    // Compares the two verifiers inside and returns one result, so each call below checks both
    // their agreement and the expected answer.
    auto verify_both = [&](ByteView m, ByteView s) {
      const bool by_identity = verify_signature(verifier, m, s);
      EXPECT_EQ(verify_ed25519(raw, m, s), by_identity);
      return by_identity;
    };
    Bytes signature = hex(v.signature);
    EXPECT_TRUE(verify_both(message, signature));
    // One appended zero byte must break the signature. For TEST 1 this turns the empty message
    // into a message of one byte.
    Bytes longer = concat(message, Bytes{0x00});
    EXPECT_FALSE(verify_both(longer, signature));
    Bytes bent = signature;
    // Byte 10 lies in R, the first 32 bytes of the signature; the test against Python bends byte
    // 40, which lies in S.
    bent[10] ^= 0x01;
    EXPECT_FALSE(verify_both(message, bent));
    // Signatures are 64 bytes. One byte less and one byte more must both give a plain false, even
    // though the first 63 or 64 bytes are genuine.
    EXPECT_FALSE(verify_both(message, ByteView(signature).first(63)));
    EXPECT_FALSE(verify_both(message, concat(signature, Bytes{0x00})));
  }
}

TEST(IdentitySignature, AgreesWithPythonBothWays) {
  // Length 0 sends the dash placeholder through the oracle protocol; the other lengths run from a
  // single byte to well past one hash block.
  const std::size_t lengths[] = {0, 1, 32, 100, 1000};
  const Bytes seed = hex("1f2e3d4c5b6a79880f1e2d3c4b5a69780112233445566778899aabbccddeeff0");
  auto identity = identity_from_private_key(concat(Bytes(32, 0x77), seed)).value();
  SeededRandom random(7);
  std::vector<Bytes> messages;
  std::vector<std::string> requests;
  for (std::size_t n : lengths) {
    messages.push_back(random.bytes(n));
    const Signature ours = identity_sign(identity, messages.back()).value();
    Signature bent = ours;
    bent[40] ^= 0x80;
    const std::string pub = to_hex(identity.ed25519_public_key());
    // Three requests are queued per message in a fixed order: our signature, the same signature
    // with one bit changed, and a signature made by Python. Message i therefore has its answers at
    // 3i, 3i + 1 and 3i + 2.
    requests.push_back("verify " + pub + " " + hex_or_dash(messages.back()) + " " + to_hex(ours));
    requests.push_back("verify " + pub + " " + hex_or_dash(messages.back()) + " " + to_hex(bent));
    requests.push_back("sign " + to_hex(seed) + " " + hex_or_dash(messages.back()));
  }
  auto answers = ask_oracle(requests);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(messages[i].size());
    EXPECT_EQ(answers[3 * i], "ok");
    EXPECT_EQ(answers[3 * i + 1], "bad");
    const Bytes python_signature = hex(answers[3 * i + 2]);
    // The third answer is a signature rather than a verdict, so it is verified here by both
    // routes, which covers the direction from Python to this library.
    EXPECT_TRUE(verify_signature(identity, messages[i], python_signature));
    EXPECT_TRUE(verify_ed25519(identity.ed25519_public_key(), messages[i], python_signature));
    Bytes bent = python_signature;
    bent[40] ^= 0x80;
    EXPECT_FALSE(verify_ed25519(identity.ed25519_public_key(), messages[i], bent));
  }
}

TEST(IdentitySignature, PacketProofIsHashThenSignature) {
  auto identity = identity_from_seed(3);
  Hash32 packet_hash = full_hash(as_bytes("a packet"));
  auto proof = sign_packet_proof(identity, packet_hash).value();
  // The proof starts with the packet hash itself, 32 bytes in the clear, and the signature over
  // that hash begins at offset 32.
  EXPECT_TRUE(std::equal(packet_hash.begin(), packet_hash.end(), proof.begin()));
  auto public_only = identity_from_public_key(get_public_key(identity)).value();
  EXPECT_TRUE(verify_signature(public_only, packet_hash, ByteView(proof).subspan(32)));
  // An identity without private halves can check a proof but not make one. Both signing functions
  // must report this as NoPrivateKey.
  EXPECT_EQ(sign_packet_proof(public_only, packet_hash).error(), IdentityError::NoPrivateKey);
  EXPECT_EQ(identity_sign(public_only, packet_hash).error(), IdentityError::NoPrivateKey);
}

TEST(IdentityX25519, Rfc7748Vectors) {
  EXPECT_EQ(to_hex(x25519_public_from_private(hex_array<32>(ALICE_PRIVATE))), ALICE_PUBLIC);
  EXPECT_EQ(to_hex(x25519_public_from_private(hex_array<32>(BOB_PRIVATE))), BOB_PUBLIC);

  // Section 5.2 scalar multiplications (the second u-coordinate has its top bit
  // set, which X25519 ignores) and the section 6.1 shared secret, seen through
  // the token key they produce.
  struct Case {
    const char* scalar;
    const char* u;
    const char* result;
  };
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      {ALICE_PRIVATE, BOB_PUBLIC, ALICE_BOB_SHARED},
      {BOB_PRIVATE, ALICE_PUBLIC, ALICE_BOB_SHARED},
  };
  // Importing a public key checks its Ed25519 half, so a valid one is needed even though these
  // cases are about X25519. It also enters the identity hash and through it the HKDF salt.
  const Bytes ed_public = hex(ED25519_VECTORS[0].public_key);
  const auto iv = hex_array<16>("000102030405060708090a0b0c0d0e0f");
  const ByteView text = as_bytes("sixteen byte msg");
  const Bytes plaintext(text.begin(), text.end());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.u);
    // The u-coordinate poses as the recipient's X25519 key and the scalar as the ephemeral private
    // key, so sealing has to compute scalar times u. A wrong product would change the derived key
    // and with it the token.
    auto recipient = identity_from_public_key(concat(hex(c.u), ed_public)).value();
    const auto scalar = hex_array<32>(c.scalar);
    auto sealed = encrypt_for_peer(recipient, scalar, plaintext, iv).value();
    EXPECT_EQ(sealed, expected_encryption(recipient, scalar, hex(c.result), iv, plaintext));
  }

  // The receiving side: Bob opens with his private key what Alice's key sealed.
  auto bob = identity_from_public_key(concat(hex(BOB_PUBLIC), ed_public)).value();
  // Sealed by the test's own helper from the published shared secret, not by encrypt_for_peer, so
  // a mistake common to sealing and opening could not hide here.
  auto sealed = expected_encryption(bob, hex_array<32>(ALICE_PRIVATE), hex(ALICE_BOB_SHARED), iv, plaintext);
  // The ephemeral public key is passed as a separate argument, so the first 32 bytes are cut off
  // and the token alone is handed over.
  auto opened = decrypt_from_peer(bob.hash(), hex_array<32>(BOB_PRIVATE), hex_array<32>(ALICE_PUBLIC),
                                  ByteView(sealed).subspan(32));
  EXPECT_EQ(opened.value(), plaintext);
  // Keys and token stay the same and the salt is no longer Bob's hash. The derived key then
  // differs, and the token must be refused instead of opening to garbage.
  auto wrong_salt = decrypt_from_peer(Hash16{}, hex_array<32>(BOB_PRIVATE), hex_array<32>(ALICE_PUBLIC),
                                      ByteView(sealed).subspan(32));
  EXPECT_EQ(wrong_salt.error(), IdentityError::DecryptionFailed);
}

TEST(IdentityKeys, PrivateKeyRoundTripsAnyBytes) {
  // A private key is exactly 64 bytes, two halves of 32. The lengths include a single half, both
  // neighbours of 64 and its double.
  for (std::size_t length : {0u, 32u, 63u, 65u, 128u}) {
    EXPECT_EQ(identity_from_private_key(Bytes(length, 0x42)).error(), IdentityError::InvalidKeyLength) << length;
  }
  SeededRandom random(11);
  // X25519 clamps some bits when it uses a scalar. Keys of all zeros and all ones show that the
  // stored bytes are handed back as given, not in clamped form.
  std::vector<Bytes> keys = {Bytes(64, 0x00), Bytes(64, 0xFF)};
  for (int i = 0; i < 4; ++i) keys.push_back(random.bytes(64));
  for (const Bytes& key : keys) {
    SCOPED_TRACE(to_hex(key));
    auto identity = identity_from_private_key(key).value();
    EXPECT_TRUE(identity.has_private_key());
    auto back = get_private_key(identity).value();
    EXPECT_EQ(Bytes(back.begin(), back.end()), key);
    auto pub = get_public_key(identity);
    // The X25519 half comes first in both the private and the public encoding, so the first 32
    // bytes of each must belong together.
    EXPECT_EQ(x25519_public_from_private(to_array<32>(key)), to_array<32>(pub));
    // The identity hash covers the 64-byte public encoding. Hashing the two halves as a pair must
    // give the same value, or lookups by hash would depend on which function was used.
    EXPECT_EQ(identity.hash(), truncated_hash(pub));
    EXPECT_EQ(identity.hash(), hash_public_key_pair(identity.x25519_public_key(), identity.ed25519_public_key()));
  }
}

TEST(IdentityKeys, GenerateDrawsX25519KeyThenSeed) {
  SeededRandom source(5);
  // These 64 bytes are replayed to the generator. Nothing may remain afterwards, and loading the
  // same bytes as a private key must give the same identity, which fixes both the amount and the
  // order of the draws.
  Bytes drawn = source.bytes(64);
  FixedRandom fixed(drawn);
  auto generated = generate_identity(fixed);
  EXPECT_EQ(fixed.remaining(), 0u);
  auto loaded = identity_from_private_key(drawn).value();
  EXPECT_EQ(get_private_key(generated).value(), get_private_key(loaded).value());
  EXPECT_EQ(generated.hash(), loaded.hash());
}

TEST(IdentityKeys, HashMatchesPython) {
  auto identity = identity_from_seed(21);
  auto pub = get_public_key(identity);
  // Recomputes the hash outside the library as the first 16 bytes of SHA-256 over the public key.
  auto result = quonet_test::run_python_code(
      "import hashlib,sys; print(hashlib.sha256(bytes.fromhex(sys.stdin.read())).digest()[:16].hex())", to_hex(pub));
  EXPECT_EQ(quonet_test::trimmed(result.out), to_hex(identity.hash()));
}

TEST(IdentityKeys, PublicKeyImportChecksTheEd25519Point) {
  // Little-endian y with the sign of x in the top bit.
  struct Case {
    const char* what;
    const char* ed25519_half;
    bool accepted;
  };
  // The field prime p is 2^255 - 19, so in little-endian form it starts with ed, continues with ff
  // and ends with 7f. A last byte of 80 or ff has the sign bit set. With x = 0 there is no
  // negative twin, so that sign makes the encoding invalid.
  const Case cases[] = {
      {"RFC 8032 key", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", true},
      {"y = 2, no x on the curve", "0200000000000000000000000000000000000000000000000000000000000000", false},
      {"y = 3", "0300000000000000000000000000000000000000000000000000000000000000", true},
      {"y = p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"y = p + 1, the non-canonical 1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"y = 2^255 - 1", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"y = 1, the neutral point", "0100000000000000000000000000000000000000000000000000000000000000", true},
      {"y = 1, x = 0 with the sign set", "0100000000000000000000000000000000000000000000000000000000000080", false},
      {"y = p - 1, x = 0", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
      {"y = p - 1, x = 0 with the sign set", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The X25519 half is never checked.
    for (std::uint8_t fill : {0x00, 0xFF}) {
      auto identity = identity_from_public_key(concat(Bytes(32, fill), hex(c.ed25519_half)));
      // Must be an ASSERT: the branch below reads the error, which exists only if the import was
      // refused.
      ASSERT_EQ(identity.has_value(), c.accepted);
      if (!c.accepted) {
        EXPECT_EQ(identity.error(), IdentityError::InvalidKeyMaterial);
      }
    }
  }
  // Length is reported apart from content: these inputs give InvalidKeyLength, while a bad point
  // in 64 bytes gives InvalidKeyMaterial.
  for (std::size_t length : {0u, 63u, 65u}) {
    EXPECT_EQ(identity_from_public_key(Bytes(length, 0x01)).error(), IdentityError::InvalidKeyLength) << length;
  }
}

// A key of small order lets a forger verify without any secret: with the
// signature (R = the neutral point, S = 0) the check [S]B = R + [k]A holds
// whenever [k]A is neutral, for every message or for a share of them. The
// canonical-encoding check is what refuses such keys in their non-canonical
// encodings, which OpenSSL decodes all the same: each key here comes with
// messages that an outside verifier accepts under it.
TEST(IdentityKeys, NonCanonicalKeysAreRefusedWhereAForgedSignatureHolds) {
  // The first byte 01 and the 31 zeros after it encode y = 1, the neutral point, as R. The
  // remaining 32 zero bytes are S = 0.
  const Bytes forged = concat(hex("01"), Bytes(63, 0));
  struct Case {
    const char* what;
    const char* key;
  };
  const Case cases[] = {
      {"y = p, the non-canonical 0 (order 4)", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"y = p + 1, the non-canonical 1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"y = 1 with the sign of x set", "0100000000000000000000000000000000000000000000000000000000000080"},
      {"y = p - 1 with the sign of x set", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
  };
  // Prints the indexes of those messages, out of 16, that verify under the key. Several are needed
  // because under a key of order 4 the equation holds only when k is a multiple of 4, about one
  // message in four.
  static constexpr std::string_view code = R"(
import sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from cryptography.exceptions import InvalidSignature
key, signature = (bytes.fromhex(x) for x in sys.stdin.read().split())
pk = Ed25519PublicKey.from_public_bytes(key)
held = []
for i in range(16):
    try:
        pk.verify(signature, b"message %d" % i)
        held.append(str(i))
    except InvalidSignature:
        pass
print(" ".join(held))
)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Ed25519Key key = hex_array<32>(c.key);
    auto r = quonet_test::run_python_code(code, std::string(c.key) + " " + to_hex(forged));
    ASSERT_EQ(r.status, 0) << r.out;
    std::istringstream held(quonet_test::trimmed(r.out));
    int verified = 0;
    // Reads indexes until the output runs out, and counts them in the loop step.
    for (int i; held >> i; ++verified) {
      // Must spell the message exactly as the script does; a different text would be refused for
      // being another message, and the check would prove nothing.
      const std::string message = "message " + std::to_string(i);
      EXPECT_FALSE(verify_ed25519(key, as_bytes(message), forged)) << message;
    }
    // Without at least one accepted message the loop above would not have run, and the test would
    // pass without checking anything.
    EXPECT_GT(verified, 0) << "the outside verifier accepts the forgery for some message";
  }
}

TEST(IdentityKeys, PointDecodingAgreesWithPython) {
  SeededRandom random(99);
  std::vector<Bytes> keys;
  std::vector<std::string> requests;
  // Collects all 200 keys into one batch, so the oracle is started once and not once per key.
  for (int i = 0; i < 200; ++i) {
    keys.push_back(random.bytes(32));
    requests.push_back("decodes " + to_hex(keys.back()));
  }
  auto answers = ask_oracle(requests);
  int accepted = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const bool ours = identity_from_public_key(concat(Bytes(32, 0), keys[i])).has_value();
    EXPECT_EQ(ours, answers[i] == "yes") << to_hex(keys[i]);
    accepted += ours;
  }
  // About half of all y values have an x: both outcomes must have been seen.
  EXPECT_GT(accepted, 50);
  EXPECT_LT(accepted, 150);
}

TEST(IdentityKeys, PublicOnlyIdentityHasNoPrivateHalves) {
  auto full = identity_from_seed(1);
  auto public_only = identity_from_public_key(get_public_key(full)).value();
  EXPECT_FALSE(public_only.has_private_key());
  EXPECT_EQ(public_only.hash(), full.hash());
  EXPECT_EQ(get_private_key(public_only).error(), IdentityError::NoPrivateKey);
  // With the private key present, 95 bytes would give DecryptionFailed. Getting NoPrivateKey at
  // lengths 0 and 95 as well shows that the missing key is noticed before the length is judged.
  for (std::size_t length : {0u, 95u, 96u, 200u}) {
    EXPECT_EQ(identity_decrypt(public_only, Bytes(length, 0x33)).error(), IdentityError::NoPrivateKey) << length;
  }
}

// Supplies a recipient with a fixed private key, and a fixed ephemeral key and IV, so that a
// sealed message depends on the plaintext alone. GoogleTest builds a fresh fixture for each test,
// and the members are const.
class IdentityEncryption : public ::testing::Test {
 protected:
  const Bytes private_key =
      hex("a8abababababababababababababababababababababababababababababab6b"
          "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
  // Has to stay below private_key: members are initialised in declaration order, and this one
  // reads it.
  const Identity recipient = identity_from_private_key(private_key).value();
  const X25519Key ephemeral = hex_array<32>("c0ffee00112233445566778899aabbccddeeff00112233445566778899aabbcc");
  const std::array<std::uint8_t, 16> iv = hex_array<16>("f0e0d0c0b0a090807060504030201000");

  // Gives a repeatable pattern without equal neighbours: 1, 14, 27 and so on, wrapping at 256, so
  // index 20 gives 261 - 256 = 5. Misplaced blocks or bytes would show up.
  static Bytes plaintext_of(std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 13 + 1);
    return out;
  }
};

TEST_F(IdentityEncryption, MatchesPythonByteForByteAndBothWays) {
  const std::size_t lengths[] = {0, 15, 16, 400};
  const std::string pub = to_hex(get_public_key(recipient));
  std::vector<std::string> requests;
  for (std::size_t n : lengths) {
    const std::string pt = hex_or_dash(plaintext_of(n));
    // The first request fixes the ephemeral key and IV, so its answer can be compared byte for
    // byte. The second puts dashes in their place, and its answer is checked by opening it. Length
    // i has its answers at 2i and 2i + 1.
    requests.push_back("encrypt " + pub + " " + to_hex(ephemeral) + " " + to_hex(iv) + " " + pt);
    requests.push_back("encrypt " + pub + " - - " + pt);
  }
  auto answers = ask_oracle(requests);
  for (std::size_t i = 0; i < std::size(lengths); ++i) {
    const std::size_t n = lengths[i];
    SCOPED_TRACE(n);
    const Bytes plaintext = plaintext_of(n);
    auto sealed = encrypt_for_peer(recipient, ephemeral, plaintext, iv).value();
    // The fixed part is 32 bytes of ephemeral key, 16 of IV and 32 of MAC. Padding adds at least
    // one byte and fills up the 16-byte block, so 15 bytes give 96 in total, 16 give 112 and 400
    // give 496.
    EXPECT_EQ(sealed.size(), (n & ~std::size_t{15}) + 96);
    EXPECT_EQ(to_hex(sealed), answers[2 * i]);
    EXPECT_EQ(identity_decrypt(recipient, sealed).value(), plaintext);
    EXPECT_EQ(identity_decrypt(recipient, hex(answers[2 * i + 1])).value(), plaintext);
  }
}

TEST_F(IdentityEncryption, PythonOpensWhatIsSealedHere) {
  auto sealed = encrypt_for_peer(recipient, ephemeral, plaintext_of(40), iv).value();
  auto answers = ask_oracle({"decrypt " + to_hex(private_key) + " " + to_hex(sealed)});
  EXPECT_EQ(answers[0], to_hex(plaintext_of(40)));
}

TEST_F(IdentityEncryption, RejectsDamagedShortAndMisdirectedMessages) {
  // 33 bytes of plaintext are padded to 48, so the message is 128 bytes: ephemeral key at 0 to 31,
  // IV at 32 to 47, ciphertext at 48 to 95 and MAC at 96 to 127. The offsets flipped below are
  // chosen from this layout.
  const Bytes sealed = encrypt_for_peer(recipient, ephemeral, plaintext_of(33), iv).value();
  struct Case {
    const char* what;
    Bytes data;
  };
  // Works on a copy, so each case carries exactly one changed bit.
  auto flipped = [&](std::size_t at) {
    Bytes out = sealed;
    out[at] ^= 0x01;
    return out;
  };
  const Case cases[] = {
      {"95 bytes", Bytes(sealed.begin(), sealed.begin() + 95)},
      {"last byte of the MAC", flipped(sealed.size() - 1)},
      {"ciphertext", flipped(60)},
      {"IV", flipped(32)},
      {"ephemeral key", flipped(0)},
      {"empty", Bytes{}},
  };
  for (const auto& c : cases) {
    // The same error is expected wherever the damage lies; the caller is not told which part was
    // wrong.
    EXPECT_EQ(identity_decrypt(recipient, c.data).error(), IdentityError::DecryptionFailed) << c.what;
  }
  auto other = identity_from_seed(8);
  EXPECT_EQ(identity_decrypt(other, sealed).error(), IdentityError::DecryptionFailed);
}

TEST_F(IdentityEncryption, SmallOrderRecipientKeyIsRefused) {
  // u = 0 is a point of small order: the shared secret would be all zeros.
  auto weak = identity_from_public_key(concat(Bytes(32, 0), hex(ED25519_VECTORS[0].public_key))).value();
  EXPECT_EQ(encrypt_for_peer(weak, ephemeral, plaintext_of(5), iv).error(), IdentityError::EncryptionFailed);
  // Has the shortest complete length, 32 + 64 = 96 bytes, with the small-order point as ephemeral
  // key. On the opening side this is reported like a damaged message.
  Bytes forged = concat(Bytes(32, 0), Bytes(64, 0x10));
  EXPECT_EQ(identity_decrypt(recipient, forged).error(), IdentityError::DecryptionFailed);
}

TEST_F(IdentityEncryption, RatchetsAreTriedInOrderThenTheIdentityKey) {
  const RatchetEntry first = make_ratchet_entry(hex_array<32>(ALICE_PRIVATE), 10);
  const RatchetEntry second = make_ratchet_entry(hex_array<32>(BOB_PRIVATE), 20);
  const RatchetEntry unused = make_ratchet_entry(X25519Key{0x09}, 30);
  const RatchetEntry ratchets[] = {first, second};
  const std::string pub = to_hex(get_public_key(recipient));
  const Bytes plaintext = plaintext_of(21);
  // The optional last field is a ratchet public key to seal to, while the salt still comes from
  // the identity named at the start of the request. Without it the message goes to the identity
  // key.
  auto answers = ask_oracle({
      "encrypt " + pub + " - - " + to_hex(plaintext) + " " + to_hex(second.public_key),
      "encrypt " + pub + " - - " + to_hex(plaintext),
      // To the second ratchet but salted with another identity's hash.
      "encrypt " + to_hex(get_public_key(identity_from_seed(4))) + " - - " + to_hex(plaintext) + " " +
          to_hex(second.public_key),
  });
  const Bytes to_ratchet = hex(answers[0]);
  const Bytes to_identity = hex(answers[1]);
  const Bytes wrong_salt = hex(answers[2]);

  // The identity key is not allowed here, so success has to come from a ratchet. The first entry
  // does not fit, and the search must go on to the second.
  auto opened = decrypt_with_ratchets(recipient, to_ratchet, ratchets, false).value();
  EXPECT_EQ(opened.plaintext, plaintext);
  // Computes the expected ratchet id independently: the first 10 bytes of SHA-256 over the
  // ratchet's public key.
  auto id_py = quonet_test::run_python_code(
      "import hashlib,sys; print(hashlib.sha256(bytes.fromhex(sys.stdin.read())).digest()[:10].hex())",
      to_hex(second.public_key));
  ASSERT_TRUE(opened.ratchet_id.has_value());
  EXPECT_EQ(to_hex(*opened.ratchet_id), quonet_test::trimmed(id_py.out));

  // Ratchet keys need none of the identity's own private halves.
  auto public_only = identity_from_public_key(get_public_key(recipient)).value();
  EXPECT_EQ(decrypt_with_ratchets(public_only, to_ratchet, ratchets, true).value().plaintext, plaintext);

  // The ratchets fail on this message and the identity key opens it; the absent ratchet id is how
  // a caller can tell.
  auto fallback = decrypt_with_ratchets(recipient, to_identity, ratchets, true).value();
  EXPECT_EQ(fallback.plaintext, plaintext);
  EXPECT_FALSE(fallback.ratchet_id.has_value());

  // The identity and the data are borrowed, so whatever a case refers to must outlive the table.
  // The ratchet list is a copy of its own.
  struct Refusal {
    const char* what;
    const Identity& identity;
    ByteView data;
    std::vector<RatchetEntry> ratchets;
    bool allow_identity_key;
  };
  // All of these collapse into DecryptionFailed. That includes the public-only identity, for which
  // identity_decrypt by itself would report NoPrivateKey.
  const Refusal refusals[] = {
      {"fallback refused", recipient, to_identity, {first, second}, false},
      {"fallback without private key", public_only, to_identity, {first, second}, true},
      {"ratchet not held", recipient, to_ratchet, {first, unused}, true},
      {"other identity's salt", recipient, wrong_salt, {first, second}, true},
      {"95 bytes", recipient, ByteView(to_ratchet).first(95), {second}, true},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(decrypt_with_ratchets(r.identity, r.data, r.ratchets, r.allow_identity_key).error(),
              IdentityError::DecryptionFailed)
        << r.what;
  }
}

TEST(IdentityRatchetEntry, HoldsKeyPairAndBigEndianTime) {
  const RatchetEntry entry = make_ratchet_entry(hex_array<32>(ALICE_PRIVATE), 0x0102030405060708);
  EXPECT_EQ(to_hex(entry.public_key), ALICE_PUBLIC);
  const auto bytes = entry.to_bytes();
  // The encoding is 72 bytes: 32 of private key, 32 of public key and 8 of time with the most
  // significant byte first.
  EXPECT_EQ(to_hex(bytes), std::string(ALICE_PRIVATE) + ALICE_PUBLIC + "0102030405060708");
  EXPECT_EQ(ratchet_entry_from_bytes(bytes), entry);
  // One byte short of the full 72, so the time is incomplete and parsing must yield nothing.
  EXPECT_FALSE(ratchet_entry_from_bytes(ByteView(bytes).first(71)));
  auto mismatched = bytes;
  // Byte 40 belongs to the stored public key, which starts at 32. Parsing must notice that it no
  // longer matches the private key.
  mismatched[40] ^= 0x01;
  EXPECT_FALSE(ratchet_entry_from_bytes(mismatched));
}

TEST(LinkId, CoversTheFirst82HashedBytes) {
  Packet request;
  request.packet_type = PacketType::LinkRequest;
  request.destination_type = DestinationType::Single;
  request.destination_hash.fill(0x5D);
  // The 82 hashed bytes are 1 of masked flags, 16 of destination hash, 1 of context and 64 of
  // payload. Payload bytes 0 to 63 therefore count, and the last three of these 67 do not.
  Bytes payload(67);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i + 1);
  request.payload.assign(payload);
  const Bytes direct = pack_packet(request).value();

  // Relayed: a different hop count, the second header form and a rewritten MTU.
  Packet relayed = request;
  relayed.header_type = HeaderType::Header2;
  relayed.transport_type = TransportType::Routed;
  relayed.transport_id = Hash16{0xAB};
  relayed.hops = 4;
  // Indexes 64 and 66 lie just past the hashed part, so the link id has to stay the same.
  payload[64] = 0x21;
  payload[66] = 0x00;
  relayed.payload.assign(payload);
  const Bytes relayed_bytes = pack_packet(relayed).value();

  Packet other_key = request;
  // Index 63 is the last payload byte that is hashed, so this change must give another link id.
  // The bytes altered for the relayed packet are still altered here, which has no effect on the
  // id.
  payload[63] ^= 0xFF;
  other_key.payload.assign(payload);
  const Bytes other_bytes = pack_packet(other_key).value();

  // Rebuilds the hashed part without the library. It keeps the low four flag bits and skips flags
  // and hop count, plus the 16-byte transport id when bit 0x40 marks the second header form. This
  // is why the relayed packet and the direct one agree.
  auto python = quonet_test::run_python_code(
      "import hashlib,sys\n"
      "for line in sys.stdin:\n"
      "    b = bytes.fromhex(line.strip())\n"
      "    start = 18 if b[0] & 0x40 else 2\n"
      "    part = bytes([b[0] & 0x0F]) + b[start:]\n"
      "    print(hashlib.sha256(part[:82]).digest()[:16].hex())\n",
      to_hex(direct) + "\n" + to_hex(relayed_bytes) + "\n" + to_hex(other_bytes) + "\n");
  std::istringstream lines(python.out);
  std::string direct_py, relayed_py, other_py;
  lines >> direct_py >> relayed_py >> other_py;

  EXPECT_EQ(to_hex(link_id_from_request(direct)), direct_py);
  EXPECT_EQ(to_hex(link_id_from_request(relayed_bytes)), relayed_py);
  EXPECT_EQ(link_id_from_request(relayed_bytes), link_id_from_request(direct));
  EXPECT_EQ(to_hex(link_id_from_request(other_bytes)), other_py);
  EXPECT_NE(link_id_from_request(other_bytes), link_id_from_request(direct));
}

}  // namespace
}  // namespace quonet_core

namespace quonet_core {
namespace {

TEST(IdentityRawVerify, AgreesWithIdentityVerifyAndRefusesBadKeys) {
  SeededRandom random(99);
  Identity identity = generate_identity(random);
  const Bytes message = random.bytes(77);
  Signature signature = identity_sign(identity, message).value();
  EXPECT_TRUE(verify_ed25519(identity.ed25519_public_key(), message, signature));
  EXPECT_TRUE(ed25519_key_valid(identity.ed25519_public_key()));
  signature[5] ^= 1;
  EXPECT_FALSE(verify_ed25519(identity.ed25519_public_key(), message, signature));
  // A truncated signature must be refused through its length, without a read past its end.
  EXPECT_FALSE(verify_ed25519(identity.ed25519_public_key(), message, ByteView(signature).first(63)));

  // Encodings OpenSSL would decode but the standard refuses, and a non-point.
  auto key_from = [](std::uint8_t first, std::uint8_t middle, std::uint8_t last) {
    Ed25519Key key;
    // Fills first and then overwrites the two ends; in the other order the fill would wipe them
    // out. Byte 0 is the lowest of y, and byte 31 holds its top bits and the sign of x.
    key.fill(middle);
    key[0] = first;
    key[31] = last;
    return key;
  };
  const Ed25519Key bad[] = {
      key_from(0xED, 0xFF, 0x7F),  // y = p
      key_from(0xEE, 0xFF, 0x7F),  // y = p + 1
      key_from(0x01, 0x00, 0x80),  // y = 1 with the sign bit
      key_from(0xEC, 0xFF, 0xFF),  // y = p - 1 with the sign bit
      key_from(0x02, 0x00, 0x00),  // y = 2: not on the curve
  };
  for (const auto& key : bad) {
    EXPECT_FALSE(ed25519_key_valid(key)) << to_hex(key);
    EXPECT_FALSE(verify_ed25519(key, message, signature)) << to_hex(key);
  }
  // A refused check leaves nothing in OpenSSL's error queue for the next
  // caller to trip over.
  EXPECT_EQ(ERR_peek_error(), 0u);
  // A canonical encoding is accepted even for a point of small order: the validity check is about
  // the encoding, not about the order of the point.
  EXPECT_TRUE(ed25519_key_valid(key_from(0x01, 0x00, 0x00)));  // the neutral point
}

}  // namespace
}  // namespace quonet_core
