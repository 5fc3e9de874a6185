/*
 * Checks the signed tunnel synthesis record and several small helpers of the transport layer. Key,
 * interface hash and random hash are fixed byte patterns, so each run signs the same input. Python
 * serves as the independent judge, verifying the signature and computing the SHA-256 digests; the
 * remaining tests compare results and texts with literals.
 */
#include "quonet_core/transport/tunnel_synthesis.h"

#include <gtest/gtest.h>

#include <map>

#include "support/python.h"

namespace quonet_core::transport {
namespace {

using quonet_test::run_python;
using quonet_test::run_python_code;
using quonet_test::trimmed;

// The odd step makes all 64 bytes differ, so swapped halves or a shifted copy would change the
// key. Values wrap at 256: byte 5 is 252, byte 6 is 301 - 256 = 45.
Bytes private_key_bytes() {
  Bytes key(64);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x31 * i + 7);
  return key;
}

Hash32 interface_hash() {
  Hash32 h;
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(0xC0 + i);
  return h;
}

Hash16 random_hash() {
  Hash16 h;
  h.fill(0x5E);
  return h;
}

TEST(TunnelSynthesisSigning, VerifiesInPythonUnderTheSignersKey) {
  auto identity = identity_from_private_key(private_key_bytes());
  ASSERT_TRUE(identity.has_value());
  auto record = sign_tunnel_synthesis(*identity, interface_hash(), random_hash());
  ASSERT_TRUE(record.has_value());
  auto bytes = record->to_bytes();
  // Pins the layout: the interface hash fills bytes 64 to 95 and the random hash bytes 96 to 111.
  // The byte flipped further down, 100, therefore belongs to the random hash.
  EXPECT_EQ(to_hex(ByteView(bytes).subspan(64, 32)), to_hex(interface_hash()));
  EXPECT_EQ(to_hex(ByteView(bytes).subspan(96, 16)), to_hex(random_hash()));

  auto r = run_python("tunnel_synthesis_verify.py", {to_hex(bytes), to_hex(private_key_bytes())});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(trimmed(r.out), "valid");

  // The oracle does refuse: the same signature over another random hash.
  bytes[100] ^= 0x01;
  // No private key is passed this time, so the verdict rests on the record alone.
  r = run_python("tunnel_synthesis_verify.py", {to_hex(bytes)});
  EXPECT_EQ(trimmed(r.out), "invalid");
}

TEST(TunnelSynthesisSigning, PublicOnlyIdentityCannotSign) {
  auto full = identity_from_private_key(private_key_bytes());
  ASSERT_TRUE(full.has_value());
  auto public_only = identity_from_public_key(get_public_key(*full));
  ASSERT_TRUE(public_only.has_value());
  // Signing has to fail with an error here, not return a record whose signature nobody could
  // verify.
  auto record = sign_tunnel_synthesis(*public_only, interface_hash(), random_hash());
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error(), IdentityError::NoPrivateKey);
}

TEST(HashConcat, IsSha256OfBothInOrder) {
  const Bytes abc{'a', 'b', 'c'}, defg{'d', 'e', 'f', 'g'};
  auto r = run_python_code(
      "import hashlib\n"
      "for s in (b'defg', b'abcdefg', b'abc', b''):\n"
      "    print(hashlib.sha256(s).hexdigest())\n");
  ASSERT_EQ(r.status, 0);
  // The four digests must follow the order of the Python tuple. Either side may be empty and then
  // adds nothing; with both empty the result is the digest of no bytes at all.
  EXPECT_EQ(to_hex(hash_concat({}, defg)) + "\n" + to_hex(hash_concat(abc, defg)) + "\n" +
                to_hex(hash_concat(abc, {})) + "\n" + to_hex(hash_concat({}, {})),
            trimmed(r.out));
}

TEST(KeepIfKnownHash, KeepsOnlyItemsWhoseHashIsAKey) {
  Hash16 known{}, unknown{};
  known.fill(0x11);
  unknown.fill(0x22);
  // The hash is not derived from the bytes 1, 2, 3, so the item can be kept only if the stored
  // hash is looked up as it stands.
  const HashedBytes item{known, Bytes{1, 2, 3}};

  EXPECT_FALSE(keep_if_known_hash(std::map<Hash16, int>{}, item).has_value());

  const std::map<Hash16, int> table{{known, 1}};
  auto kept = keep_if_known_hash(table, item);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, item);
  EXPECT_FALSE(keep_if_known_hash(table, HashedBytes{unknown, Bytes{4}}).has_value());
}

TEST(LinkSendErrorText, DebugNamesAndDisplayTexts) {
  struct Case {
    LinkSendError error;
    std::string_view name;
    std::string_view text;
  };
  const Case cases[] = {
      {LinkSendError::LinkNotFound, "LinkNotFound", "link not found"},
      {LinkSendError::LinkNotActive, "LinkNotActive", "link not active"},
      {LinkSendError::PayloadTooLarge, "PayloadTooLarge", "payload exceeds link MDU"},
      {LinkSendError::RequestNotFound, "RequestNotFound", "request not found"},
      {LinkSendError::EncryptionFailed, "EncryptionFailed", "packet encryption failed"},
      {LinkSendError::EncodingFailed, "EncodingFailed", "msgpack encoding failed"},
  };
  // The debug form repeats the enumerator's name, while the display form is the wording meant for
  // people.
  for (const auto& c : cases) {
    EXPECT_EQ(debug_text(c.error), c.name);
    EXPECT_EQ(display_text(c.error), c.text);
  }
}

TEST(PathUpdateOutcomeText, DebugForms) {
  EXPECT_EQ(debug_text(PathUpdateOutcome::no_entry()), "NoEntry");
  // Where an outcome takes two numbers they differ, so swapped arguments would show: adopted takes
  // the old hop count first, held_for_next_hop the kept one before the refused one.
  EXPECT_EQ(debug_text(PathUpdateOutcome::unchanged(3)), "Unchanged { hops: 3 }");
  EXPECT_EQ(debug_text(PathUpdateOutcome::adopted(4, 255)), "Adopted { before: 4, after: 255 }");
  EXPECT_EQ(debug_text(PathUpdateOutcome::held_for_next_hop(2, 1)), "HeldForNextHop { hops: 2, refused: 1 }");
}

}  // namespace
}  // namespace quonet_core::transport
