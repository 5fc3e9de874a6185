/*
 * Checks that announces built here are accepted by a Python checker and that announces built in
 * Python validate here. The other tests cover the edges: which error an altered byte gives,
 * minimum payload lengths, the size budget, the order of refusals, ratchet rotation, remembered
 * application data and emission times. A fixed key and repeatable byte patterns give both sides
 * equal inputs. Building an announce changes the destination it is given (ratchets, remembered
 * data), so a test either makes a fresh destination per case or relies on the state left by its
 * previous build.
 */
#include "quonet_core/announce.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "quonet_core/hash.h"
#include "support/python.h"

namespace quonet_core {
namespace {

const std::vector<std::string> ANNOUNCE_ASPECTS = {"test", "announce"};
constexpr std::uint64_t SOME_TIME = 1'800'000'123;

// Returns the same bytes on each call, so the Python builder, given this key as hex, reaches the
// same identity and destination hash as announce_destination(). The arithmetic wraps: index 38
// gives 254, index 39 gives 259, stored as 3.
Bytes announce_private_key() {
  Bytes key(64);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x40 + i * 5);
  return key;
}

// The default identity is made anew on each call, so callers get independent destinations with the
// same hash. Creation also accepts std::nullopt; build_announce() is what refuses a destination
// without an identity.
Destination announce_destination(std::optional<Identity> identity =
                                      identity_from_private_key(announce_private_key()).value()) {
  return create_destination(std::move(identity), Direction::In, DestinationType::Single, "quonet", ANNOUNCE_ASPECTS)
      .value();
}

// The step of 3 shares no factor with 256, so no value repeats within the first 256 bytes and a
// shifted or swapped byte shows in a comparison.
Bytes pattern(std::size_t n, std::uint8_t start) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i * 3);
  return b;
}

std::vector<std::string> name_args() {
  std::vector<std::string> args = {"quonet"};
  args.insert(args.end(), ANNOUNCE_ASPECTS.begin(), ANNOUNCE_ASPECTS.end());
  return args;
}

AnnounceData parsed(const Packet& p) { return parse_announce(p).value(); }

