#include "quonet_core/ifac.h"

#include <gtest/gtest.h>

#include <sstream>

#include "quonet_core/packet.h"
#include "support/python.h"

namespace quonet_core {
namespace {

const Bytes kName = {'m', 'e', 's', 'h', 'n', 'e', 't'};
const Bytes kPass = {'s', 'e', 'c', 'r', 'e', 't'};

IfacIdentity derive(std::size_t size, std::optional<ByteView> name = ByteView(kName),
                    std::optional<ByteView> pass = ByteView(kPass)) {
  auto ifac = derive_ifac_identity(name, pass, size);
  EXPECT_TRUE(ifac) << debug_text(ifac.error());
  return std::move(ifac.value());
}

// A routed announce with every header bit that survives the code set.
Bytes sample_packet(std::size_t payload_size) {
  Packet p;
  p.header_type = HeaderType::Header2;
  p.context_flag = true;
  p.transport_type = TransportType::Routed;
  p.destination_type = DestinationType::Single;
  p.packet_type = PacketType::Announce;
  p.hops = 7;
  p.transport_id = Hash16{};
  p.transport_id->fill(0x5A);
  p.destination_hash.fill(0xC3);
  p.context = PacketContext::PathResponse;
  Bytes payload(payload_size);
  for (std::size_t i = 0; i < payload_size; ++i) payload[i] = static_cast<std::uint8_t>(i * 31 + 1);
  p.payload.assign(payload);
  return pack_packet(p).value();
}

std::string hex_or_absent(std::optional<ByteView> bytes) { return bytes ? to_hex(*bytes) : "-"; }

// Runs a batch of oracle requests and returns one answer per request.
std::vector<std::string> oracle(const std::string& requests) {
  auto result = quonet_test::run_python("ifac_oracle.py", {}, requests);
  EXPECT_EQ(result.status, 0) << result.out;
  std::vector<std::string> lines;
  std::istringstream in(result.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string request(std::string_view op, std::size_t size, ByteView data) {
  return std::string(op) + " " + to_hex(kName) + " " + to_hex(kPass) + " " + std::to_string(size) + " " +
         to_hex(data) + "\n";
}

TEST(Ifac, FramesMatchAnIndependentComputationBothWays) {
  const std::vector<std::size_t> sizes = {1, 8, 16, 64};
  // A two-byte packet (headers only), a short one and one past the inline payload size.
  const std::vector<Bytes> packets = {Bytes{0x01, 0x00}, sample_packet(0), sample_packet(480)};

  std::string requests;
  for (auto n : sizes) {
    for (const auto& p : packets) requests += request("apply", n, p);
  }
  auto python_frames = oracle(requests);
  ASSERT_EQ(python_frames.size(), sizes.size() * packets.size());

  requests.clear();
  std::size_t k = 0;
  for (auto n : sizes) {
    IfacIdentity ifac = derive(n);
    for (const auto& p : packets) {
      SCOPED_TRACE("size " + std::to_string(n) + ", packet " + std::to_string(p.size()));
      auto frame = ifac_apply(ifac, p);
      ASSERT_TRUE(frame) << debug_text(frame.error());
      ASSERT_EQ(frame->size(), p.size() + n);
      EXPECT_TRUE((*frame)[0] & 0x80);
      // Signatures are deterministic, so both sides build the same frame.
      EXPECT_EQ(to_hex(*frame), python_frames[k]);

      auto from_python = from_hex(python_frames[k]);
      ASSERT_TRUE(from_python);
      auto back = ifac_verify(ifac, *from_python);
      ASSERT_TRUE(back) << debug_text(back.error());
      EXPECT_EQ(*back, p);
      requests += request("verify", n, *frame);
      ++k;
    }
  }
  auto python_packets = oracle(requests);
  ASSERT_EQ(python_packets.size(), k);
  k = 0;
  for (std::size_t s = 0; s < sizes.size(); ++s) {
    for (const auto& p : packets) EXPECT_EQ(python_packets[k++], to_hex(p));
  }
}

TEST(Ifac, DerivationMatchesAnIndependentComputation) {
  const Bytes a = {'a', 'l', 'p', 'h', 'a'};
  const Bytes b = {'b', 'r', 'a', 'v', 'o'};
  struct Case {
    std::optional<ByteView> name, pass;
  };
  const std::vector<Case> cases = {
      // The same text as name only and as passphrase only gives the same key
      // (each is hashed alone), so these two use different texts.
      {ByteView(a), std::nullopt},  // network name only
      {std::nullopt, ByteView(b)},  // passphrase only
      {ByteView(a), ByteView(b)},   // both
      {ByteView(b), ByteView(a)},   // both, swapped: the name goes first
      {std::nullopt, std::nullopt},
  };
  std::string requests;
  for (const auto& c : cases) requests += "derive " + hex_or_absent(c.name) + " " + hex_or_absent(c.pass) + " 8\n";
  auto expected = oracle(requests);
  ASSERT_EQ(expected.size(), cases.size());

  std::vector<std::string> keys;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    IfacIdentity ifac = derive(8, cases[i].name, cases[i].pass);
    EXPECT_EQ(to_hex(ifac.key), expected[i]) << "case " << i;
    // The signing identity is the one whose private key is the IFAC key.
    EXPECT_EQ(get_private_key(ifac.identity).value(), ifac.key);
    keys.push_back(to_hex(ifac.key));
  }
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end()) << "two configurations share a key";
}

TEST(Ifac, SizeOfTheDerivationIsBounded) {
  auto zero = derive_ifac_identity(ByteView(kName), std::nullopt, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), IfacError::SizeTooSmall);
  auto too_large = derive_ifac_identity(ByteView(kName), std::nullopt, 65);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), IfacError::SizeTooLarge);
  EXPECT_EQ(debug_text(too_large.error()), "SizeTooLarge");
  EXPECT_TRUE(derive_ifac_identity(ByteView(kName), std::nullopt, 64));
}

