/*
 * Tests the receiving side of a resource transfer, from the advertisement through requests, parts,
 * hashmap updates and timeouts to assembly and proof. Whole transfers use the output of a Python
 * sender, which drive_transfer plays back by answering each request the receiver makes. Finer
 * rules are checked on SyntheticResource, whose parts and map hashes are built here without
 * encryption, so it is never assembled. The IncomingResource carries all state between calls, and
 * time is passed in as plain milliseconds, so a test sets the clock itself. The order is fixed:
 * create, receive until the status is Assembling, assemble, then ask for the proof.
 */
#include "quonet_core/resource/incoming.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "quonet_core/msgpack.h"
#include "support/log_capture.h"
#include "support/python.h"

namespace quonet_core::resource {
namespace {

using K = ResourceError::Kind;

// Size limit given to new_incoming_resource in these tests: a transfer size equal to it is
// accepted, one byte more is refused.
constexpr std::uint64_t DAEMON_SIZE_LIMIT = 1048643;
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

Bytes hex(std::string_view text) { return from_hex(text).value(); }

// 64 bytes, the length the token key needs here; a test below passes 32 bytes and nothing is
// opened. Different seeds give different keys, which the wrong-key cases use.
Bytes test_key(std::uint8_t seed) {
  Bytes key(64);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i * 3);
  return key;
}

// Everything the Python sender produced for one resource.
struct SenderOutput {
  ResourceAdvertisement adv;
  std::vector<Bytes> parts;
  // Hashmap updates by segment number, ready to hand to apply_hashmap_update. Segment 0 travels in
  // the advertisement, so a transfer asks for segment 1 first.
  std::map<std::uint64_t, Bytes> hmu;
  Bytes proof_payload;
  Bytes data;
  // Absent and present-but-empty are different results, and the transfer test compares both.
  std::optional<Bytes> metadata;
};

SenderOutput run_sender(const std::string& config) {
  auto result = quonet_test::run_python("resource_sender.py", {}, config);
  EXPECT_EQ(result.status, 0) << result.out;
  SenderOutput out;
  std::istringstream in(result.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    // Declared inside the loop so that a line with fewer words leaves the rest empty instead of
    // keeping text from the line before.
    std::string kind, a, b;
    words >> kind >> a >> b;
    if (kind == "adv") {
      out.adv = unpack_resource_advertisement(hex(a)).value();
    } else if (kind == "part") {
      out.parts.push_back(hex(a));
    } else if (kind == "hmu") {
      out.hmu[std::stoull(a)] = hex(b);
    } else if (kind == "proof") {
      out.proof_payload = hex(a);
    } else if (kind == "data") {
      out.data = hex(a);
    } else if (kind == "meta" && a != "-") {
      // A dash means no metadata. A "meta" line with nothing after it still sets the field, to
      // zero bytes, which is how empty metadata is told from none.
      out.metadata = hex(a);
    }
  }
  return out;
}

std::string sender_config(const Bytes& key, const Bytes& data, std::optional<std::string> metadata_hex, bool compress,
                          std::uint64_t part_size, const std::string& extra = "") {
  // The JSON is joined by hand. Null metadata and an empty string mean different things to the
  // sender, so the optional is written out as one or the other. The IV, prefix and random hash are
  // fixed to make each run repeatable.
  std::string config = "{\"key\":\"" + to_hex(key) + "\",\"data\":\"" + to_hex(data) +
                       "\",\"metadata\":" + (metadata_hex ? "\"" + *metadata_hex + "\"" : std::string("null")) +
                       ",\"compress\":" + (compress ? "true" : "false") +
                       ",\"part_size\":" + std::to_string(part_size) +
                       ",\"iv\":\"000102030405060708090a0b0c0d0e0f\",\"prefix\":\"a1b2c3d4\","
                       "\"random_hash\":\"5e6f7a8b\"";
  // `extra` is raw JSON members without a leading comma; tests use it to set the segment index or
  // replace the payload.
  if (!extra.empty()) config += "," + extra;
  return config + "}";
}

Bytes sample_data(std::size_t n, std::uint32_t seed) {
  Bytes out(n);
  // Start value of a 32-bit xorshift, which would stay at zero forever if it began there. The
  // multiplication wraps modulo 2^32 and spreads nearby seeds apart. The bytes repeat from run to
  // run but have no pattern that would compress well.
  std::uint32_t s = seed * 2654435761u + 7;
  for (auto& b : out) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    b = static_cast<std::uint8_t>(s);
  }
  return out;
}

// Plays the sender's side of the conversation from the Python sender's
// parts and updates: answers each request with the parts whose map hashes
// it names, and an exhausted request with the hashmap segment that follows
// the last map hash it carries. Returns the number of requests answered.
std::size_t drive_transfer(IncomingResource& res, const SenderOutput& sender, Bytes request, std::uint64_t& now) {
  // Requests name parts by 4-byte map hash, not by index, so the hashes are computed here from the
  // parts themselves and searched for each request.
  std::vector<PartHash> maps;
  for (const auto& p : sender.parts) maps.push_back(part_map_hash(p, sender.adv.random_hash));
  std::size_t requests = 0;
  float progress = 0.0f;
  // The cap on requests ends the loop if the receiver keeps asking without getting anywhere.
  while (res.status == ResourceStatus::Transferring && requests < 10000) {
    ++requests;
    EXPECT_GE(request.size(), 33u);
    const bool exhausted = request[0] == PART_REQUEST_EXHAUSTED;
    // A normal request starts with 1 flag byte and the 32-byte resource hash, 33 in all. An
    // exhausted one puts the last known map hash, 4 bytes, between them, which makes 37. In both
    // forms the resource hash is the last 32 bytes of the header.
    const std::size_t header = exhausted ? 37 : 33;
    EXPECT_TRUE(std::equal(res.resource_hash.begin(), res.resource_hash.end(), request.begin() + header - 32));
    std::vector<PartHash> wanted;
    for (std::size_t at = header; at + 4 <= request.size(); at += 4) {
      wanted.push_back(to_array<4>(ByteView(request).subspan(at, 4)));
    }
    std::optional<Bytes> next;
    // Parts go out in index order, whatever order the request lists them in, and each moves the
    // clock on by 7 ms.
    for (std::size_t i = 0; i < maps.size(); ++i) {
      if (std::find(wanted.begin(), wanted.end(), maps[i]) == wanted.end()) continue;
      now += 7;
      auto got = receive_resource_part(res, sender.parts[i], now);
      EXPECT_NE(got.outcome, PartOutcome::Rejected) << "part " << i;
      EXPECT_GE(incoming_progress(res), progress);
      progress = incoming_progress(res);
      // The receiver returns a new request when a round is finished. Keeping it here lets the rest
      // of the loop run before it is answered.
      if (got.outcome == PartOutcome::Request) next = got.request;
    }
    // The update is sent after the parts of the same request. While the receiver waits for it, the
    // last part of the round brings no request, so the next one comes from apply_hashmap_update.
    if (exhausted) {
      const PartHash last = to_array<4>(ByteView(request).subspan(1, 4));
      const auto found = std::find(maps.begin(), maps.end(), last);
      EXPECT_NE(found, maps.end());
      // One past the index of the last known hash, divided by the 74 hashes of a segment. If entry
      // 73 is the last known, 74 / 74 gives segment 1; entry 147 gives 148 / 74 = 2.
      const std::uint64_t segment = static_cast<std::uint64_t>(found - maps.begin() + 1) / 74;
      auto after = apply_hashmap_update(res, now, sender.hmu.at(segment));
      EXPECT_TRUE(after.has_value());
      if (after && res.status == ResourceStatus::Transferring) next = *after;
    }
    if (res.status != ResourceStatus::Transferring) break;
    // Still transferring with no request to answer would mean neither side has anything to send,
    // so the test reports it instead of looping on the old request.
    if (!next) {
      ADD_FAILURE() << "transfer stalled after request " << requests;
      break;
    }
    request = *next;
  }
  return requests;
}

