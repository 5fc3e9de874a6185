/*
 * Checks how destinations are created and hashed, how their ratchet lists are signed and loaded,
 * and how packets sealed to them are opened. Keys come from fixed byte patterns, so results repeat
 * from run to run. Python serves as a second implementation: it recomputes hashes and decodes
 * lists written here, and it produces lists and sealed messages that this code must read. A list
 * travels from a Destination through sign_ratchet_list to bytes, and parse_ratchet_list checks
 * those bytes against the receiving destination's identity before replacing its ratchets.
 * Decryption is tried both on the live destination, which may enforce ratchets, and on a snapshot,
 * which does not.
 */
#include "quonet_core/destination.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/log_capture.h"
#include "support/python.h"

namespace quonet_core {
namespace {

// Byte i is i * 7 + 3 + salt, cut to eight bits: 3, 10, 17 and so on, with byte 37 wrapping from
// 262 to 6. Another salt shifts every byte, which gives a different identity with the same layout.
Bytes dest_test_private_key(std::uint8_t salt = 0) {
  Bytes key(64);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 3 + salt);
  return key;
}

Identity dest_test_identity(std::uint8_t salt = 0) {
  return identity_from_private_key(dest_test_private_key(salt)).value();
}

// Passing std::nullopt gives a destination without an identity. That is allowed only because the
// direction is In; the same call with Out would be refused and value() would throw.
Destination single_in(std::optional<Identity> identity = dest_test_identity()) {
  return create_destination(std::move(identity), Direction::In, DestinationType::Single, "app", {"a", "b"}).value();
}

// Counts up from v, so key_of(10) holds 10 to 41. Keys made from different values of v differ in
// every byte.
X25519Key key_of(std::uint8_t v) {
  X25519Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(v + i);
  return k;
}

// A newline at the end of the text adds no empty last line, so callers can compare the number of
// lines exactly.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The seed half of the fixed private key, for the Python list builder.
std::string seed_hex(std::uint8_t salt = 0) { return to_hex(ByteView(dest_test_private_key(salt)).subspan(32)); }

// Several rows break more than one rule at once, and the expected error tells which check comes
// first. The first row has a dot in the app name, a dot in an aspect and a Plain type with an
// identity, and only the app name is reported.
TEST(Destination, CreationChecksInOrder) {
  struct Case {
    const char* what;
    bool with_identity;
    Direction direction;
    DestinationType type;
    std::string app;
    std::vector<std::string> aspects;
    // Left empty when the creation must succeed.
    std::optional<DestinationError> error;
  } cases[] = {
      {"dot in app beats every other check", true, Direction::Out, DestinationType::Plain, "a.b", {"x.y"},
       DestinationError::DotInAppName},
      {"dot in aspect beats plain+identity", true, Direction::In, DestinationType::Plain, "app", {"ok", "x.y"},
       DestinationError::DotInAspect},
      {"plain with identity", true, Direction::In, DestinationType::Plain, "app", {},
       DestinationError::PlainCannotHaveIdentity},
      {"out single without identity", false, Direction::Out, DestinationType::Single, "app", {},
       DestinationError::OutboundRequiresIdentity},
      {"out group without identity", false, Direction::Out, DestinationType::Group, "app", {},
       DestinationError::OutboundRequiresIdentity},
      {"out plain without identity", false, Direction::Out, DestinationType::Plain, "app", {"x"}, std::nullopt},
      {"in single without identity", false, Direction::In, DestinationType::Single, "app", {}, std::nullopt},
      {"out single with identity", true, Direction::Out, DestinationType::Single, "app", {"x"}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<Identity> identity;
    if (c.with_identity) identity = dest_test_identity();
    auto d = create_destination(identity, c.direction, c.type, c.app, c.aspects);
    if (c.error) {
      ASSERT_FALSE(d) << c.what;
      EXPECT_EQ(d.error(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(d) << c.what << ": " << debug_text(d.error());
      EXPECT_EQ(d->direction, c.direction);
      EXPECT_EQ(d->destination_type, c.type);
    }
  }
}

TEST(Destination, FreshDestinationDefaults) {
  Destination d = single_in();
  EXPECT_TRUE(d.ratchets.empty());
  EXPECT_FALSE(d.ratchets_enabled);
  EXPECT_FALSE(d.ratchets_enforced);
  EXPECT_FALSE(d.ratchet_list_changed);
  // 1'800'000 ms is 30 minutes.
  EXPECT_EQ(d.ratchet_interval_ms, 1'800'000u);
  EXPECT_EQ(d.ratchets_kept, 512u);
  EXPECT_EQ(d.last_ratchet_time_ms, 0u);
  EXPECT_EQ(d.proof_strategy, 0x21);
  EXPECT_FALSE(d.explicit_hash);
  EXPECT_FALSE(d.last_app_data);
  EXPECT_FALSE(d.group_key);
  // These values are pinned as numbers, so reordering or renumbering the enumerators fails here.
  EXPECT_EQ(static_cast<int>(Direction::In), 0x11);
  EXPECT_EQ(static_cast<int>(Direction::Out), 0x12);
}

TEST(Destination, NameAndDestinationHashesMatchHashlib) {
  const Identity identity = dest_test_identity();
  struct Case {
    std::string app;
    std::vector<std::string> aspects;
    bool with_identity;
    // The name is the app and the aspects joined by dots, with empty parts kept: an empty app with
    // one empty aspect gives a single dot, while an app with no aspects gets no dot at all.
    std::string full_name;
  } cases[] = {
      {"abc", {"d", "e"}, true, "abc.d.e"},
      {"abc", {}, true, "abc"},
      {"abc", {"d", "e"}, false, "abc.d.e"},
      {"vnstransport", {"path", "request"}, false, "vnstransport.path.request"},
      {"", {""}, false, "."},
  };
  for (const auto& c : cases) {
    // The type follows the identity, because a Plain destination with an identity would be
    // refused.
    auto d = create_destination(c.with_identity ? std::optional(identity) : std::nullopt, Direction::In,
                                c.with_identity ? DestinationType::Single : DestinationType::Plain, c.app, c.aspects)
                 .value();
    EXPECT_EQ(d.full_name, c.full_name);
    // hashlib computes the name hash from the full name, and the destination
    // hash over it and (when present) the identity hash of the public key.
    std::string code =
        "import hashlib, sys\n"
        "name, pub = sys.stdin.read().split(',')\n"
        "nh = hashlib.sha256(bytes.fromhex(name)).digest()[:10]\n"
        "ih = hashlib.sha256(bytes.fromhex(pub)).digest()[:16] if pub else b''\n"
        "print(nh.hex(), hashlib.sha256(nh + ih).digest()[:16].hex())\n";
    // Both fields travel as hex around one comma, so an empty name part or a missing key cannot
    // upset the split. Without an identity nothing follows the comma, and the Python side then
    // hashes the name hash alone.
    std::string input = to_hex(as_bytes(c.full_name)) + ",";
    if (c.with_identity) input += to_hex(get_public_key(identity));
    auto py = quonet_test::run_python_code(code, input);
    ASSERT_EQ(py.status, 0) << py.out;
    EXPECT_EQ(quonet_test::trimmed(py.out), to_hex(d.name_hash) + " " + to_hex(d.destination_hash)) << c.full_name;
    EXPECT_EQ(name_hash(c.app, c.aspects), d.name_hash);
    if (c.with_identity) {
      // The destination hash can be rebuilt from the name hash and the identity hash, without
      // knowing the name.
      EXPECT_EQ(destination_hash_from_name_hash(d.name_hash, identity.hash()), d.destination_hash);
    }
  }
}

// The list is a MessagePack map of two entries. The map byte, the "signature" key and the bin8
// header take 13 bytes, and the 64-byte signature brings that to 77. The 9-byte "ratchets" key
// ends at 86, where the header of the inner binary starts. That header has a 16-bit length even
// for an empty list and goes to 32 bits only when the length needs it.
TEST(RatchetList, WrittenListHasFixedWidthsAndDecodesInPython) {
  const std::string ed_public = to_hex(dest_test_identity().ed25519_public_key());
  struct Case {
    std::size_t count;
    // The header of the inner array: up to 15 keys fit into one byte, 0x90 plus the count. From 16
    // on it is 0xDC with a 16-bit count, so 1928 is written as 0x07 0x88. 1927 keys would take 3 +
    // 34 * 1927 = 65521 bytes and still fit a bin16, so 1928 is the first count that does not.
    std::vector<std::uint8_t> inner_header;
    bool bin32;
  } cases[] = {
      {0, {0x90}, false},
      {3, {0x93}, false},
      {15, {0x9F}, false},
      {16, {0xDC, 0x00, 0x10}, false},
      // 3 + 34 * 1928 = 65555 inner bytes: past what a bin16 length holds.
      {1928, {0xDC, 0x07, 0x88}, true},
  };
  for (const auto& c : cases) {
    Destination d = single_in();
    for (std::size_t i = 0; i < c.count; ++i) {
      RatchetEntry e;
      // Only the private half is filled in, because that is all the list carries for a ratchet.
      for (std::size_t j = 0; j < 32; ++j) e.private_key[j] = static_cast<std::uint8_t>(i * 31 + j);
      d.ratchets.push_back(e);
    }
    Bytes list = sign_ratchet_list(d).value();
    // Each key takes 34 bytes: two for the bin8 header and 32 for the key. Three keys make 1 + 102
    // = 103 inner bytes and a list of 89 + 103 = 192.
    const std::size_t inner_size = c.inner_header.size() + 34 * c.count;
    ASSERT_EQ(list.size(), (c.bin32 ? 91u : 89u) + inner_size) << c.count;

    const Bytes head = {0x82, 0xA9, 's', 'i', 'g', 'n', 'a', 't', 'u', 'r', 'e', 0xC4, 0x40};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), list.begin()));
    const Bytes ratchets_key = {0xA8, 'r', 'a', 't', 'c', 'h', 'e', 't', 's'};
    EXPECT_TRUE(std::equal(ratchets_key.begin(), ratchets_key.end(), list.begin() + 77));
    // From here on, at marks the start of the inner binary's header. After the branch it marks the
    // first inner byte, which is 91 with a 32-bit length and 89 with a 16-bit one.
    std::size_t at = 86;
    if (c.bin32) {
      EXPECT_EQ(list[at], 0xC6);
      EXPECT_EQ((list[at + 1] << 24) | (list[at + 2] << 16) | (list[at + 3] << 8) | list[at + 4], inner_size);
      at += 5;
    } else {
      EXPECT_EQ(list[at], 0xC5);
      EXPECT_EQ((list[at + 1] << 8) | list[at + 2], inner_size);
      at += 3;
    }
    EXPECT_TRUE(std::equal(c.inner_header.begin(), c.inner_header.end(), list.begin() + at)) << c.count;
    if (c.count > 0) {
      EXPECT_EQ(list[at + c.inner_header.size()], 0xC4);
      EXPECT_EQ(list[at + c.inner_header.size() + 1], 0x20);
    }

    // The script gets the Ed25519 public key and the list, and answers with "ok" and then one
    // private key per line, in list order.
    auto py = quonet_test::run_python("check_ratchet_list.py", {ed_public}, to_hex(list));
    ASSERT_EQ(py.status, 0) << py.out;
    auto lines = split_lines(py.out);
    ASSERT_EQ(lines.size(), c.count + 1);
    EXPECT_EQ(lines[0], "ok");
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(lines[i + 1], to_hex(d.ratchets[i].private_key));
  }
}

TEST(RatchetList, RoundTripKeepsOrderWithTimeZero) {
  Destination d = single_in();
  // The time of 1234 is not part of the list, so it comes back as 0. The public keys are not
  // written either and have to be derived again from the private ones.
  for (std::uint8_t v : {10, 20, 30}) d.ratchets.push_back(make_ratchet_entry(key_of(v), 1234));
  d.ratchet_list_changed = true;
  const Bytes list = sign_ratchet_list(d).value();

  Destination back = single_in();
  // Set beforehand so that the check below can see the load clear it: a list that was just read
  // has no unsaved change.
  back.ratchet_list_changed = true;
  ASSERT_EQ(parse_ratchet_list(back, list).value(), 3u);
  ASSERT_EQ(back.ratchets.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back.ratchets[i].private_key, d.ratchets[i].private_key);
    EXPECT_EQ(back.ratchets[i].public_key, d.ratchets[i].public_key);
    EXPECT_EQ(back.ratchets[i].time, 0u);
  }
  EXPECT_TRUE(back.ratchets_enabled);
  EXPECT_FALSE(back.ratchet_list_changed);