// Two cases sit at the size limit: 19 + 148 + 332 and 19 + 180 + 300 are both 499 bytes. The time
// 2^41 does not fit the five-byte time field, while 2^40 - 1 just does.
TEST(Announce, BuiltHereVerifiesInPython) {
  struct Case {
    bool ratchets;
    std::size_t app_size;
    std::uint64_t time;
  } cases[] = {
      {false, 0, SOME_TIME},
      {false, 332, SOME_TIME},
      {true, 17, SOME_TIME},
      {true, 300, std::uint64_t{1} << 41},
      {false, 5, (std::uint64_t{1} << 40) - 1},
  };
  for (const auto& c : cases) {
    Destination d = announce_destination();
    d.ratchets_enabled = c.ratchets;
    const Bytes ratchet_private = pattern(32, 0x90);
    const Bytes random16 = pattern(16, 0x21);
    // The order matters: build_announce() draws the 32-byte ratchet key first and the 16 bytes for
    // the random hash second. Swapped here, the values told to the checker would not match the
    // packet.
    Bytes draws = c.ratchets ? ratchet_private : Bytes{};
    draws.insert(draws.end(), random16.begin(), random16.end());
    FixedRandom random(draws);
    const Bytes app = pattern(c.app_size, 7);

    auto packet = build_announce(d, ByteView(app), random, 5'000, c.time);
    ASSERT_TRUE(packet) << debug_text(packet.error());
    EXPECT_EQ(random.remaining(), 0u);
    const Bytes packed = pack_packet(*packet).value();
    // The payload has 64 bytes of public keys, 10 of name hash, 10 of random hash and 64 of
    // signature, 148 in all. A ratchet key adds 32, hence 180.
    EXPECT_EQ(packed.size(), 19 + (c.ratchets ? 180 : 148) + c.app_size);

    std::vector<std::string> args = name_args();
    for (const auto& [opt, value] : {std::pair<std::string, std::string>{"--app-data", to_hex(app)},
                                     {"--random16", to_hex(random16)},
                                     {"--time", std::to_string(c.time)}}) {
      args.push_back(opt);
      args.push_back(value);
    }
    if (c.ratchets) {
      args.push_back("--ratchet-priv");
      args.push_back(to_hex(ratchet_private));
    }
    auto py = quonet_test::run_python("check_announce.py", args, to_hex(packed));
    EXPECT_EQ(quonet_test::trimmed(py.out), "ok") << c.app_size << " " << c.time;
    // The result is an optional error, so false means valid.
    EXPECT_FALSE(validate_announce(parsed(*packet)));
  }
}

struct PythonAnnounce {
  Bytes packed;
  std::string destination;
  std::string identity;
};

// Runs the Python builder with the key and names that announce_destination() uses. The private
// key, app name and aspects go first, then the options. It reads two lines back: the packet in
// hex, then the destination and identity hashes.
PythonAnnounce python_announce(bool ratchet, const Bytes& app, bool path_response) {
  std::vector<std::string> args = {to_hex(announce_private_key())};
  auto names = name_args();
  args.insert(args.end(), names.begin(), names.end());
  args.insert(args.end(),
              {"--random16", std::string(32, '6'), "--time", std::to_string(SOME_TIME), "--app-data", to_hex(app)});
  if (ratchet) args.insert(args.end(), {"--ratchet-priv", to_hex(pattern(32, 0x11))});
  if (path_response) args.push_back("--path-response");
  auto py = quonet_test::run_python("build_announce.py", args);
  // EXPECT, because a fatal assertion returns without a value and cannot be used in a function
  // that returns one.
  EXPECT_EQ(py.status, 0) << py.out;
  std::istringstream in(py.out);
  std::string hex, line;
  std::getline(in, hex);
  std::getline(in, line);
  PythonAnnounce out;
  out.packed = from_hex(hex).value();
  auto dest_at = line.find("destination=");
  auto id_at = line.find(" identity=");
  // 12 is the length of "destination=" and 10 that of " identity=" with its leading space. Each
  // hash is 16 bytes, so 32 digits.
  out.destination = line.substr(dest_at + 12, 32);
  out.identity = line.substr(id_at + 10, 32);
  return out;
}

// Each announce goes through the combined validators and through the single checks, so a failure
// shows which step disagrees. The identity hash is reached in two ways, from the parsed data and
// through an Identity made from it.
TEST(Announce, BuiltInPythonValidatesHere) {
  struct Case {
    bool ratchet;
    std::size_t app_size;
    bool path_response;
  } cases[] = {{false, 0, false}, {false, 40, false}, {true, 0, false}, {true, 300, false}, {true, 3, true}};
  for (const auto& c : cases) {
    const Bytes app = pattern(c.app_size, 0x55);
    const PythonAnnounce py = python_announce(c.ratchet, app, c.path_response);
    auto packet = unpack_packet(py.packed);
    ASSERT_TRUE(packet);
    EXPECT_TRUE(is_valid_announce(*packet));
    auto data = parse_announce(*packet);
    ASSERT_TRUE(data);
    EXPECT_FALSE(validate_announce(*data));
    EXPECT_TRUE(announce_hash_matches(*data));
    EXPECT_TRUE(verify_announce_signature(*data));
    EXPECT_EQ(to_hex(data->destination_hash), py.destination);
    EXPECT_EQ(to_hex(compute_identity_hash(*data)), py.identity);
    EXPECT_EQ(to_hex(identity_from_announce(*data).value().hash()), py.identity);
    EXPECT_EQ(data->app_data, app);
    EXPECT_EQ(data->path_response, c.path_response);
    EXPECT_EQ(latest_emission_time(std::span(&data->random_hash, 1)), SOME_TIME);
    if (c.ratchet) {
      ASSERT_TRUE(data->ratchet_public_key);
      EXPECT_EQ(*data->ratchet_public_key, x25519_public_from_private(to_array<32>(pattern(32, 0x11))));
    } else {
      EXPECT_FALSE(data->ratchet_public_key);
    }
    EXPECT_EQ(announce_app_data(py.packed).value(), app);
    // It is also the announce this destination makes with the same draws.
    EXPECT_EQ(data->destination_hash, announce_destination().destination_hash);
  }
}

// Brings the destination hash back in line with an edited payload, so that a changed key gets past
// the hash check and reaches the checks behind it. Call it after the last payload edit. It reads
// the 64 key bytes and the name hash that follows, so the payload must hold at least those.
void recompute_destination_hash(Packet& p) {
  ByteView payload = p.payload.view();
  p.destination_hash = destination_hash_from_name_hash(to_array<NAME_HASH_SIZE>(payload.subspan(64)),
                                                       truncated_hash(payload.first(64)));
}

// Edits a copy and assigns it back, keeping the length. The index is not range-checked and must
// lie inside the payload.
void set_payload_byte(Packet& p, std::size_t at, std::uint8_t value) {
  Bytes b(p.payload.view().begin(), p.payload.view().end());
  b[at] = value;
  p.payload.assign(b);
}

void flip(Packet& p, std::size_t at) { set_payload_byte(p, at, p.payload.view()[at] ^ 0x01); }

// Changes a copy of one valid announce and names the error that must follow. A changed key byte
// alone gives HashMismatch, so the two Ed25519 key cases recompute the hash to get as far as the
// key and signature checks. With the context flag cleared, the parser looks for the signature at
// 84, where the ratchet key lies; the packet still parses but cannot verify.
TEST(Announce, MutationsGiveTheirErrors) {
  using Kind = AnnounceError::Kind;
  // With ratchet: key 0-63, name hash 64, random hash 74, ratchet 84,
  // signature 116, app data 180.
  const Packet base = unpack_packet(python_announce(true, pattern(20, 1), false).packed).value();
  // Belongs to another key pair: a real curve point, which the key check accepts, but not the key
  // that signed this announce.
  const Bytes other_ed_public = [] {
    auto other = identity_from_private_key(pattern(64, 0x77)).value();
    return Bytes(other.ed25519_public_key().begin(), other.ed25519_public_key().end());
  }();

  struct Case {
    const char* what;
    std::function<void(Packet&)> mutate;
    // nullopt means the altered packet must still validate. That holds for the path response
    // context and for the relay fields, which the checks do not cover.
    std::optional<Kind> error;
  } cases[] = {
      {"unchanged", [](Packet&) {}, std::nullopt},
      {"app data byte", [](Packet& p) { flip(p, 185); }, Kind::InvalidSignature},
      {"signature byte", [](Packet& p) { flip(p, 116); }, Kind::InvalidSignature},
      {"random hash byte", [](Packet& p) { flip(p, 74); }, Kind::InvalidSignature},
      {"emission time byte", [](Packet& p) { flip(p, 83); }, Kind::InvalidSignature},
      {"ratchet key byte", [](Packet& p) { flip(p, 84); }, Kind::InvalidSignature},
      {"context flag cleared", [](Packet& p) { p.context_flag = false; }, Kind::InvalidSignature},
      {"name hash byte", [](Packet& p) { flip(p, 64); }, Kind::HashMismatch},
      {"destination hash byte", [](Packet& p) { p.destination_hash[3] ^= 0x80; }, Kind::HashMismatch},
      {"x25519 key byte", [](Packet& p) { flip(p, 0); }, Kind::HashMismatch},
      {"ed25519 key not a point, hash recomputed",
       [](Packet& p) {
         // y = 2 has no x on the curve.
         set_payload_byte(p, 32, 0x02);
         // The key is a little-endian number, so 0x02 followed by 31 zero bytes is y = 2.
         for (std::size_t i = 33; i < 64; ++i) set_payload_byte(p, i, 0x00);
         recompute_destination_hash(p);
       },
       Kind::InvalidPublicKey},
      {"another valid ed25519 key, hash recomputed",
       [&](Packet& p) {
         for (std::size_t i = 0; i < 32; ++i) set_payload_byte(p, 32 + i, other_ed_public[i]);
         recompute_destination_hash(p);
       },
       Kind::InvalidSignature},
      {"path response context", [](Packet& p) { p.context = PacketContext::PathResponse; }, std::nullopt},
      {"relayed with a transport id",
       [](Packet& p) {
         p.header_type = HeaderType::Header2;
         p.transport_type = TransportType::Routed;
         p.transport_id = Hash16{};
         p.hops = 4;
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    Packet p = base;
    c.mutate(p);
    auto data = parse_announce(p);
    ASSERT_TRUE(data) << c.what;
    auto error = validate_announce(*data);
    EXPECT_EQ(is_valid_announce(p), !c.error) << c.what;
    if (!c.error) {
      EXPECT_FALSE(error) << c.what << ": " << debug_text(*error);
      continue;
    }
    ASSERT_TRUE(error) << c.what;
    EXPECT_EQ(error->kind, *c.error) << c.what << ": " << debug_text(*error);
    // The single checks must agree with the reported error: the hash fails in the HashMismatch
    // cases and matches in the others, where the signature must fail instead.
    EXPECT_EQ(announce_hash_matches(*data), *c.error != Kind::HashMismatch) << c.what;
    if (*c.error != Kind::HashMismatch) {
      EXPECT_FALSE(verify_announce_signature(*data)) << c.what;
    }
  }
  Packet response = base;
  response.context = PacketContext::PathResponse;
  EXPECT_TRUE(parse_announce(response)->path_response);
  EXPECT_FALSE(parse_announce(base)->path_response);
}

// The context flag decides the minimum: 148 bytes without a ratchet, 180 with one, so 148 passes
// with the flag clear and is refused with it set. The Data and Proof rows are 200 bytes long,
// which leaves the type as the reason for refusal.
TEST(Announce, ParseRefusesShortPayloadsAndOtherTypes) {
  using Kind = AnnounceError::Kind;
  struct Case {
    std::size_t payload;
    bool context_flag;
    PacketType type;
    std::optional<Kind> error;
  } cases[] = {
      {147, false, PacketType::Announce, Kind::PayloadTooShort},
      {148, false, PacketType::Announce, std::nullopt},
      {148, true, PacketType::Announce, Kind::PayloadTooShort},
      {179, true, PacketType::Announce, Kind::PayloadTooShort},
      {180, true, PacketType::Announce, std::nullopt},
      {0, false, PacketType::Announce, Kind::PayloadTooShort},
      {200, false, PacketType::Data, Kind::NotAnnounce},
      {200, false, PacketType::Proof, Kind::NotAnnounce},
  };
  for (const auto& c : cases) {
    Packet p;
    p.packet_type = c.type;
    p.context_flag = c.context_flag;
    p.payload.assign(pattern(c.payload, 9));
    auto data = parse_announce(p);
    EXPECT_EQ(data.has_value(), !c.error) << c.payload;
    if (c.error) {
      EXPECT_EQ(data.error(), *c.error) << c.payload;
    } else {
      // The accepted rows have exactly the minimum length, so nothing is left for application
      // data.
      EXPECT_TRUE(data->app_data.empty());
      EXPECT_EQ(data->ratchet_public_key.has_value(), c.context_flag);
    }
    if (c.error) {
      EXPECT_FALSE(is_valid_announce(p));
      EXPECT_FALSE(announce_app_data(pack_packet(p).value()));
    }
  }
  EXPECT_FALSE(announce_app_data(Bytes{0x01, 0x00}));
}

// The packed announce must stay below the 500-byte MTU: 499 pass, 500 are refused. That leaves 499
// - 19 - 148 = 332 bytes for application data, or 300 with a ratchet. With 400 bytes and no
// ratchet the packet is 19 + 148 + 400 = 567 bytes, and 400 - 332 = 68 are over.
TEST(Announce, ApplicationDataBudgetEdges) {
  using Kind = AnnounceError::Kind;
  struct Case {
    bool ratchets;
    std::size_t size;
    const char* text;  // null when accepted
  } cases[] = {
      {false, 332, nullptr},
      {false, 333, "Announce is 500 B against a 500 B MTU: app_data is 333 B of a 332 B budget (1 B over)"},
      {false, 400, "Announce is 567 B against a 500 B MTU: app_data is 400 B of a 332 B budget (68 B over)"},
      {true, 300, nullptr},
      {true, 301, "Announce is 500 B against a 500 B MTU: app_data is 301 B of a 300 B budget (1 B over)"},
      {true, 332, "Announce is 531 B against a 500 B MTU: app_data is 332 B of a 300 B budget (32 B over)"},
  };
  for (const auto& c : cases) {
    Destination d = announce_destination();
    d.ratchets_enabled = c.ratchets;
    SeededRandom random(1);
    const Bytes app = pattern(c.size, 2);
    auto packet = build_announce(d, ByteView(app), random, 2'000'000, SOME_TIME);
    if (!c.text) {
      ASSERT_TRUE(packet) << c.size;
      EXPECT_EQ(pack_packet(*packet).value().size(), 499u);
      EXPECT_TRUE(is_valid_announce(*packet));
    } else {
      ASSERT_FALSE(packet) << c.size;
      EXPECT_EQ(packet.error().kind, Kind::PacketTooLarge);
      EXPECT_EQ(display_text(packet.error()), c.text);
    }
    // The remembered data and the new ratchet stand even when refused.
    EXPECT_EQ(d.last_app_data, app);
    EXPECT_EQ(d.ratchets.size(), c.ratchets ? 1u : 0u);
    // A caller has to look at this flag even after a failed build, because the new ratchet is
    // already in the list.
    EXPECT_EQ(d.ratchet_list_changed, c.ratchets);
  }
  EXPECT_EQ(debug_text(AnnounceError::packet_too_large(500, 500, 333, 332)),
            "PacketTooLarge { packed: 500, mtu: 500, app_data: 333, budget: 332 }");
  // The data is smaller than the budget here, and the excess shows as 0; a plain unsigned 10 - 332
  // would wrap to a huge number.
  EXPECT_EQ(display_text(AnnounceError::packet_too_large(400, 500, 10, 332)),
            "Announce is 400 B against a 500 B MTU: app_data is 10 B of a 332 B budget (0 B over)");
  EXPECT_EQ(display_text(AnnounceError::pack(PacketError::TooLong)), "Failed to pack announce packet: packet too long");
  EXPECT_EQ(debug_text(AnnounceError::pack(PacketError::TooLong)), "Pack(TooLong)");
}

// The earlier rows break several rules at once, so the error shows which is checked first:
// explicit hash, then destination type, then direction, then identity. The last row passes these
// and fails at signing.
TEST(Announce, RefusalsInOrder) {
  using Kind = AnnounceError::Kind;
  const Identity identity = identity_from_private_key(announce_private_key()).value();
  const Identity public_only = identity_from_public_key(get_public_key(identity)).value();
  auto with = [&](std::function<void(Destination&)> f) {
    Destination d = announce_destination();
    f(d);
    return d;
  };
  struct Case {
    Destination destination;
    Kind error;
    const char* text;
  } cases[] = {
      {with([](Destination& d) {
         d.explicit_hash = true;
         d.destination_type = DestinationType::Group;
         d.direction = Direction::Out;
       }),
       Kind::ExplicitHashCannotAnnounce, "Explicit-hash destinations cannot be announced"},
      {with([](Destination& d) {
         d.destination_type = DestinationType::Group;
         d.direction = Direction::Out;
       }),
       Kind::OnlySingleCanAnnounce, "Only SINGLE destinations can announce"},
      {with([](Destination& d) { d.destination_type = DestinationType::Link; }), Kind::OnlySingleCanAnnounce,
       "Only SINGLE destinations can announce"},
      {with([](Destination& d) {
         d.direction = Direction::Out;
         d.identity.reset();
       }),
       Kind::WrongDirection, "OUT destinations cannot announce"},
      {announce_destination(std::nullopt), Kind::NoIdentity, "Destination has no identity"},
      {announce_destination(public_only), Kind::SigningFailed, "Failed to sign announce"},
  };
  for (auto& c : cases) {
    SeededRandom random(3);
    auto packet = build_announce(c.destination, std::nullopt, random, 0, SOME_TIME);
    ASSERT_FALSE(packet) << c.text;
    EXPECT_EQ(packet.error(), c.error);
    EXPECT_EQ(display_text(packet.error()), c.text);
  }
}

// Follows one destination through time, so each step depends on the state left by the one before.
// A ratchet is made when there is none or when a full interval has passed since the last, and it
// goes to the front of the list.
TEST(Announce, RatchetRotation) {
  Destination d = announce_destination();
  d.ratchets_enabled = true;
  SeededRandom random(7);
  const std::uint64_t start = 10'000;
  const std::uint64_t interval = d.ratchet_interval_ms;
  auto announced_ratchet = [&](std::uint64_t now) {
    auto packet = build_announce(d, std::nullopt, random, now, SOME_TIME);
    EXPECT_TRUE(packet);
    EXPECT_TRUE(packet->context_flag);
    return parsed(*packet).ratchet_public_key.value();
  };

  // A fresh destination gets its first ratchet at once, although the core
  // clock and the last ratchet time both start at 0.
  const X25519Key first = announced_ratchet(start);
  ASSERT_EQ(d.ratchets.size(), 1u);
  EXPECT_EQ(d.ratchets[0].public_key, first);
  EXPECT_EQ(d.ratchets[0].time, start);
  EXPECT_EQ(d.last_ratchet_time_ms, start);
  EXPECT_TRUE(d.ratchet_list_changed);
  // Reset by hand, so the next steps can show that announcing without rotation does not set it.
  d.ratchet_list_changed = false;

  EXPECT_EQ(announced_ratchet(start + interval - 1), first);
  EXPECT_EQ(d.ratchets.size(), 1u);
  EXPECT_FALSE(d.ratchet_list_changed);
  // A clock reading before the last ratchet counts as no time passed.
  EXPECT_EQ(announced_ratchet(start - 1), first);
  EXPECT_EQ(d.ratchets.size(), 1u);

  const X25519Key second = announced_ratchet(start + interval);
  EXPECT_NE(second, first);
  ASSERT_EQ(d.ratchets.size(), 2u);
  EXPECT_EQ(d.ratchets[0].public_key, second);
  EXPECT_EQ(d.ratchets[1].public_key, first);
  EXPECT_EQ(d.last_ratchet_time_ms, start + interval);
  EXPECT_TRUE(d.ratchet_list_changed);

  // Disabled ratchets are neither rotated nor announced.
  d.ratchets_enabled = false;
  auto plain = build_announce(d, std::nullopt, random, start + 10 * interval, SOME_TIME).value();
  EXPECT_FALSE(plain.context_flag);
  EXPECT_EQ(plain.payload.size(), ANNOUNCE_MIN_PAYLOAD);
  EXPECT_EQ(d.ratchets.size(), 2u);
}

TEST(Announce, RatchetListIsCutToTheKeptCount) {
  Destination d = announce_destination();
  d.ratchets_enabled = true;
  for (std::size_t i = 0; i < 512; ++i) {
    RatchetEntry e;
    // 512 indices do not fit in one byte, so two are used to tell the entries apart: 300 gives
    // 0x2C and 0x01.
    e.private_key[0] = static_cast<std::uint8_t>(i);
    e.private_key[1] = static_cast<std::uint8_t>(i >> 8);
    e.time = i;
    d.ratchets.push_back(e);
  }
  SeededRandom random(11);
  // Loaded ratchets at a restarted clock: no rotation, the newest is announced.
  auto packet = build_announce(d, std::nullopt, random, 1000, SOME_TIME).value();
  EXPECT_EQ(parsed(packet).ratchet_public_key, d.ratchets[0].public_key);
  EXPECT_EQ(d.ratchets.size(), 512u);

  // Copied before the build, because the new front entry moves index 510 to 511 and the former 511
  // drops out.
  const RatchetEntry second_oldest = d.ratchets[510];
  // Loading entries did not set the last ratchet time, which is still 0, so a clock equal to the
  // interval is just due.
  packet = build_announce(d, std::nullopt, random, d.ratchet_interval_ms, SOME_TIME).value();
  ASSERT_EQ(d.ratchets.size(), 512u);
  EXPECT_EQ(parsed(packet).ratchet_public_key, d.ratchets[0].public_key);
  EXPECT_EQ(d.ratchets[0].time, d.ratchet_interval_ms);
  EXPECT_EQ(d.ratchets[511], second_oldest);
}

// Absent and empty differ: nullopt repeats what was announced last, while an empty view replaces
// it with nothing. The steps share one destination, so their order matters.
TEST(Announce, RemembersApplicationData) {
  Destination d = announce_destination();
  SeededRandom random(5);
  auto app_of = [&](std::optional<ByteView> given) {
    return parsed(build_announce(d, given, random, 0, SOME_TIME).value()).app_data;
  };
  EXPECT_EQ(app_of(std::nullopt), Bytes{});
  EXPECT_FALSE(d.last_app_data);
  const Bytes a = {'a', 'b'};
  EXPECT_EQ(app_of(ByteView(a)), a);
  EXPECT_EQ(app_of(std::nullopt), a);
  EXPECT_EQ(d.last_app_data, a);
  const Bytes empty;
  EXPECT_EQ(app_of(ByteView(empty)), empty);
  EXPECT_EQ(d.last_app_data, empty);
  EXPECT_EQ(app_of(std::nullopt), empty);
}

// The last five of the ten random hash bytes hold the time, high byte first. A time that does not
// fit must be capped, not cut: the low 40 bits of 2^41 are zero, so cutting would write 0.
TEST(Announce, EmissionTimes) {
  auto hash_with_time = [](std::uint64_t t) {
    RandomHash h{};
    h.fill(0xEE);
    // The shifts run 32, 24, 16, 8, 0. For t = 9, bytes 5 to 8 are 0 and byte 9 is 9, while the
    // 0xEE bytes in front must not affect the reading.
    for (int i = 0; i < 5; ++i) h[5 + i] = static_cast<std::uint8_t>(t >> (8 * (4 - i)));
    return h;
  };
  const std::vector<RandomHash> hashes = {hash_with_time(5), hash_with_time(9), hash_with_time(7)};
  EXPECT_EQ(latest_emission_time(hashes), 9u);
  EXPECT_EQ(latest_emission_time({}), 0u);

  struct Case {
    std::uint64_t given, written;
  } cases[] = {
      {0, 0},
      {SOME_TIME, SOME_TIME},
      {MAX_EMISSION_TIME, MAX_EMISSION_TIME},
      {MAX_EMISSION_TIME + 1, MAX_EMISSION_TIME},
      {std::uint64_t{1} << 41, MAX_EMISSION_TIME},
      {~std::uint64_t{0}, MAX_EMISSION_TIME},
  };
  for (const auto& c : cases) {
    Destination d = announce_destination();
    SeededRandom random(c.given);
    auto data = parsed(build_announce(d, std::nullopt, random, 0, c.given).value());
    EXPECT_EQ(latest_emission_time(std::span(&data.random_hash, 1)), c.written) << c.given;
  }
}

// The private key is the next 32 random bytes as drawn, the public half is derived from it, and
// the time is the one passed in.
TEST(Announce, NewRatchetEntryDrawsItsKey) {
  const Bytes key = pattern(32, 0x31);
  FixedRandom random(key);
  RatchetEntry e = new_ratchet_entry(random, 42);
  EXPECT_EQ(Bytes(e.private_key.begin(), e.private_key.end()), key);
  EXPECT_EQ(e.public_key, x25519_public_from_private(e.private_key));
  EXPECT_EQ(e.time, 42u);
}

}  // namespace
}  // namespace quonet_core