// ---- Whole transfers against the Python sender ------------------------------

TEST(ResourceIncomingTransfer, AssemblesWhatThePythonSenderCutAndProvesIt) {
  struct Case {
    std::string name;
    std::size_t data_len;
    std::optional<std::string> metadata_hex;
    bool compress;
    std::uint64_t part_size;
    std::string extra;
    // The receiver splits metadata off segment 1 only.
    bool expect_metadata_split;
  };
  // 30000 bytes in parts of 64 make at least 469 parts, so the 74 hashes of the advertisement run
  // out several times. The last case sets segment index 2, where the metadata prefix must stay in
  // the data.
  const Case cases[] = {
      {"one part", 300, std::nullopt, false, 464, "", false},
      {"several parts", 3000, std::nullopt, false, 464, "", false},
      {"compressed with metadata", 20000, "6d657461206f6e65", true, 100, "", true},
      {"empty metadata", 500, "", false, 200, "", true},
      {"hundreds of parts over several hashmap updates", 30000, std::nullopt, false, 64, "", false},
      {"segment 2 keeps the metadata prefix as data", 700, "0a0b0c", false, 128,
       "\"segment_index\":2,\"total_segments\":2", false},
  };
  const Bytes key = test_key(9);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = sample_data(c.data_len, static_cast<std::uint32_t>(c.data_len));
    // The first half becomes one repeated byte so that compression has something to shrink; the
    // sample bytes alone would hardly compress.
    if (c.compress) std::fill(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(data.size() / 2), 0x41);
    const SenderOutput sender = run_sender(sender_config(key, data, c.metadata_hex, c.compress, c.part_size, c.extra));
    ASSERT_FALSE(sender.parts.empty());
    std::uint64_t now = 5000;
    // The part size must be the one the sender cut with, because the receiver works out its own
    // part count from it.
    auto start = new_incoming_resource(sender.adv, c.part_size, now, DAEMON_SIZE_LIMIT, ResourceWindowPolicy::Current);
    ASSERT_TRUE(start.has_value()) << display_text(start.error());
    IncomingResource& res = start->resource;
    EXPECT_EQ(res.parts.size(), sender.parts.size());
    // The advertisement carries at most 74 map hashes; the rest must arrive through updates, and
    // the height reaches the part count by the end of the transfer.
    EXPECT_EQ(res.hashmap_height, std::min<std::uint64_t>(sender.parts.size(), 74));

    drive_transfer(res, sender, start->request, now);
    // Receiving the last part does not assemble anything: the status stops at Assembling until
    // assemble_resource is called, and the proof is refused up to then.
    ASSERT_EQ(res.status, ResourceStatus::Assembling);
    EXPECT_EQ(res.hashmap_height, sender.parts.size());
    EXPECT_FLOAT_EQ(incoming_progress(res), 1.0f);
    EXPECT_EQ(resource_proof_data(res), std::unexpected(ResourceError(K::InvalidRequest)));

    auto assembled = assemble_resource(res, key);
    ASSERT_TRUE(assembled.has_value()) << display_text(assembled.error());
    EXPECT_EQ(res.status, ResourceStatus::Complete);
    if (c.expect_metadata_split) {
      EXPECT_EQ(assembled->data, sender.data);
      EXPECT_EQ(assembled->metadata, sender.metadata);
    } else {
      EXPECT_FALSE(assembled->metadata.has_value());
      Bytes whole;
      if (sender.metadata) {
        const auto len = sender.metadata->size();
        // The prefix is the metadata length in three bytes, high byte first. For 0a0b0c it is 00
        // 00 03, so the expected data is 00 00 03 0a 0b 0c followed by the sender's 700 bytes.
        whole = {static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 8),
                 static_cast<std::uint8_t>(len)};
        whole.insert(whole.end(), sender.metadata->begin(), sender.metadata->end());
      }
      whole.insert(whole.end(), sender.data.begin(), sender.data.end());
      EXPECT_EQ(assembled->data, whole);
    }
    EXPECT_EQ(resource_proof_data(res), sender.proof_payload);
  }
}

// ---- Creation ---------------------------------------------------------------

ResourceAdvertisement plain_advertisement(std::uint64_t transfer_size, std::uint32_t part_count) {
  // Just enough for new_incoming_resource to accept it. No map hashes are filled in, and the
  // resource hash is a constant that matches no content, so a resource built on it can be received
  // but not assembled successfully.
  ResourceAdvertisement adv;
  adv.transfer_size = transfer_size;
  adv.data_size = transfer_size;
  adv.part_count = part_count;
  adv.resource_hash.fill(0x11);
  adv.origin_hash.fill(0x11);
  adv.random_hash = {1, 2, 3, 4};
  adv.segment_index = 1;
  adv.total_segments = 1;
  adv.flags.encrypted = true;
  return adv;
}

// Several rows break two rules or sit on a limit, so the table fixes the order of the checks as
// well as the limits. With 1000 bytes and parts of 464 the receiver counts 3 parts: an advertised
// 1 is tolerated, 4 is refused. The row of 2^32 + 1 one-byte parts lifts the size limit so that
// the count check is the one reached.
TEST(ResourceIncomingCreate, ChecksSizesCountsAndPartSizeInOrder) {
  struct Case {
    std::string name;
    std::uint64_t t;
    std::uint64_t d;
    std::uint32_t n;
    std::uint32_t segments;
    std::uint64_t part_size;
    std::uint64_t limit;
    std::optional<ResourceError> error;
  };
  // The most data one segment may hold. The allowance is this times the number of segments, and 0
  // segments counts as 1.
  const std::uint64_t s = 1048575;
  const Case cases[] = {
      {"transfer size at the limit", 1048643, 1000, 2261, 1, 464, DAEMON_SIZE_LIMIT, std::nullopt},
      {"one byte over the limit", 1048644, 1000, 0, 1, 464, DAEMON_SIZE_LIMIT, K::ResourceTooLarge},
      {"too large wins over a bad data size", 1048644, 5 * s, 0, 1, 464, DAEMON_SIZE_LIMIT, K::ResourceTooLarge},
      {"data size of one segment with l = 0", 1000, s, 0, 0, 464, DAEMON_SIZE_LIMIT, std::nullopt},
      {"data size one over with l = 0", 1000, s + 1, 0, 0, 464, DAEMON_SIZE_LIMIT, K::InvalidAdvertisement},
      {"data size of three segments", 1000, 3 * s, 0, 3, 464, DAEMON_SIZE_LIMIT, std::nullopt},
      {"data size one over three segments", 1000, 3 * s + 1, 0, 3, 464, DAEMON_SIZE_LIMIT, K::InvalidAdvertisement},
      {"part size 0", 1000, 1000, 0, 1, 0, DAEMON_SIZE_LIMIT, K::InvalidRequest},
      {"advertised count below ours", 1000, 1000, 1, 1, 464, DAEMON_SIZE_LIMIT, std::nullopt},
      {"advertised count above ours", 1000, 1000, 4, 1, 464, DAEMON_SIZE_LIMIT, K::InvalidAdvertisement},
      {"count beyond 32 bits", (std::uint64_t{1} << 32) + 1, 1000, 0, 1, 1, U64_MAX, K::InvalidAdvertisement},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto adv = plain_advertisement(c.t, c.n);
    adv.data_size = c.d;
    adv.total_segments = c.segments;
    auto start = new_incoming_resource(adv, c.part_size, 0, c.limit, ResourceWindowPolicy::Current);
    if (c.error) {
      ASSERT_FALSE(start.has_value());
      EXPECT_EQ(start.error(), *c.error);
    } else {
      ASSERT_TRUE(start.has_value());
      // Division rounded up: (1000 + 463) / 464 = 3. The resource must keep this count in
      // part_count, even where the advertisement gave a smaller one.
      const std::uint64_t own = (c.t + c.part_size - 1) / c.part_size;
      EXPECT_EQ(start->resource.parts.size(), own);
      EXPECT_EQ(start->resource.part_count, own);
      EXPECT_EQ(start->resource.status, ResourceStatus::Transferring);
    }
  }
}

