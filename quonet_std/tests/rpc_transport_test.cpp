// Pure parts of the RPC transport: length checks of frames, abstract socket
// addresses, the key of an identity, and our own I/O errors' kinds.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "quonet_core/hash.h"
#include "quonet_core/identity.h"
#include "quonet_std/rpc/authkey.h"
#include "quonet_std/rpc/frame.h"
#include "quonet_std/rpc/io_errors.h"
#include "quonet_std/rpc/socket_address.h"

namespace quonet_std::rpc {
namespace {

// The ceiling itself is still allowed: 65536 passes and 65537 fails. The top bit is judged before
// the ceiling, since 0xFFFFFFFF is above the write ceiling too but gets the text about the large
// format.
TEST(RpcFrameLength, CeilingAndTopBit) {
  struct Case {
    std::uint32_t length;
    std::size_t ceiling;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {0, RPC_READ_CEILING, nullptr},
      {65536, RPC_READ_CEILING, nullptr},
      {65537, RPC_READ_CEILING, "message length 65537 exceeds ceiling 65536"},
      {0x80000000u, RPC_READ_CEILING, "large message format not supported"},
      {0xFFFFFFFFu, RPC_WRITE_CEILING, "large message format not supported"},
      {134217728, RPC_WRITE_CEILING, nullptr},
      {134217729, RPC_WRITE_CEILING, "message length 134217729 exceeds ceiling 134217728"},
  };
  for (const auto& c : cases) {
    // Adds the length to any failure message, since the checks below would otherwise not tell
    // which case failed.
    SCOPED_TRACE(c.length);
    auto checked = check_frame_length(c.length, c.ceiling);
    if (c.error == nullptr) {
      ASSERT_TRUE(checked.has_value());
      EXPECT_EQ(*checked, c.length);
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), RpcError::invalid_message_format(c.error));
    }
  }
}

// An abstract name starts with a NUL and isn't terminated, so the address length has to say where
// it ends: the family field, one NUL and 107 bytes of name.
TEST(RpcSocketAddress, AbstractNameWithExplicitLength) {
  const std::string longest(107, 'n');
  auto address = abstract_socket_addr(longest);
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ(address->length, sizeof(sa_family_t) + 1 + 107);
  EXPECT_EQ(address->addr.sun_family, AF_UNIX);
  EXPECT_EQ(address->addr.sun_path[0], '\0');
  // Built with an explicit count, because no terminator is promised after the name.
  EXPECT_EQ(std::string(address->addr.sun_path + 1, 107), longest);

  // One byte more than the longest name. With the leading NUL it would need 109 bytes, and
  // sun_path on Linux has 108.
  auto too_long = abstract_socket_addr(std::string(108, 'n'));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), std::errc::invalid_argument);
  EXPECT_EQ(too_long.error().message(), "abstract socket name must be shorter than SUN_LEN");

  EXPECT_EQ(rpc_socket_name("default"), "vns/default/rpc");
}

// Comparing an error code with std::errc asks for equivalence, not for the same category and
// number. Callers can therefore test for timed_out while the message keeps the RPC's own wording.
TEST(RpcIoErrors, CompareAsTheirKind) {
  const auto timed_out = RpcError::io_error(make_error_code(RpcIoErrc::CallTimedOut));
  EXPECT_EQ(timed_out.io, std::errc::timed_out);
  EXPECT_EQ(timed_out.display(), "I/O error: shared-instance RPC did not complete within 5 s");
  EXPECT_EQ(make_error_code(RpcIoErrc::RandomSourceFailed), std::errc::io_error);
}

TEST(RpcAuthkey, Sha256OfThePrivateKeyOrTheIdentityError) {
  quonet_core::Bytes private_key(64);
  // Multiplying by 7 and wrapping at 256 gives 64 different bytes (1, 8, 15 and so on), so a
  // shifted or shortened key would change the hash.
  for (std::size_t i = 0; i < private_key.size(); ++i) private_key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  auto identity = quonet_core::identity_from_private_key(private_key);
  ASSERT_TRUE(identity.has_value());
  auto key = rpc_authkey_from_identity(*identity);
  ASSERT_TRUE(key.has_value());
  const auto expected = quonet_core::full_hash(private_key);
  // Compares as many bytes as the hash has, so the key must be at least that long.
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), key->bytes().begin()));

  // Rebuilt from the public half alone, this identity has nothing to derive the key from, and the
  // identity's own error must come through unchanged.
  auto public_only = quonet_core::identity_from_public_key(quonet_core::get_public_key(*identity));
  ASSERT_TRUE(public_only.has_value());
  auto refused = rpc_authkey_from_identity(*public_only);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), quonet_core::IdentityError::NoPrivateKey);
}

}  // namespace
}  // namespace quonet_std::rpc