  // An empty list loads, replaces what was there and enables nothing.
  Destination empty_src = single_in();
  Destination target = single_in();
  target.ratchets.push_back(make_ratchet_entry(key_of(1), 5));
  ASSERT_EQ(parse_ratchet_list(target, sign_ratchet_list(empty_src).value()).value(), 0u);
  EXPECT_TRUE(target.ratchets.empty());
  EXPECT_FALSE(target.ratchets_enabled);
}

// Signing needs the private half of an identity, so a public-only identity gives no list, just
// like having none.
TEST(RatchetList, NoSignerGivesNone) {
  EXPECT_FALSE(sign_ratchet_list(single_in(std::nullopt)));
  auto public_only = identity_from_public_key(get_public_key(dest_test_identity())).value();
  EXPECT_FALSE(sign_ratchet_list(single_in(public_only)));
}

// The writer uses one fixed form, but the reader has to take either order of the two map entries
// and header widths larger than the data needs. Every row carries the same three keys and must
// yield them in the same order.
TEST(RatchetList, ParsesEveryAcceptedEncoding) {
  const std::vector<std::string> keys = {to_hex(key_of(1)), to_hex(key_of(2)), to_hex(key_of(3))};
  struct Case {
    std::string order, key_width, outer_width, elem_width;
  } cases[] = {
      {"sr", "fix", "8", "8"},   {"rs", "fix", "16", "8"},  {"sr", "8", "32", "16"},
      {"rs", "16", "16", "32"},  {"rs", "8", "8", "16"},
  };
  for (const auto& c : cases) {
    // The script takes the signing seed first, then the keys, then the options. The seed belongs
    // to the identity of single_in, otherwise the signature would not match.
    std::vector<std::string> args = {seed_hex()};
    args.insert(args.end(), keys.begin(), keys.end());
    for (auto opt : {std::pair{"--order", c.order}, {"--key-width", c.key_width}, {"--outer-width", c.outer_width},
                     {"--elem-width", c.elem_width}}) {
      args.push_back(opt.first);
      args.push_back(opt.second);
    }
    auto py = quonet_test::run_python("make_ratchet_list.py", args);
    ASSERT_EQ(py.status, 0) << py.out;
    Destination d = single_in();
    auto n = parse_ratchet_list(d, from_hex(quonet_test::trimmed(py.out)).value());
    ASSERT_TRUE(n) << c.order << c.key_width << c.outer_width << c.elem_width << ": " << debug_text(n.error());
    ASSERT_EQ(*n, 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(to_hex(d.ratchets[i].private_key), keys[i]);
  }
}

TEST(RatchetList, RejectsBadListsAndKeepsTheOldOne) {
  Destination src = single_in();
  for (std::uint8_t v : {10, 20, 30}) src.ratchets.push_back(make_ratchet_entry(key_of(v), 0));
  const Bytes good = sign_ratchet_list(src).value();

  auto python_list = [](std::vector<std::string> args) {
    auto py = quonet_test::run_python("make_ratchet_list.py", args);
    EXPECT_EQ(py.status, 0) << py.out;
    return from_hex(quonet_test::trimmed(py.out)).value();
  };
  // Copies the valid list and changes one byte, so each row that uses it has exactly one thing
  // wrong.
  auto with = [&](std::size_t at, std::uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  // Dropping two hex digits removes one byte, which leaves a 31-byte key.
  const std::string short_key = to_hex(key_of(1)).substr(2);
  // Same ratchets, but signed by the identity with salt 1, so nothing except the signature can be
  // the reason for the refusal.
  const Bytes signed_by_other = [&] {
    Destination other = single_in(dest_test_identity(1));
    other.ratchets = src.ratchets;
    return sign_ratchet_list(other).value();
  }();
  // "signature" written over the "ratchets" key, so the list names one key twice.
  const Bytes same_key_twice = [&] {
    const Bytes sig_key = {0xA9, 's', 'i', 'g', 'n', 'a', 't', 'u', 'r', 'e'};
    // Bytes 0 to 76 hold the signature entry and 77 to 85 the "ratchets" key. That key is replaced
    // and everything from byte 86 on is kept.
    Bytes b(good.begin(), good.begin() + 77);
    b.insert(b.end(), sig_key.begin(), sig_key.end());
    b.insert(b.end(), good.begin() + 86, good.end());
    return b;
  }();

  // The errors show how far the parser got. The lists with 31- and 33-byte elements are properly
  // signed by the script, so they fail on the element width. Byte 89 is the inner array header and
  // lies under the signature, so changing it is reported as a bad signature and not as a bad
  // array. Bytes 0, 1 and 78 are in the outer map, outside the signed part, and give
  // InvalidRatchetData.
  struct Case {
    const char* what;
    Bytes list;
    DestinationError error;
  } cases[] = {
      {"31-byte element", python_list({seed_hex(), to_hex(key_of(1)), short_key}),
       DestinationError::InvalidRatchetData},
      {"33-byte element", python_list({seed_hex(), to_hex(key_of(1)) + "00"}), DestinationError::InvalidRatchetData},
      {"changed inner key byte", with(good.size() - 1, good.back() ^ 1), DestinationError::InvalidSignature},
      {"changed inner array header", with(89, 0x92), DestinationError::InvalidSignature},
      {"signed by another identity", signed_by_other, DestinationError::InvalidSignature},
      {"fixmap of three", with(0, 0x83), DestinationError::InvalidRatchetData},
      {"unknown key", with(78, 'R'), DestinationError::InvalidRatchetData},
      {"same key twice", same_key_twice, DestinationError::InvalidRatchetData},
      {"key not a string", with(1, 0xC4), DestinationError::InvalidRatchetData},
      {"cut short", Bytes(good.begin(), good.end() - 1), DestinationError::InvalidRatchetData},
      {"empty", Bytes{}, DestinationError::InvalidRatchetData},
  };
  for (const auto& c : cases) {
    Destination d = single_in();
    // This ratchet must outlive every refusal: a list replaces the old one only after all of it
    // has been accepted.
    d.ratchets.push_back(make_ratchet_entry(key_of(99), 7));
    auto n = parse_ratchet_list(d, c.list);
    ASSERT_FALSE(n) << c.what;
    EXPECT_EQ(n.error(), c.error) << c.what << ": " << debug_text(n.error());
    ASSERT_EQ(d.ratchets.size(), 1u) << c.what;
    EXPECT_EQ(d.ratchets[0].private_key, key_of(99));
  }

  // Even a valid list is refused here, since there is no identity to check its signature against.
  Destination no_identity = single_in(std::nullopt);
  EXPECT_EQ(parse_ratchet_list(no_identity, good).error(), DestinationError::NoIdentity);
}

// Seals `plaintext` for an X25519 key with the identity hash as salt, in Python.
Bytes python_seal(const X25519Key& recipient, const Hash16& salt, ByteView plaintext) {
  // The extra key and the 16 bytes written as 32 hex digits are constants, so nothing in the call
  // is random.
  auto py = quonet_test::run_python("seal_for_key.py", {"peer", to_hex(recipient), to_hex(salt),
                                                        to_hex(key_of(0x40)), std::string(32, '5'), to_hex(plaintext)});
  EXPECT_EQ(py.status, 0) << py.out;
  return from_hex(quonet_test::trimmed(py.out)).value();
}

TEST(DestinationDecrypt, RatchetsAndEnforcement) {
  Destination d = single_in();
  // The message for a ratchet is sealed to the second entry, so decryption has to go on after the
  // first key fails.
  d.ratchets = {make_ratchet_entry(key_of(1), 0), make_ratchet_entry(key_of(2), 0)};
  d.ratchets_enabled = true;
  const Bytes message = {'h', 'e', 'l', 'l', 'o'};
  const Identity& identity = *d.identity;

  std::array<std::uint8_t, 16> iv{};
  iv.fill(9);
  const Bytes to_identity = encrypt_for_peer(identity, key_of(0x70), message, iv).value();
  const Bytes to_old_ratchet = python_seal(d.ratchets[1].public_key, identity.hash(), message);

  // Enforcement changes only the fate of the packet sealed to the identity's own key. The one
  // sealed to a ratchet opens in both rounds.
  for (bool enforced : {false, true}) {
    d.ratchets_enforced = enforced;
    // Created anew in each round, so the expected line count covers that round alone.
    quonet_test::LogCapture log;
    auto plain = decrypt_for_destination(d, to_identity);
    if (enforced) {
      ASSERT_FALSE(plain);
      EXPECT_EQ(plain.error(), DestinationError::RatchetRequired);
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_EQ(log.lines()[0].level, log::Level::Debug);
      EXPECT_EQ(log.lines()[0].text,
                "Packet rejected: ratchet enforcement active, packet encrypted without ratchet key");
    } else {
      ASSERT_TRUE(plain) << debug_text(plain.error());
      EXPECT_EQ(*plain, message);
      EXPECT_TRUE(log.lines().empty());
    }
    auto via_ratchet = decrypt_for_destination(d, to_old_ratchet);
    ASSERT_TRUE(via_ratchet) << enforced;
    EXPECT_EQ(*via_ratchet, message);
  }

  // The snapshot path applies no enforcement and says which key opened it.
  auto snapshot = snapshot_destination(d).value();
  auto by_identity = decrypt_with_destination_keys(snapshot, to_identity).value();
  EXPECT_EQ(by_identity.plaintext, message);
  EXPECT_FALSE(by_identity.ratchet_used);
  auto by_ratchet = decrypt_with_destination_keys(snapshot, to_old_ratchet).value();
  EXPECT_EQ(by_ratchet.plaintext, message);
  EXPECT_TRUE(by_ratchet.ratchet_used);

  // A ratchet the destination no longer holds opens nothing.
  const Bytes to_dropped = python_seal(make_ratchet_entry(key_of(3), 0).public_key, identity.hash(), message);
  // Enforcement is still on, yet the error is not RatchetRequired: that one is kept for packets
  // the identity key would open.
  EXPECT_EQ(decrypt_for_destination(d, to_dropped).error(), DestinationError::DecryptionFailed);
  EXPECT_EQ(decrypt_with_destination_keys(snapshot, to_dropped).error(), DestinationError::DecryptionFailed);
  EXPECT_EQ(decrypt_for_destination(d, Bytes(95, 0)).error(), DestinationError::DecryptionFailed);
}

TEST(DestinationDecrypt, FailuresByType) {
  auto plain_dest = create_destination(std::nullopt, Direction::In, DestinationType::Plain, "app", {}).value();
  EXPECT_EQ(decrypt_for_destination(plain_dest, Bytes(200, 1)).error(), DestinationError::NoIdentity);
  EXPECT_EQ(decrypt_for_destination(single_in(std::nullopt), Bytes(200, 1)).error(), DestinationError::NoIdentity);

  // A public-only identity cannot open a message sealed to its own key.
  const Identity full = dest_test_identity();
  auto public_only = identity_from_public_key(get_public_key(full)).value();
  std::array<std::uint8_t, 16> iv{};
  // Sealing needs only the public half, so the message is valid and the missing private key alone
  // makes the opening fail.
  const Bytes sealed = encrypt_for_peer(full, key_of(0x70), Bytes{1, 2, 3}, iv).value();
  auto out = decrypt_for_destination(single_in(public_only), sealed);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), DestinationError::DecryptionFailed);

  auto group = create_destination(std::nullopt, Direction::In, DestinationType::Group, "app", {"g"}).value();
  // The missing group key is reported whatever the size, so it is checked before the length of the
  // data. Once a key is set, the 63-byte input at the end gives DecryptionFailed instead.
  for (std::size_t size : {0u, 63u, 64u, 200u}) {
    EXPECT_EQ(decrypt_for_destination(group, Bytes(size, 7)).error(), DestinationError::NoGroupKey) << size;
  }
  GroupKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  group.group_key = key;
  const Bytes message(40, 'm');
  auto py = quonet_test::run_python("seal_for_key.py", {"token", to_hex(key), std::string(32, '3'), to_hex(message)});
  ASSERT_EQ(py.status, 0) << py.out;
  Bytes token = from_hex(quonet_test::trimmed(py.out)).value();
  EXPECT_EQ(decrypt_for_destination(group, token).value(), message);
  // One flipped bit must fail the whole token; altered plaintext is never returned.
  token[20] ^= 1;
  EXPECT_EQ(decrypt_for_destination(group, token).error(), DestinationError::DecryptionFailed);
  EXPECT_EQ(decrypt_for_destination(group, Bytes(63, 0)).error(), DestinationError::DecryptionFailed);
}