// ---- Requesting --------------------------------------------------------------

// A resource of `count` parts of 10 bytes each whose advertisement carries
// min(count, 74) map hashes.
struct SyntheticResource {
  // Parts and their map hashes by index. Expected requests and updates are built from these,
  // independently of what the receiver has stored.
  std::vector<Bytes> parts;
  std::vector<PartHash> maps;
  IncomingResource res;
  Bytes first_request;

  // `now` becomes the time of the first request, so the default of 1000 is the base for the
  // elapsed times and deadlines the tests expect.
  explicit SyntheticResource(std::size_t count, std::uint64_t now = 1000) {
    auto adv = plain_advertisement(count * 10, static_cast<std::uint32_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
      Bytes p(10);
      // Neighbouring parts get different bytes, and so different map hashes; a part is recognised
      // by its hash alone, so equal ones would blur which slot it fills.
      for (std::size_t j = 0; j < p.size(); ++j) p[j] = static_cast<std::uint8_t>(i * 31 + j + (i >> 8));
      maps.push_back(part_map_hash(p, adv.random_hash));
      // Stops after 74 hashes, as the advertisement does, so larger resources begin with part of
      // their hashmap unknown.
      if (i < 74) adv.hashmap.insert(adv.hashmap.end(), maps.back().begin(), maps.back().end());
      parts.push_back(std::move(p));
    }
    auto start = new_incoming_resource(adv, 10, now, DAEMON_SIZE_LIMIT, ResourceWindowPolicy::Current).value();
    res = std::move(start.resource);
    first_request = std::move(start.request);
  }

  // Builds the exact bytes expected of a request: flag, the map hash of part `last` if given, the
  // resource hash, then the hashes of parts `from` up to but not including `to`.
  Bytes request(std::uint8_t flag, std::optional<std::size_t> last, std::size_t from, std::size_t to) const {
    Bytes out{flag};
    if (last) out.insert(out.end(), maps[*last].begin(), maps[*last].end());
    out.insert(out.end(), res.resource_hash.begin(), res.resource_hash.end());
    for (std::size_t i = from; i < to; ++i) out.insert(out.end(), maps[i].begin(), maps[i].end());
    return out;
  }

  // Builds an update payload: resource hash, a two-element array marker, the segment number, then
  // the hashes as a bin. The segment comes in already encoded so that tests can pick its width.
  Bytes hmu(ByteView segment_encoding, std::size_t from, std::size_t to) const {
    Bytes out(res.resource_hash.begin(), res.resource_hash.end());
    out.push_back(0x92);
    out.insert(out.end(), segment_encoding.begin(), segment_encoding.end());
    Bytes entries;
    for (std::size_t i = from; i < to; ++i) entries.insert(entries.end(), maps[i].begin(), maps[i].end());
    msgpack::write_bin(out, entries);
    return out;
  }
};

TEST(ResourceIncomingRequest, WalksTheWindowUntilTheHashmapRunsOutThenWaitsForTheUpdate) {
  quonet_test::LogCapture log;
  SyntheticResource s(100);
  // A new resource asks for four parts, the starting window, with no last hash because more of the
  // hashmap is still known.
  EXPECT_EQ(s.first_request, s.request(PART_REQUEST_MORE, std::nullopt, 0, 4));

  std::uint64_t now = 1000;
  Bytes request = s.first_request;
  std::size_t next = 0;
  bool saw_exhausted = false;
  while (next < 74) {
    const bool exhausted = request[0] == PART_REQUEST_EXHAUSTED;
    // The number of parts requested follows from the length: after a 33- or 37-byte header, each
    // hash takes 4 bytes.
    const std::size_t asked = (request.size() - (exhausted ? 37 : 33)) / 4;
    // Read again every round, since the window may change when a round is completed.
    const std::size_t window = s.res.window.window;
    // Always the next missing parts from the consecutive height, as many
    // as the window allows and the hashmap knows.
    if (next + window > 74) {
      // A window that ends exactly at 74 still counts as an ordinary request; one that would reach
      // beyond it is cut at 74 and marked exhausted, with the hash of part 73 to tell the sender
      // where to continue.
      ASSERT_TRUE(exhausted);
      EXPECT_EQ(request, s.request(PART_REQUEST_EXHAUSTED, 73, next, 74));
      EXPECT_TRUE(s.res.waiting_for_hmu);
      saw_exhausted = true;
    } else {
      EXPECT_EQ(request, s.request(PART_REQUEST_MORE, std::nullopt, next, next + window));
    }
    // Overwritten by each part, so after the loop it holds the outcome of the last one, the only
    // part that can finish the round.
    ReceivedPart got;
    for (std::size_t i = 0; i < asked; ++i) got = receive_resource_part(s.res, s.parts[next + i], now += 10);
    next += asked;
    if (saw_exhausted) {
      // The round is over, but the next request must follow the update.
      EXPECT_EQ(got.outcome, PartOutcome::Accepted);
      break;
    }
    ASSERT_EQ(got.outcome, PartOutcome::Request);
    request = got.request;
  }
  ASSERT_TRUE(saw_exhausted);
  EXPECT_EQ(next, 74u);
  bool logged_wait = false;
  for (const auto& l : log.lines()) logged_wait |= l.text.starts_with("Window complete but waiting_for_hmu=true");
  EXPECT_TRUE(logged_wait);

  const Bytes segment_one{0x01};
  // Segment 1 begins at slot 74, and this resource has 26 parts left, so the height ends at 100.
  // The update must clear the wait and return the request that the finished round held back.
  auto after = apply_hashmap_update(s.res, now, s.hmu(segment_one, 74, 100));
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(s.res.waiting_for_hmu);
  EXPECT_EQ(s.res.hashmap_height, 100u);
  EXPECT_EQ(*after, s.request(PART_REQUEST_MORE, std::nullopt, 74, 74 + s.res.window.window));
}

TEST(ResourceIncomingRequest, ExhaustedWithoutAKnownLastEntrySendsZeros) {
  auto adv = plain_advertisement(100, 0);  // 10 parts, no map hashes at all
  quonet_test::LogCapture log;
  auto start = new_incoming_resource(adv, 10, 0, DAEMON_SIZE_LIMIT, ResourceWindowPolicy::Current).value();
  // The exhausted flag with four zero bytes where the last known hash would go, because no entry
  // is known. The header keeps its 37 bytes and no part hashes follow it.
  Bytes expected{0xFF, 0, 0, 0, 0};
  expected.insert(expected.end(), adv.resource_hash.begin(), adv.resource_hash.end());
  EXPECT_EQ(start.request, expected);
  bool warned = false;
  for (const auto& l : log.lines()) warned |= l.text == "REQ: HASHMAP_EXHAUSTED but hashmap_height=0!";
  EXPECT_TRUE(warned);
}

// ---- Receiving parts ----------------------------------------------------------