TEST(Ifac, OnlyTheSameConfigurationVerifies) {
  const Bytes packet = sample_packet(40);
  auto frame = ifac_apply(derive(16), packet).value();

  // Separately derived from the same values: accepted.
  EXPECT_EQ(ifac_verify(derive(16), frame).value(), packet);

  const Bytes other_pass = {'s', 'e', 'c', 'r', 'e', 'T'};
  auto wrong = ifac_verify(derive(16, ByteView(kName), ByteView(other_pass)), frame);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), IfacError::VerificationFailed);
}

TEST(Ifac, AnyAlteredByteFailsVerification) {
  const std::size_t n = 8;
  IfacIdentity ifac = derive(n);
  const Bytes packet = sample_packet(24);
  const Bytes frame = ifac_apply(ifac, packet).value();
  // Every byte, the code included; bit 7 of the first byte is left alone
  // because clearing it is a different error.
  for (std::size_t i = 0; i < frame.size(); ++i) {
    Bytes altered = frame;
    altered[i] ^= 0x01;
    auto result = ifac_verify(ifac, altered);
    ASSERT_FALSE(result) << "byte " << i;
    EXPECT_EQ(result.error(), IfacError::VerificationFailed) << "byte " << i;
  }
}

TEST(Ifac, MalformedFramesAreRefusedBeforeAnySignature) {
  const std::size_t n = 16;
  IfacIdentity full = derive(n);
  // Without a private key any signature attempt would give IdentityError, so
  // the frame errors below prove they come first.
  IfacIdentity public_only{n, full.key, identity_from_public_key(get_public_key(full.identity)).value()};

  Bytes frame = ifac_apply(full, sample_packet(10)).value();
  Bytes unflagged = frame;
  unflagged[0] &= 0x7F;
  EXPECT_EQ(ifac_verify(public_only, unflagged).error(), IfacError::MissingIfacFlag);
  EXPECT_EQ(ifac_verify(full, unflagged).error(), IfacError::MissingIfacFlag);

  Bytes short_frame(n + 1, 0xFF);
  EXPECT_EQ(ifac_verify(public_only, short_frame).error(), IfacError::PacketTooShort);
  EXPECT_EQ(ifac_verify(full, short_frame).error(), IfacError::PacketTooShort);
  // n + 2 bytes is long enough to be checked at all.
  EXPECT_EQ(ifac_verify(full, Bytes(n + 2, 0xFF)).error(), IfacError::VerificationFailed);

  EXPECT_EQ(ifac_apply(full, Bytes{0x00}).error(), IfacError::PacketTooShort);

  EXPECT_EQ(ifac_verify(public_only, frame).error(), IfacError::IdentityError);
  EXPECT_EQ(ifac_apply(public_only, sample_packet(10)).error(), IfacError::IdentityError);
}

TEST(Ifac, FramesBeyondTheMaskLengthAreRefused) {
  for (std::size_t n : {1u, 64u}) {
    SCOPED_TRACE("size " + std::to_string(n));
    IfacIdentity ifac = derive(n);
    Bytes packet(IFAC_MAX_FRAME_SIZE - n);
    for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i);
    packet[0] = 0x00;

    // The largest packet that fits: the frame fills the whole key stream.
    auto frame = ifac_apply(ifac, packet);
    ASSERT_TRUE(frame) << debug_text(frame.error());
    EXPECT_EQ(frame->size(), IFAC_MAX_FRAME_SIZE);
    EXPECT_EQ(ifac_verify(ifac, *frame).value(), packet);
    EXPECT_EQ(oracle(request("verify", n, *frame)), std::vector<std::string>{to_hex(packet)});

    packet.push_back(0x00);
    auto too_long = ifac_apply(ifac, packet);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), IfacError::FrameTooLong);

    frame->push_back(0x00);
    auto too_long_frame = ifac_verify(ifac, *frame);
    ASSERT_FALSE(too_long_frame);
    EXPECT_EQ(too_long_frame.error(), IfacError::FrameTooLong);
  }
}

}  // namespace
}  // namespace quonet_core