TEST(DestinationSnapshot, OnlySingleWithIdentity) {
  Destination d = single_in();
  d.ratchets.push_back(make_ratchet_entry(key_of(5), 77));
  auto snap = snapshot_destination(d);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->identity.hash(), d.identity->hash());
  // Compares whole entries, so the time of 77 has to be carried over along with the keys.
  EXPECT_EQ(snap->ratchets, d.ratchets);
  EXPECT_FALSE(snapshot_destination(single_in(std::nullopt)));
  // This one has an identity, which shows that an identity alone is not enough for a snapshot.
  auto group = create_destination(dest_test_identity(), Direction::Out, DestinationType::Group, "app", {}).value();
  EXPECT_FALSE(snapshot_destination(group));
}

// display_text gives a sentence for people to read, while debug_text gives the bare name of the
// enumerator. The sentences are compared word for word, so any rewording has to be made here too.
TEST(DestinationError, Texts) {
  EXPECT_EQ(display_text(DestinationError::PlainCannotHaveIdentity), "PLAIN destination type cannot hold an identity");
  EXPECT_EQ(display_text(DestinationError::InvalidRatchetData), "Invalid serialized ratchet data");
  EXPECT_EQ(display_text(DestinationError::DotInAspect), "Dots can't be used in aspects");
  EXPECT_EQ(debug_text(DestinationError::RatchetRequired), "RatchetRequired");
  EXPECT_EQ(debug_text(DestinationError::DotInAspect), "DotInAspect");
}

}  // namespace
}  // namespace quonet_core