TEST(ResourceIncomingPart, MatchesOnlyMissingPartsWithinWindowPlusFour) {
  struct Case {
    std::string name;
    std::size_t part;
    bool accepted;
  };
  // A fresh resource: consecutive height 0, window 4, so slots 0..7 match.
  const Case cases[] = {
      {"requested part", 0, true},
      {"last slot of the slack", 7, true},
      {"first slot beyond the slack", 8, false},
      {"far beyond", 60, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quonet_test::LogCapture log;
    SyntheticResource s(100);
    // Slot 7 was never requested, yet it is accepted, since the search covers the window of 4 plus
    // 4 more. Slot 8 has a correct hash too and is refused for its position alone.
    auto got = receive_resource_part(s.res, s.parts[c.part], 2000);
    EXPECT_EQ(got.outcome == PartOutcome::Accepted, c.accepted);
    EXPECT_EQ(s.res.parts[c.part].has_value(), c.accepted);
    if (!c.accepted) {
      const auto rejects = log.events("RESOURCE_PART_REJECT");
      ASSERT_EQ(rejects.size(), 1u);
      EXPECT_EQ(rejects[0].text, "RESOURCE_PART_REJECT rh=" + to_hex(s.res.resource_hash) +
                                     " reason=no_matching_hash mh=" + to_hex(s.maps[c.part]) +
                                     " consecutive=0 win_start=0 win_end=8");
      // A refused part must leave the round's counters as they were, or a stray part could end the
      // round early.
      EXPECT_EQ(s.res.outstanding, 4u);
      EXPECT_EQ(s.res.round_parts, 0u);
    } else {
      EXPECT_EQ(log.events("RESOURCE_PART_RX").size(), 1u);
      // One accepted part takes one off the four outstanding, even when it was not among those
      // requested.
      EXPECT_EQ(s.res.outstanding, 3u);
    }
  }
}

// With three parts the starting window covers all of them. Part 1 takes outstanding from 3 to 2,
// its repeat leaves it at 2, part 0 brings it to 1 and part 2 completes the transfer. The round is
// logged once, with t=40 counted from the request at 1000 to the last part at 1040.
TEST(ResourceIncomingPart, DuplicatesAndPartsOfAFinishedTransferAreRejected) {
  quonet_test::LogCapture log;
  SyntheticResource s(3);
  EXPECT_EQ(receive_resource_part(s.res, s.parts[1], 1010).outcome, PartOutcome::Accepted);
  EXPECT_EQ(receive_resource_part(s.res, s.parts[1], 1020).outcome, PartOutcome::Rejected);
  EXPECT_EQ(s.res.outstanding, 2u);
  EXPECT_EQ(receive_resource_part(s.res, s.parts[0], 1030).outcome, PartOutcome::Accepted);
  EXPECT_EQ(receive_resource_part(s.res, s.parts[2], 1040).outcome, PartOutcome::Complete);
  EXPECT_EQ(s.res.status, ResourceStatus::Assembling);
  const auto rounds = log.events("RESOURCE_RW");
  ASSERT_EQ(rounds.size(), 1u);
  const std::vector<std::pair<std::string, std::string>> rw_fields = {{"rh", to_hex(s.res.resource_hash)},
                                                                      {"round", "1"},
                                                                      {"window", std::to_string(s.res.window.window)},
                                                                      {"wmax", std::to_string(s.res.window.window_max)},
                                                                      {"rate", "1000"},
                                                                      {"outst", "0"},
                                                                      {"t", "40"}};
  EXPECT_EQ(rounds[0].fields, rw_fields);
  log.clear();
  // The status test comes before any hash search: part 2 is a known part, yet the logged reason is
  // not_transferring with status 5, the Assembling state.
  EXPECT_EQ(receive_resource_part(s.res, s.parts[2], 1050).outcome, PartOutcome::Rejected);
  const auto rejects = log.events("RESOURCE_PART_REJECT");
  ASSERT_EQ(rejects.size(), 1u);
  EXPECT_EQ(rejects[0].text,
            "RESOURCE_PART_REJECT rh=" + to_hex(s.res.resource_hash) + " reason=not_transferring status=5");
  EXPECT_EQ(log.events("RESOURCE_RW").size(), 0u);
}

TEST(ResourceIncomingPart, GapRingAndFirstPartRate) {
  SyntheticResource s(20, 1000);
  // First part 500 ms after the request: 10 bytes per part -> 20 B/s.
  receive_resource_part(s.res, s.parts[0], 1500);
  // 10 bytes in 500 ms is 20 bytes a second. The first part has no earlier arrival to measure
  // from, so it sets this rate and adds no gap.
  EXPECT_EQ(s.res.first_part_rate, 20u);
  EXPECT_EQ(s.res.gap_count, 0);
  receive_resource_part(s.res, s.parts[1], 1600);
  // The gap is 70000 ms, more than a 16-bit ring entry can hold. It is stored as 65535; a plain
  // cast would have made it 4464.
  receive_resource_part(s.res, s.parts[2], 1600 + 70000);  // capped at 65535
  EXPECT_EQ(s.res.gap_count, 2);
  EXPECT_EQ(s.res.gap_ring[0], 100);
  EXPECT_EQ(s.res.gap_ring[1], 65535);
  // The 32-bit arrival time wraps; the gap across the wrap is still small.
  s.res.last_part_arrival = 0xFFFFFFF0u;
  // The new time is 0x10 in its low 32 bits. Subtracting 0xFFFFFFF0 in 32-bit arithmetic gives
  // 0x20, the true distance across the wrap.
  receive_resource_part(s.res, s.parts[3], (std::uint64_t{1} << 32) + 0x10);
  EXPECT_EQ(s.res.gap_ring[2], 0x20);
}

// The first part adds no gap, so the counter begins at 0. After 7 it goes back to 4 rather than 0:
// a value of 4 or more then says that all four ring slots are filled, while the value modulo 4
// still gives the slot to write next.
TEST(ResourceIncomingPart, GapCounterCyclesFourToSeven) {
  SyntheticResource s(40);
  std::uint64_t now = 1000;
  std::vector<int> counters;
  std::size_t next = 0;
  while (counters.size() < 12) {
    // Parts arrive in order, so each one is the first missing part and matches whatever the window
    // is at that moment.
    auto got = receive_resource_part(s.res, s.parts[next++], now += 5);
    counters.push_back(s.res.gap_count);
    ASSERT_NE(got.outcome, PartOutcome::Rejected);
  }
  EXPECT_EQ(counters, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 4, 5, 6, 7}));
}

// ---- Hashmap updates -------------------------------------------------------------

TEST(ResourceIncomingHashmapUpdate, RefusalsLeaveTheResourceAsItWas) {
  // Used for its resource hash, which is the same constant in every synthetic resource, so
  // payloads built from it also address the fresh one made for each case.
  SyntheticResource base(200);
  const Bytes rh(base.res.resource_hash.begin(), base.res.resource_hash.end());
  const auto with_rh = [&](std::string_view tail) {
    Bytes out = rh;
    const Bytes t = hex(tail);
    out.insert(out.end(), t.begin(), t.end());
    return out;
  };
  // Well-formed apart from one flipped bit in the hash, so the refusal can only come from the
  // comparison with the resource.
  Bytes other_rh = with_rh("9201c40400000000");
  other_rh[0] ^= 1;
  struct Case {
    std::string name;
    Bytes payload;
  };
  // Signed forms are refused even when the value is positive, as in d0 01. In the last row the
  // segment is 2^58, and 74 times that exceeds 64 bits; unchecked, the product would wrap to a
  // wrong slot.
  const Case cases[] = {
      {"empty", {}},
      {"short hash", Bytes(rh.begin(), rh.begin() + 20)},
      {"hash of another resource", other_rh},
      {"nothing after the hash", rh},
      {"not a two-element array", with_rh("9301c400c0")},
      {"array marker alone", with_rh("92")},
      {"negative segment", with_rh("92ffc400")},
      {"signed segment", with_rh("92d001c400")},
      {"truncated uint16 segment", with_rh("92cd00")},
      {"truncated uint64 segment", with_rh("92cf00000000000000")},
      {"hashes as a string", with_rh("9201a400000000")},
      {"bin running past the end", with_rh("9201c40800000000")},
      {"segment times 74 overflows", with_rh("92cf0400000000000000c404aabbccdd")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyntheticResource s(200);
    // The wait and the retry count get values that an accepted update would reset, so a refusal
    // that had already changed something would be seen.
    s.res.waiting_for_hmu = true;
    s.res.retries = 3;
    auto got = apply_hashmap_update(s.res, 5000, c.payload);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), ResourceError(K::InvalidHashmap));
    EXPECT_EQ(s.res.hashmap_height, 74u);
    EXPECT_TRUE(s.res.waiting_for_hmu);
    EXPECT_EQ(s.res.retries, 3u);
    EXPECT_EQ(s.res.last_request_time, std::optional<std::uint64_t>(1000));
  }

  SyntheticResource failed(200);
  // The payload that follows is a good update, so the error comes from the state alone, and it is
  // Cancelled, not InvalidHashmap.
  failed.res.status = ResourceStatus::Failed;
  const Bytes seg1{0x01};
  EXPECT_EQ(apply_hashmap_update(failed.res, 0, failed.hmu(seg1, 74, 148)),
            std::unexpected(ResourceError(K::Cancelled)));
}

