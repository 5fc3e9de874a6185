/*
 * Proves over a socket that both ends hold the same key, without sending the key. One side sends a
 * nonce in a challenge, the other returns a keyed hash of it, and the first replies with a
 * verdict. Both sides hash the challenge without its prefix, so the two views must stay the same.
 * The answer is HMAC-SHA256 behind a digest tag or a bare HMAC-MD5, and the latter reuses a
 * context kept per thread.
 */
#include "quonet_std/rpc/auth.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "quonet_core/crypto/hmac.h"

namespace quonet_std::rpc {

namespace {

constexpr std::size_t RPC_MD5_SIZE = 16;
// Eight bytes of digest tag and 32 of HMAC-SHA256. The 8 must equal the length of RPC_DIGEST_TAG,
// as rpc_answer_valid copies both parts into an array of this size.
constexpr std::size_t RPC_SHA256_ANSWER_SIZE = 8 + 32;

// Ends the process because rpc_hmac_md5 has no way to return an error, and its zero-filled tag
// must not pass for a result.
[[noreturn]] void rpc_md5_abort(const char* what) {
  std::fprintf(stderr, "quonet: HMAC-MD5 %s failed\n", what);
  std::abort();
}

// HMAC-MD5 stays only because older peers answer with it; the algorithm is
// fetched once and each thread keeps one context bound to MD5.
struct RpcMd5Context {
  EVP_MAC_CTX* ctx = nullptr;
  RpcMd5Context() {
    // A function-local static is initialised once even when several threads arrive together; the
    // contexts of all threads share it.
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) rpc_md5_abort("fetch");
    ctx = EVP_MAC_CTX_new(mac);
    char digest[] = "MD5";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (ctx == nullptr || EVP_MAC_CTX_set_params(ctx, params) != 1) rpc_md5_abort("context set-up");
  }
  ~RpcMd5Context() { EVP_MAC_CTX_free(ctx); }
};

// Initialising with the key starts a new computation, so nothing from the thread's previous call
// remains in the reused context.
std::array<std::uint8_t, RPC_MD5_SIZE> rpc_hmac_md5(const RpcKey& key, ByteView data) {
  thread_local RpcMd5Context context;
  std::array<std::uint8_t, RPC_MD5_SIZE> tag{};
  std::size_t len = 0;
  if (EVP_MAC_init(context.ctx, key.bytes().data(), key.bytes().size(), nullptr) != 1 ||
      EVP_MAC_update(context.ctx, data.data(), data.size()) != 1 ||
      EVP_MAC_final(context.ctx, tag.data(), &len, tag.size()) != 1 || len != RPC_MD5_SIZE) {
    rpc_md5_abort("computation");
  }
  return tag;
}

// The length is compared first, so input shorter than the prefix is refused without reading past
// its end.
bool rpc_starts_with(ByteView bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

bool rpc_equal_text(ByteView bytes, std::string_view text) {
  return bytes.size() == text.size() && rpc_starts_with(bytes, text);
}

}  // namespace

// The result is prefix, digest tag, nonce. The tag asks the answering side for SHA-256.
Bytes build_rpc_challenge(const RpcNonce& nonce) {
  Bytes out;
  out.reserve(RPC_CHALLENGE_PREFIX.size() + RPC_DIGEST_TAG.size() + nonce.size());
  out.insert(out.end(), RPC_CHALLENGE_PREFIX.begin(), RPC_CHALLENGE_PREFIX.end());
  out.insert(out.end(), RPC_DIGEST_TAG.begin(), RPC_DIGEST_TAG.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  return out;
}

// The challenge decides the algorithm: with the digest tag after the prefix the answer is 40
// bytes, tag and HMAC-SHA256; without it, 16 bytes of HMAC-MD5.
std::expected<Bytes, RpcError> rpc_challenge_answer(const RpcKey& key, ByteView challenge) {
  if (!rpc_starts_with(challenge, RPC_CHALLENGE_PREFIX)) {
    return std::unexpected(RpcError::invalid_message_format("missing #CHALLENGE# prefix"));
  }
  const ByteView message = challenge.subspan(RPC_CHALLENGE_PREFIX.size());
  Bytes answer;
  if (rpc_starts_with(message, RPC_DIGEST_TAG)) {
    // The hash covers the digest tag as well as the nonce, just as deliver_challenge checks it.
    const auto tag = quonet_core::crypto::hmac_sha256(key.bytes(), message);
    answer.reserve(RPC_SHA256_ANSWER_SIZE);
    answer.insert(answer.end(), RPC_DIGEST_TAG.begin(), RPC_DIGEST_TAG.end());
    answer.insert(answer.end(), tag.begin(), tag.end());
  } else {
    const auto tag = rpc_hmac_md5(key, message);
    answer.assign(tag.begin(), tag.end());
  }
  return answer;
}

// The answer's length selects the algorithm, and a length other than 16 or 40 is refused.
// CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not show
// how much of an answer matched.
bool rpc_answer_valid(const RpcKey& key, ByteView authenticated_part, ByteView answer) {
  if (answer.size() == RPC_MD5_SIZE) {
    const auto expected = rpc_hmac_md5(key, authenticated_part);
    return CRYPTO_memcmp(expected.data(), answer.data(), RPC_MD5_SIZE) == 0;
  }
  if (answer.size() == RPC_SHA256_ANSWER_SIZE) {
    const auto expected = quonet_core::crypto::hmac_sha256(key.bytes(), authenticated_part);
    // Tag and digest are checked together so a wrong tag costs the same time.
    std::array<std::uint8_t, RPC_SHA256_ANSWER_SIZE> full{};
    std::copy(RPC_DIGEST_TAG.begin(), RPC_DIGEST_TAG.end(), full.begin());
    std::copy(expected.begin(), expected.end(), full.begin() + RPC_DIGEST_TAG.size());
    return CRYPTO_memcmp(full.data(), answer.data(), full.size()) == 0;
  }
  return false;
}

// Writes the challenge, reads the answer and writes the verdict, in the order answer_challenge
// expects. A failed write or read of the first two steps ends the exchange with that error and no
// verdict.
asio::awaitable<std::expected<void, RpcError>> deliver_challenge(RpcSocket& socket, const RpcKey& key,
                                                                 const RpcNonce& nonce) {
  Bytes challenge = build_rpc_challenge(nonce);
  if (auto written = co_await write_frame(socket, challenge); !written) co_return written;
  auto answer = co_await read_frame(socket, RPC_READ_CEILING);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const bool valid = rpc_answer_valid(key, ByteView(challenge).subspan(RPC_CHALLENGE_PREFIX.size()), *answer);
  const std::string_view verdict = valid ? RPC_WELCOME : RPC_FAILURE;
  // The result of this write is looked at only after the verdict itself, so a failed write cannot
  // replace a refusal.
  auto written = co_await write_frame(socket, quonet_core::as_bytes(verdict));
  // A refusal stays a refusal even when the peer is gone before its verdict.
  if (!valid) co_return std::unexpected(RpcError::authentication_failed());
  if (!written) co_return written;
  co_return std::expected<void, RpcError>{};
}

// The counterpart of deliver_challenge. It returns success only once the other side's verdict has
// arrived.
asio::awaitable<std::expected<void, RpcError>> answer_challenge(RpcSocket& socket, const RpcKey& key) {
  auto challenge = co_await read_frame(socket, RPC_READ_CEILING);
  if (!challenge) co_return std::unexpected(std::move(challenge.error()));
  auto answer = rpc_challenge_answer(key, *challenge);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (auto written = co_await write_frame(socket, *answer); !written) co_return written;
  auto verdict = co_await read_frame(socket, RPC_READ_CEILING);
  if (!verdict) co_return std::unexpected(std::move(verdict.error()));
  // The verdict must match the welcome text in full; a longer frame that merely starts with it
  // counts as a refusal.
  if (!rpc_equal_text(*verdict, RPC_WELCOME)) co_return std::unexpected(RpcError::authentication_failed());
  co_return std::expected<void, RpcError>{};
}

}  // namespace quonet_std::rpc
