/*
 * Prepares what an I2P interface needs before it carries packets: a random session nickname, a
 * stream to a peer, or an endpoint session with its address. Both session functions open the SAM
 * session first and keep its control connection in their result, because the session ends when
 * that connection closes. A failing SAM step returns its error, and the connections held so far
 * close with the frame.
 */
#include "quonet_std/interfaces/i2p/session_setup.h"

#include <sys/random.h>

#include <cerrno>
#include <utility>

#include "quonet_std/interfaces/i2p/key_file.h"

namespace quonet_std::interfaces::i2p {

std::string sam_nickname_from(const std::array<std::uint8_t, 6>& bytes) {
  std::string nickname = "varimesh-";
  // The bytes 0, 1, 25, 26, 27 and 255 give a, b, z, a, b and v, as 255 modulo 26 is 21.
  for (const std::uint8_t b : bytes) nickname.push_back(static_cast<char>('a' + b % 26));
  return nickname;
}

std::expected<std::string, SamError> make_sam_nickname() {
  std::array<std::uint8_t, 6> bytes{};
  ssize_t n = 0;
  do {
    n = ::getrandom(bytes.data(), bytes.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(bytes.size())) {
    // errno has a meaning only after a negative return; a short count does not set it, so EIO is
    // reported for that case.
    const int code = n < 0 ? errno : EIO;
    return std::unexpected(
        SamError::io_error(std::error_code(code, std::system_category()), "could not draw a session nickname"));
  }
  return sam_nickname_from(bytes);
}

bool i2p_peer_is_name(std::string_view peer) { return peer.size() >= 4 && peer.ends_with(".i2p"); }

asio::awaitable<std::expected<I2pPeerStream, SamError>> open_i2p_peer_stream(const SamBridge& bridge,
                                                                             std::string_view nickname,
                                                                             std::string_view peer,
                                                                             std::chrono::nanoseconds timeout) {
  // Each SAM step greets and then sends its command, with `timeout` for either. A name takes three
  // steps, so 10 s allows up to 60 s, connects not counted; a destination takes two, up to 40 s.
  auto session = co_await open_stream_session(bridge, nickname, "TRANSIENT", timeout);
  if (!session) co_return std::unexpected(std::move(session.error()));
  std::string destination(peer);
  if (i2p_peer_is_name(peer)) {
    auto looked_up = co_await lookup_name(bridge, peer, timeout);
    if (!looked_up) co_return std::unexpected(std::move(looked_up.error()));
    destination = std::move(*looked_up);
  }
  auto stream = co_await connect_stream(bridge, nickname, destination, timeout);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return I2pPeerStream{std::move(session->control), std::move(*stream)};
}

asio::awaitable<std::expected<I2pEndpointSession, SamError>> open_i2p_endpoint_session(
    const SamBridge& bridge, std::string_view nickname, const std::filesystem::path& key_path,
    std::chrono::nanoseconds timeout) {
  // A key that exists but cannot be read now must not be taken for "no key":
  // a fresh one would replace the endpoint's permanent address.
  auto stored = load_i2p_key(key_path);
  if (!stored) {
    // A code of zero would read as success, so it becomes EIO.
    const int code = stored.error().code != 0 ? stored.error().code : EIO;
    co_return std::unexpected(SamError::io_error(std::error_code(code, std::system_category()),
                                                 "could not read I2P key " + key_path.string()));
  }
  // The outer layer tells whether the read worked, the inner one whether a key was there, so
  // `**stored` is reached only when both hold.
  const bool transient = !stored->has_value();
  const std::string destination = transient ? std::string("TRANSIENT") : **stored;
  auto session = co_await open_stream_session(bridge, nickname, destination, timeout);
  if (!session) co_return std::unexpected(std::move(session.error()));

  std::string private_key = destination;
  if (transient) {
    const std::string* generated = session->reply.field("DESTINATION");
    if (generated == nullptr) {
      co_return std::unexpected(SamError::protocol("SESSION STATUS missing generated DESTINATION"));
    }
    private_key = *generated;
  }
  // A stored key is parsed here as well, since the address is derived from the public part alone.
  auto public_destination = destination_from_private_key(private_key);
  if (!public_destination) co_return std::unexpected(std::move(public_destination.error()));
  if (transient) {
    // Checked before it is stored: a stored key is never replaced, so a bad
    // one would fail every later session. One that cannot be stored still
    // serves this session; the failure is logged and the next session
    // creates another.
    (void)persist_i2p_key(key_path, private_key);
  }
  co_return I2pEndpointSession{std::move(session->control), i2p_b32_address(*public_destination)};
}

}  // namespace quonet_std::interfaces::i2p