TEST(ResourceIncomingHashmapUpdate, EverySegmentWidthFillsTheSameSlots) {
  // The segment number 1 as a fixint, then as uint8, uint16, uint32 and uint64. A sender may use a
  // wider form than needed.
  const std::vector<std::string> encodings = {"01", "cc01", "cd0001", "ce00000001", "cf0000000000000001"};
  for (const auto& e : encodings) {
    SCOPED_TRACE(e);
    SyntheticResource s(200);
    s.res.retries = 5;
    auto got = apply_hashmap_update(s.res, 7000, s.hmu(hex(e), 74, 148));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(s.res.hashmap_height, 148u);
    // Segment 1 fills slots 74 to 147: the last of them must be right and the next still unknown.
    EXPECT_EQ(s.res.hashmap[147], s.maps[147]);
    EXPECT_FALSE(s.res.hashmap[148].has_value());
    // An accepted update counts as progress. Retries go back to 0, and because the call also
    // yields a request, the request time moves to now.
    EXPECT_EQ(s.res.retries, 0u);
    EXPECT_EQ(s.res.last_request_time, std::optional<std::uint64_t>(7000));
  }
}

TEST(ResourceIncomingHashmapUpdate, OverwritesKnownSlotsAndStopsAtTheLastPart) {
  SyntheticResource s(100);
  // Segment 0 again, with a changed entry 5: overwritten, height unchanged.
  Bytes again = s.hmu(hex("00"), 0, 74);
  // The hashes are the last 296 bytes of the payload, so entry 5 starts 20 bytes into that tail.
  // Flipping its first byte makes the entry differ from the real hash.
  again[again.size() - 74 * 4 + 5 * 4] ^= 0xFF;
  ASSERT_TRUE(apply_hashmap_update(s.res, 0, again).has_value());
  EXPECT_EQ(s.res.hashmap_height, 74u);
  EXPECT_NE(s.res.hashmap[5], s.maps[5]);

  // Segment 1 with 74 entries for a resource of 100 parts, and a stray
  // trailing byte: slots 74..99 filled, the rest ignored.
  Bytes entries;
  for (std::size_t i = 74; i < 100; ++i) entries.insert(entries.end(), s.maps[i].begin(), s.maps[i].end());
  // 26 real entries take 104 bytes; the filler brings this to 297, which is 74 whole entries and
  // one byte over.
  entries.resize(74 * 4 + 1, 0xEE);
  Bytes payload(s.res.resource_hash.begin(), s.res.resource_hash.end());
  // Written out by hand because the hmu helper produces whole entries only. 0xc5 marks a bin with
  // a two-byte length, high byte first: 297 is 01 29.
  for (std::uint8_t b : hex("9201c5")) payload.push_back(b);
  payload.push_back(static_cast<std::uint8_t>(entries.size() >> 8));
  payload.push_back(static_cast<std::uint8_t>(entries.size()));
  payload.insert(payload.end(), entries.begin(), entries.end());
  ASSERT_TRUE(apply_hashmap_update(s.res, 0, payload).has_value());
  EXPECT_EQ(s.res.hashmap_height, 100u);
  EXPECT_EQ(s.res.hashmap[99], s.maps[99]);

  // A segment far beyond the last part changes nothing but is no error.
  EXPECT_TRUE(apply_hashmap_update(s.res, 0, s.hmu(hex("cf0100000000000000"), 0, 4)).has_value());
  EXPECT_EQ(s.res.hashmap_height, 100u);
}

// ---- Waiting and timeouts ---------------------------------------------------------

TEST(ResourceIncomingTimeout, PartTimeoutTerms) {
  // The rows set only what they are about and take the other values from these defaults: a window
  // of 4 with all 4 outstanding, no retries and no part arrived.
  struct Case {
    std::string name;
    std::uint64_t rtt, a, b;
    std::uint64_t window = 4, outstanding = 4, retries = 0, first_part_rate = 0, transfer = 100;
    bool arrived = false;
    std::uint8_t gap_count = 0;
    std::array<std::uint16_t, 4> gaps{};
    std::uint64_t expected;
  };
  // The result is the largest of several terms, plus 500 ms a retry. Fresh: 100 * 4 parts * factor
  // 4 + 250 = 1850. With allowances: 100 + 500 + 4 * 1000 = 4600, which beats 1850. With a rate:
  // 1000 / 10 parts is 100 bytes, 10 ms at 10000 bytes a second; the factor drops to 2 once a part
  // has arrived, giving 40 + 250 + 1500 = 1790.
  const Case cases[] = {
      {.name = "fresh: per part RTT, factor 4", .rtt = 100, .a = 0, .b = 0, .expected = 100 * 4 * 4 + 250},
      {.name = "RTT 0 counts as 1", .rtt = 0, .a = 0, .b = 0, .expected = 1 * 4 * 4 + 250},
      {.name = "allowances dominate", .rtt = 100, .a = 1000, .b = 500, .expected = 100 + 500 + 4 * 1000},
      {.name = "first-part rate shortens the per-part time; retries add 500 each",
       .rtt = 100,
       .a = 0,
       .b = 0,
       .outstanding = 2,
       .retries = 3,
       .first_part_rate = 10000,
       .transfer = 1000,
       .arrived = true,
       .expected = 10 * 2 * 2 + 250 + 1500},
      {.name = "lower median of the three gaps",
       .rtt = 100,
       .a = 0,
       .b = 0,
       .outstanding = 1,
       .arrived = true,
       .gap_count = 3,
       .gaps = {100, 5000, 300, 0},
       .expected = 4 * 300},
      {.name = "cycled counter, window 2 takes the two newest",
       .rtt = 100,
       .a = 0,
       .b = 0,
       .window = 2,
       .outstanding = 1,
       .arrived = true,
       .gap_count = 6,
       .gaps = {7000, 9000, 1, 1},
       .expected = 2 * 7000},
      {.name = "gap term capped at 96 RTT + 78000",
       .rtt = 100,
       .a = 0,
       .b = 0,
       .window = 10,
       .outstanding = 1,
       .arrived = true,
       .gap_count = 4,
       .gaps = {65535, 65535, 65535, 65535},
       .expected = 96 * 100 + 78000},
      {.name = "saturates", .rtt = U64_MAX, .a = U64_MAX, .b = 0, .expected = U64_MAX},
  };
  // In the gap rows the median gap is multiplied by the window. Gaps 100, 5000 and 300 have the
  // median 300, so 4 * 300 = 1200. A counter of 6 means slots 1 and 0 are the newest; of 9000 and
  // 7000 the lower is taken, giving 14000. Ten times 65535 would exceed the cap of 87600, so the
  // cap applies.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IncomingResource res;
    // Ten slots make the size of a part one tenth of transfer_size, the figure the rate row
    // depends on.
    res.parts.resize(10);
    res.hashmap.resize(10);
    res.transfer_size = c.transfer;
    res.window.window = c.window;
    res.outstanding = c.outstanding;
    res.retries = c.retries;
    res.first_part_rate = c.first_part_rate;
    res.part_arrived = c.arrived;
    res.gap_count = c.gap_count;
    res.gap_ring = c.gaps;
    EXPECT_EQ(part_timeout_ms(res, c.rtt, c.a, c.b), c.expected);
  }
}

TEST(ResourceIncomingTimeout, SixteenthConsecutiveTimeoutFailsAndProgressResetsTheCount) {
  quonet_test::LogCapture log;
  // The request goes out at 1000 and the fresh timeout is 1850, so the deadline is 2850. One
  // millisecond earlier nothing may happen; at 2850 itself the timer fires.
  SyntheticResource s(10, 1000);
  // Fresh: 4 outstanding, RTT 100 -> 1850 ms.
  ASSERT_EQ(incoming_deadline(s.res, 100, 0, 0), std::optional<std::uint64_t>(1000 + 1850));
  EXPECT_EQ(check_incoming_timeout(s.res, 2849, 100, 0, 0), ResourceTimerAction(timer_action::Nothing{}));

  std::uint64_t now = 2850;
  auto action = check_incoming_timeout(s.res, now, 100, 0, 0);
  ASSERT_TRUE(std::holds_alternative<timer_action::Resend>(action));
  // The same missing parts again, from the consecutive height.
  EXPECT_EQ(std::get<timer_action::Resend>(action).bytes,
            s.request(PART_REQUEST_MORE, std::nullopt, 0, s.res.window.window));
  EXPECT_EQ(s.res.retries, 1u);
  // Each timeout restarts the clock. Without this the deadline would stay in the past and every
  // later check would fire at once.
  EXPECT_EQ(s.res.last_progress_time, now);
  bool logged = false;
  for (const auto& l : log.lines()) {
    logged |= l.text.starts_with("Resource timeout: retry=1/16, waiting_for_hmu=false, consecutive_height=0");
  }
  EXPECT_TRUE(logged);

  // Moves the clock exactly to the current deadline, which shifts with the retry count and the
  // last progress, so the loops below need no times of their own.
  const auto time_out = [&] {
    now = incoming_deadline(s.res, 100, 0, 0).value();
    return check_incoming_timeout(s.res, now, 100, 0, 0);
  };
  for (int i = 0; i < 4; ++i) time_out();
  EXPECT_EQ(s.res.retries, 5u);
  // A part that arrives shows the sender is alive, so the count of 5 drops to 0. Below, a hashmap
  // update does the same after seven timeouts, even though it brings hashes already known.
  receive_resource_part(s.res, s.parts[0], now + 1);
  EXPECT_EQ(s.res.retries, 0u);
  for (int i = 0; i < 7; ++i) time_out();
  ASSERT_TRUE(apply_hashmap_update(s.res, now, s.hmu(hex("00"), 0, 10)).has_value());
  EXPECT_EQ(s.res.retries, 0u);

  // Fifteen timeouts in a row each resend; the sixteenth fails the resource. Had either reset
  // above not worked, the failure would come earlier.
  for (int i = 1; i < 16; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(std::holds_alternative<timer_action::Resend>(time_out()));
  }
  EXPECT_EQ(time_out(), ResourceTimerAction(timer_action::Failed{K::Timeout}));
  EXPECT_EQ(s.res.status, ResourceStatus::Failed);
  // A failed resource has no deadline, and the timer check does nothing even at the largest
  // possible time, so the failure is reported once.
  EXPECT_EQ(incoming_deadline(s.res, 100, 0, 0), std::nullopt);
  EXPECT_EQ(check_incoming_timeout(s.res, U64_MAX, 100, 0, 0), ResourceTimerAction(timer_action::Nothing{}));
}

TEST(ResourceIncomingRerequest, OnlyBeforeAnyPartAndForTheSameResource) {
  SyntheticResource s(10, 1000);
  Hash32 other = s.res.resource_hash;
  other[31] ^= 1;
  // The hash differs in one bit of its last byte, so the whole hash has to be compared.
  EXPECT_EQ(rerequest_parts(s.res, other, 2000), std::nullopt);
  // Nothing has arrived yet, so the request is the same as the first, byte for byte. Sending it
  // again also moves the progress and request times, which pushes the timeout back.
  EXPECT_EQ(rerequest_parts(s.res, s.res.resource_hash, 2000), s.first_request);
  EXPECT_EQ(s.res.last_progress_time, 2000u);
  EXPECT_EQ(s.res.last_request_time, std::optional<std::uint64_t>(2000));
  receive_resource_part(s.res, s.parts[0], 2100);
  // After one part the advertisement evidently got its answer, and repeating the opening request
  // is refused.
  EXPECT_EQ(rerequest_parts(s.res, s.res.resource_hash, 2200), std::nullopt);
}

// ---- Assembly ------------------------------------------------------------------

// Feeds every part in order, as if each had been requested.
void receive_all(IncomingResource& res, const std::vector<Bytes>& parts) {
  std::uint64_t now = 100;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Set before each part, not once, because finishing a round may change the window.
    res.window.window = 1000;  // any part may match
    receive_resource_part(res, parts[i], now += 10);
  }
}

// The status tells how far assembly got. Failures to decrypt, to strip the prefix or to decompress
// leave it at Assembling; once the full payload is there and its hash or metadata length is wrong,
// it becomes Corrupt. In the metadata row 00 00 10 announces 16 bytes and 3 follow.
TEST(ResourceIncomingAssemble, FailuresLeaveNoProof) {
  const Bytes key = test_key(3);
  const Bytes data = sample_data(900, 5);
  struct Case {
    std::string name;
    std::string extra;
    bool compress;
    Bytes assemble_key;
    bool tamper_resource_hash;
    ResourceError error;
    ResourceStatus status_after;
  };
  const Case cases[] = {
      {"wrong key", "", false, test_key(4), false, K::CryptoError, ResourceStatus::Assembling},
      {"no key", "", false, {}, false, K::CryptoError, ResourceStatus::Assembling},
      {"plaintext of 3 bytes", "\"plaintext\":\"010203\"", false, key, false, K::HashMismatch,
       ResourceStatus::Assembling},
      {"not bzip2", "\"compressed\":\"425a6839deadbeef00112233\"", false, key, false, K::DecompressionFailed,
       ResourceStatus::Assembling},
      {"resource hash does not match", "", true, key, true, K::HashMismatch, ResourceStatus::Corrupt},
      {"metadata length past the payload", "\"payload\":\"000010aabbcc\",\"has_metadata\":true", false, key, false,
       K::HashMismatch, ResourceStatus::Corrupt},
      {"metadata payload shorter than its prefix", "\"payload\":\"0000\",\"has_metadata\":true", false, key, false,
       K::HashMismatch, ResourceStatus::Corrupt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SenderOutput sender = run_sender(sender_config(key, data, std::nullopt, c.compress, 200, c.extra));
    // Changed after the sender has cut the parts. Map hashes depend on the part and the random
    // hash, so every part still matches and the mismatch shows up in assembly.
    if (c.tamper_resource_hash) sender.adv.resource_hash[0] ^= 1;
    auto start = new_incoming_resource(sender.adv, 200, 0, DAEMON_SIZE_LIMIT, ResourceWindowPolicy::Current);
    ASSERT_TRUE(start.has_value());
    IncomingResource& res = start->resource;
    // Assembling before the parts are in must be refused without changing the resource, since the
    // same one goes on to receive them.
    EXPECT_EQ(assemble_resource(res, key), std::unexpected(ResourceError(K::InvalidRequest)));
    receive_all(res, sender.parts);
    ASSERT_EQ(res.status, ResourceStatus::Assembling);
    auto got = assemble_resource(res, c.assemble_key);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(res.status, c.status_after);
    EXPECT_FALSE(res.proof.has_value());
    EXPECT_EQ(resource_proof_data(res), std::unexpected(ResourceError(K::InvalidRequest)));
  }
}

// Opening the token ahead, as parts arrive, against the whole-segment path
// and the Python sender: the same data, proof, error and status whatever
// the order the parts came in and however far the opening got.
TEST(ResourceIncomingAhead, EveryOrderEndsAsTheWholeSegmentPath) {
  const Bytes key = test_key(6);
  struct Case {
    std::string name;
    std::size_t data_len;
    std::optional<std::string> metadata_hex;
    bool compress;
    std::uint64_t part_size;
    std::string extra;
    // A part changed after the sender cut it, its map hash made to match:
    // the MAC must refuse it. Counted from the end when negative.
    std::optional<int> corrupt_part;
    // Offset of the changed byte within the part; an offset past the end means the last byte,
    // since the final part may be short.
    std::size_t corrupt_byte;
    Bytes assemble_key;
    bool tamper_resource_hash;
  };
  const Case cases[] = {
      {"one part", 40, std::nullopt, false, 464, "", std::nullopt, 0, key, false},
      {"parts of 64 bytes", 3000, std::nullopt, false, 64, "", std::nullopt, 0, key, false},
      {"parts not a multiple of the block", 5000, std::nullopt, false, 100, "", std::nullopt, 0, key, false},
      {"compressed with metadata", 9000, "6d657461", true, 200, "", std::nullopt, 0, key, false},
      {"uncompressed with metadata", 2000, "0a0b0c", false, 90, "", std::nullopt, 0, key, false},
      {"corrupt IV", 3000, std::nullopt, false, 100, "", 0, 3, key, false},
      {"corrupt ciphertext", 3000, std::nullopt, false, 100, "", 7, 50, key, false},
      {"corrupt MAC", 3000, std::nullopt, false, 100, "", -1, 0, key, false},
      {"corrupt last block before the MAC", 3000, std::nullopt, false, 64, "", -2, 63, key, false},
      {"assembled under another key", 3000, std::nullopt, false, 100, "", std::nullopt, 0, test_key(7), false},
      {"resource hash does not match", 3000, std::nullopt, false, 100, "", std::nullopt, 0, key, true},
      {"plaintext of 3 bytes", 0, std::nullopt, false, 100, "\"plaintext\":\"010203\"", std::nullopt, 0, key, false},
      {"compressed but not bzip2", 0, std::nullopt, false, 100, "\"compressed\":\"425a6839deadbeef00112233\"",
       std::nullopt, 0, key, false},
  };
  struct Order {
    std::string name;
    // Index k of the returned list is the k-th part to arrive.
    std::vector<std::size_t> (*arrival)(std::size_t count);
    // Opened ahead after each part, at most this many parts a step; 0: the
    // whole-segment path alone.
    std::size_t step;
    // The key the opening ahead is given: the sender's, the one assembly
    // is given, or a third.
    enum class Key { Sender, Assembly, Other } ahead_key;
  };
  // The plus sign in front of each lambda turns it into a plain function pointer, which the
  // arrival field needs; the lambdas capture nothing, so this is possible.
  auto in_order = [](std::size_t n) {
    std::vector<std::size_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = i;
    return v;
  };
  // "Whole segment" must stay first: its outcome is the reference that every later order is
  // compared with.
  const Order orders[] = {
      {"whole segment", +in_order, 0, Order::Key::Sender},
      {"in order", +in_order, std::numeric_limits<std::size_t>::max(), Order::Key::Sender},
      {"in order, one part a step", +in_order, 1, Order::Key::Sender},
      {"pairs swapped",
       +[](std::size_t n) {
         // For five parts this gives 1, 0, 3, 2, 4: each odd part waits for the one before it, and
         // a last part without a partner comes alone.
         std::vector<std::size_t> v;
         for (std::size_t i = 0; i < n; i += 2) {
           if (i + 1 < n) v.push_back(i + 1);
           v.push_back(i);
         }
         return v;
       },
       1, Order::Key::Sender},
      {"last first",
       +[](std::size_t n) {
         // The final, often shorter, part comes first and must not be opened until everything
         // before it has been. A single part gives just {0}.
         std::vector<std::size_t> v{n - 1};
         for (std::size_t i = 0; i + 1 < n; ++i) v.push_back(i);
         return v;
       },
       2, Order::Key::Sender},
      {"first last",
       +[](std::size_t n) {
         // Nothing can be opened until part 0 arrives at the very end, and then the whole resource
         // has to be caught up in one go.
         std::vector<std::size_t> v;
         for (std::size_t i = 1; i < n; ++i) v.push_back(i);
         v.push_back(0);
         return v;
       },
       std::numeric_limits<std::size_t>::max(), Order::Key::Sender},
      {"opened ahead under the assembly's key", +in_order, 1, Order::Key::Assembly},
      {"opened ahead under another key", +in_order, std::numeric_limits<std::size_t>::max(), Order::Key::Other},
  };
  struct Outcome {
    // Both results start out as errors so that neither looks like a success before it is assigned.
    std::expected<AssembledResource, ResourceError> assembled = std::unexpected(ResourceError(K::InvalidRequest));
    ResourceStatus status = ResourceStatus::Transferring;
    std::expected<Bytes, ResourceError> proof = std::unexpected(ResourceError(K::InvalidRequest));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes data = sample_data(c.data_len, static_cast<std::uint32_t>(c.data_len + 1));
    SenderOutput sender = run_sender(sender_config(key, data, c.metadata_hex, c.compress, c.part_size, c.extra));
    ASSERT_FALSE(sender.parts.empty());
    // The corruption below rewrites a hash inside the advertisement, which is possible only for
    // parts whose hashes are in it, the first 74.
    ASSERT_LE(sender.parts.size(), 74u) << "every map hash in the advertisement";
    if (c.corrupt_part) {
      // Signed, so that a negative index can be added to it: with 30 parts, -1 means part 29 and
      // -2 means part 28.
      const auto n = static_cast<int>(sender.parts.size());
      const auto index = static_cast<std::size_t>(*c.corrupt_part < 0 ? n + *c.corrupt_part : *c.corrupt_part);
      ASSERT_LT(index, sender.parts.size());
      Bytes& part = sender.parts[index];
      part[std::min(c.corrupt_byte, part.size() - 1)] ^= 0x20;
      // The receiver recognises parts by this hash, so it has to be replaced with the hash of the
      // changed bytes; otherwise the part would be rejected on arrival and never reach the MAC.
      const PartHash mh = part_map_hash(part, sender.adv.random_hash);
      std::copy(mh.begin(), mh.end(), sender.adv.hashmap.begin() + static_cast<std::ptrdiff_t>(index * 4));
    }
    if (c.tamper_resource_hash) sender.adv.resource_hash[0] ^= 1;

    std::optional<Outcome> whole;
    for (const auto& order : orders) {
      SCOPED_TRACE(order.name);
      auto start = new_incoming_resource(sender.adv, c.part_size, 0, DAEMON_SIZE_LIMIT, ResourceWindowPolicy::Current);
      ASSERT_TRUE(start.has_value());
      IncomingResource& res = start->resource;
      // The key used ahead may differ from the one given to assembly. Work done under the wrong
      // key must not affect the result, so these orders too must end like the reference.
      const Bytes ahead_key = order.ahead_key == Order::Key::Sender     ? key
                              : order.ahead_key == Order::Key::Assembly ? c.assemble_key
                                                                        : test_key(8);
      std::uint64_t now = 100;
      for (std::size_t index : order.arrival(sender.parts.size())) {
        res.window.window = 1000;  // any part may match
        ASSERT_NE(receive_resource_part(res, sender.parts[index], now += 10).outcome, PartOutcome::Rejected);
        if (order.step == 0) continue;
        // Steps until it has taken all it can, as an idle loop would.
        for (int steps = 0; resource_assembly_behind(res) && steps < 200; ++steps) {
          advance_resource_assembly(res, ahead_key, order.step);
        }
        EXPECT_FALSE(resource_assembly_behind(res));
      }
      ASSERT_EQ(res.status, ResourceStatus::Assembling);
      EXPECT_FALSE(resource_assembly_behind(res));
      Outcome got;
      got.assembled = assemble_resource(res, c.assemble_key);
      got.status = res.status;
      got.proof = resource_proof_data(res);
      if (!whole) {
        whole = std::move(got);
        // Success is expected only where the case changes nothing: no corrupt part, the true
        // resource hash, the sender's own key and no replaced payload. All other cases must fail,
        // and the later orders must fail with the same error.
        if (!c.corrupt_part && !c.tamper_resource_hash && c.assemble_key == key && c.extra.empty()) {
          ASSERT_TRUE(whole->assembled.has_value()) << display_text(whole->assembled.error());
          EXPECT_EQ(whole->proof, sender.proof_payload);
          EXPECT_EQ(whole->assembled->data, sender.data);
          EXPECT_EQ(whole->assembled->metadata, sender.metadata);
        } else {
          EXPECT_FALSE(whole->assembled.has_value());
        }
        continue;
      }
      // Fatal, because the next lines read either the value or the error of both results and would
      // pick the wrong one if they disagreed.
      ASSERT_EQ(got.assembled.has_value(), whole->assembled.has_value());
      if (got.assembled) {
        EXPECT_EQ(got.assembled->data, whole->assembled->data);
        EXPECT_EQ(got.assembled->metadata, whole->assembled->metadata);
      } else {
        EXPECT_EQ(got.assembled.error(), whole->assembled.error());
      }
      EXPECT_EQ(got.status, whole->status);
      EXPECT_EQ(got.proof, whole->proof);
    }
  }
}

// A part that came out of order waits for the gap before it; nothing is
// opened before the first part, nor once the resource is no longer
// transferring.
TEST(ResourceIncomingAhead, TakesOnlyTheContiguousPrefix) {
  const Bytes key = test_key(2);
  const SenderOutput sender = run_sender(sender_config(key, sample_data(1000, 3), std::nullopt, false, 100, ""));
  // Parts 0 to 4 are delivered below, so there must be at least one more, or the transfer would
  // complete on its own before the status is changed by hand.
  ASSERT_GE(sender.parts.size(), 6u);
  auto start = new_incoming_resource(sender.adv, 100, 0, DAEMON_SIZE_LIMIT, ResourceWindowPolicy::Current);
  ASSERT_TRUE(start.has_value());
  IncomingResource& res = start->resource;
  res.window.window = 1000;
  // No state for the opening exists until the first step that can do something, so its absence
  // counts as 0 parts opened.
  auto next_part = [&] { return res.ahead ? res.ahead->next_part : 0; };
  receive_resource_part(res, sender.parts[1], 10);
  // Part 1 is here but part 0 is not, so there is no work to do and a step must not create the
  // state either.
  EXPECT_FALSE(resource_assembly_behind(res));
  advance_resource_assembly(res, key);
  EXPECT_FALSE(res.ahead.has_value());
  receive_resource_part(res, sender.parts[0], 20);
  receive_resource_part(res, sender.parts[3], 30);
  EXPECT_TRUE(resource_assembly_behind(res));
  // Half the key is given while there is work waiting, so the unchanged position comes from the
  // key's length and not from a lack of parts.
  advance_resource_assembly(res, ByteView(key).first(32));
  EXPECT_EQ(next_part(), 0u) << "a key of another length opens nothing";
  // Parts 0 and 1 can be opened, but the limit of one stops after part 0. The next call has no
  // limit and stops at 2, where the gap is, although part 3 has arrived.
  advance_resource_assembly(res, key, 1);
  EXPECT_EQ(next_part(), 1u);
  advance_resource_assembly(res, key);
  EXPECT_EQ(next_part(), 2u) << "part 2 is missing";
  EXPECT_FALSE(resource_assembly_behind(res));
  // Filling the gap releases part 3 as well, so the position goes from 2 to 4 in one call.
  receive_resource_part(res, sender.parts[2], 40);
  advance_resource_assembly(res, key);
  EXPECT_EQ(next_part(), 4u);
  // Part 4 would be the next to open. With the resource failed it is neither stored nor opened,
  // and the position stays at 4.
  res.status = ResourceStatus::Failed;
  receive_resource_part(res, sender.parts[4], 50);
  EXPECT_FALSE(resource_assembly_behind(res));
  advance_resource_assembly(res, key);
  EXPECT_EQ(next_part(), 4u);
}

TEST(ResourceIncomingAssemble, StreamShorterThanATokenIsACryptoError) {
  auto adv = plain_advertisement(63, 1);
  const Bytes part = sample_data(63, 1);
  const PartHash mh = part_map_hash(part, adv.random_hash);
  adv.hashmap.assign(mh.begin(), mh.end());
  auto start = new_incoming_resource(adv, 464, 0, DAEMON_SIZE_LIMIT, ResourceWindowPolicy::Current).value();
  // The 63 bytes fit in a single part, which is accepted and completes the transfer. The length is
  // judged only when assembly tries to open the token.
  EXPECT_EQ(receive_resource_part(start.resource, part, 10).outcome, PartOutcome::Complete);
  EXPECT_EQ(assemble_resource(start.resource, test_key(1)), std::unexpected(ResourceError(K::CryptoError)));
}

// Parts land in their slots whatever order they come in: in order, each
// after the last; backwards; around gaps; the short last part first; and a
// part stored again over itself.
TEST(ResourceIncomingParts, EveryArrivalOrderKeepsEachPartInItsSlot) {
  constexpr std::size_t STRIDE = 7, COUNT = 6, LAST = 3;
  auto part = [](std::size_t i) {
    Bytes b(i + 1 == COUNT ? LAST : STRIDE);
    // Every byte in the set is unique: the part number moves the value by 16 and a part has at
    // most 7 bytes. The added 1 avoids zeros, so memory that was merely cleared cannot pass for a
    // stored part.
    for (std::size_t j = 0; j < b.size(); ++j) b[j] = static_cast<std::uint8_t>(i * 16 + j + 1);
    return b;
  };
  // The last order stores parts 3 and 0 twice, which must leave the slots with the same content.
  const std::vector<std::vector<std::size_t>> orders = {
      {0, 1, 2, 3, 4, 5}, {5, 4, 3, 2, 1, 0}, {0, 2, 4, 1, 3, 5}, {5, 0, 1, 2, 3, 4}, {1, 0, 3, 3, 2, 5, 4, 0},
  };
  for (const auto& order : orders) {
    ReceivedParts parts;
    // The slot count and stride are set before the first store, since a part that arrives out of
    // order has to be placed by its index.
    parts.resize(COUNT);
    parts.set_stride(STRIDE);
    std::vector<bool> stored(COUNT, false);
    for (std::size_t i : order) {
      parts.store(i, part(i));
      stored[i] = true;
      // All slots are checked after every store, not just the new one, so a store that spilled
      // into a neighbour or moved earlier parts wrongly is caught at the step that did it.
      for (std::size_t k = 0; k < COUNT; ++k) {
        ASSERT_EQ(parts.has(k), stored[k]) << "slot " << k;
        if (stored[k]) {
          ASSERT_EQ(Bytes(parts[k]->begin(), parts[k]->end()), part(k)) << "slot " << k;
        }
      }
    }
  }
}

TEST(ResourceIncomingProgress, FractionOfPartsReceived) {
  SyntheticResource s(4);
  EXPECT_FLOAT_EQ(incoming_progress(s.res), 0.0f);
  receive_resource_part(s.res, s.parts[2], 10);
  EXPECT_FLOAT_EQ(incoming_progress(s.res), 0.25f);
  // A resource without parts counts as finished, which also avoids dividing zero by zero.
  EXPECT_FLOAT_EQ(incoming_progress(IncomingResource{}), 1.0f);
}

}  // namespace
}  // namespace quonet_core::resource
