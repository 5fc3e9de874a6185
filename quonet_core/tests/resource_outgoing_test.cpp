/*
 * Exercises the sending side of resource transfers: splitting data into segments, building each
 * segment, answering part requests, checking proofs and running timeouts. Small helpers build
 * seeded resources and raw request bytes, so a run can be repeated exactly. Whole transfers loop
 * between handle_part_request and a Python receiver script: its request goes in, the resulting
 * packets are added to its next input, and its last reply supplies the proof for
 * validate_resource_proof. The timeout tests use no real clock; they pass in times and jump
 * straight to the deadlines. Tests that need one resource in several states copy it first, because
 * serving, validating and timing out all change the object they are given.
 */
#include "quonet_core/resource/outgoing.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "quonet_core/msgpack.h"
#include "support/byte_helpers.h"
#include "support/log_capture.h"
#include "support/python.h"

namespace quonet_core::resource {
namespace {

using quonet_test::concat;
using quonet_test::lines_of;

// Sizes in the segment tests are written relative to this, so they keep probing the boundary
// itself if the constant changes.
constexpr std::uint64_t SEG = RESOURCE_SEGMENT_SIZE;

// A fixed key whose 64 bytes all differ (7 is odd, so the steps do not repeat modulo 256). Its two
// halves therefore differ, and swapping the HMAC half with the AES half would show up in
// decrypt_update.
std::array<std::uint8_t, 64> link_key() {
  std::array<std::uint8_t, 64> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + 7 * i);
  return key;
}

ResourceLinkParams active_link(std::uint32_t mtu = 500) { return {mtu, link_key(), true}; }

// The same seed gives the same bytes. Such data does not shrink under compression, which the
// transfer cases depend on.
Bytes random_bytes(std::size_t n, std::uint64_t seed) { return SeededRandom(seed).bytes(n); }

// Repeats one line, so the result compresses well. The loop may overshoot by part of a line, and
// the resize cuts it back to exactly n bytes; n of 0 gives an empty result.
Bytes text_bytes(std::size_t n) {
  const std::string line = "segment boundary check: the quick brown fox jumps over the lazy dog\n";
  Bytes out;
  while (out.size() < n) out.insert(out.end(), line.begin(), line.end());
  out.resize(n);
  return out;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Part `index` of the resource, as a packet's payload carries it.
Bytes part_bytes(const OutgoingResource& res, std::size_t index) {
  const ByteView part = res.parts[index];
  return Bytes(part.begin(), part.end());
}

// Bad hex fails the test without stopping it, and the caller carries on with empty bytes.
Bytes hex(const std::string& text) {
  auto b = from_hex(text);
  EXPECT_TRUE(b.has_value()) << text;
  return b.value_or(Bytes());
}

// The receiver script writes an empty value as "-", so expected values have to be spelled the same
// way before they are compared.
std::string hex_of(ByteView b) { return b.empty() ? "-" : to_hex(b); }

// Builds segment 1 only. The seed fixes the random bytes used in building, and `now` becomes the
// last activity time from which the first deadline is counted.
OutgoingResource build(ByteView data, std::optional<Bytes> metadata, bool compress, std::uint32_t mtu,
                       std::uint64_t seed = 1, std::uint64_t now = 1000) {
  auto source = new_resource_source(Bytes(data.begin(), data.end()), std::move(metadata), compress);
  EXPECT_TRUE(source.has_value());
  SeededRandom random(seed);
  auto r = new_outgoing_resource(*source, 1, active_link(mtu), random, now);
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

// The Python receiver's view of one round.
using Reply = std::map<std::string, std::string>;

// Sends the receiver everything gathered so far, not just what is new: key, advertisement, window,
// then every part and hashmap update. The script therefore needs no memory between rounds.
Reply python_round(const OutgoingResource& res, const std::vector<Bytes>& parts, const std::vector<Bytes>& hmus,
                   std::size_t window) {
  const auto key = link_key();
  std::string input =
      "key " + to_hex(key) + "\nadv " + to_hex(res.advertisement) + "\nwindow " + std::to_string(window) + "\n";
  for (const Bytes& p : parts) input += "part " + to_hex(p) + "\n";
  for (const Bytes& h : hmus) input += "hmu " + to_hex(h) + "\n";
  auto result = quonet_test::run_python("resource_receiver.py", {}, input);
  EXPECT_EQ(result.status, 0) << result.out;
  Reply reply;
  for (const std::string& line : lines_of(result.out)) {
    // Each reply line is a name, one space and a value that may itself contain spaces, so only the
    // first space splits it. Lines without a space are dropped.
    const auto space = line.find(' ');
    if (space != std::string::npos) reply[line.substr(0, space)] = line.substr(space + 1);
  }
  return reply;
}

// Lets the Python receiver ask for parts until it has them all; returns its
// last reply (the assembled payload and its proof).
Reply transfer_to_python(OutgoingResource& res, std::size_t window, std::uint64_t now = 2000) {
  // This random source is separate from the one used to build the resource.
  SeededRandom random(99);
  std::vector<Bytes> parts;
  std::vector<Bytes> hmus;
  // The cap turns a transfer that makes no progress into a test failure instead of an endless
  // loop.
  for (int round = 0; round < 100; ++round) {
    Reply reply = python_round(res, parts, hmus, window);
    // A reply without a request means the receiver has nothing left to ask for. An error also ends
    // the loop, and callers check for it before reading other fields.
    if (reply.count("error") || !reply.count("request")) return reply;
    // The link passed here has the default MTU even when the resource was built for another one.
    // Part sizes were settled at build time, so a resource built for an MTU of 100 still yields
    // 64-byte parts.
    auto packets = handle_part_request(res, hex(reply["request"]), active_link(), random, now);
    EXPECT_TRUE(packets.has_value());
    if (!packets) return reply;
    for (ResourcePacket& p : *packets) {
      (p.context == PacketContext::Resource ? parts : hmus).push_back(std::move(p.payload));
    }
  }
  ADD_FAILURE() << "transfer did not finish";
  return {};
}

// Lays out a request as flag, optional last known map hash (4 bytes), resource hash (32 bytes),
// wanted map hashes (4 bytes each) and raw tail bytes. The fields are not checked against each
// other, so tests can write malformed requests, such as flag 0xFF without a last hash.
Bytes part_request(std::uint8_t flag, std::optional<PartHash> last, const Hash32& rh,
                   const std::vector<PartHash>& wanted, ByteView tail = {}) {
  Bytes out{flag};
  if (last) out.insert(out.end(), last->begin(), last->end());
  out.insert(out.end(), rh.begin(), rh.end());
  for (const PartHash& h : wanted) out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// ---- Segments ----------------------------------------------------------------

TEST(ResourceOutgoingSegments, SourceSizesAndRanges) {
  using Range = std::pair<std::uint64_t, std::uint64_t>;
  // The ranges count bytes of the data alone. Metadata takes up room in segment 1 but never shifts
  // the offsets, which is why a range may be empty.
  struct Case {
    const char* name;
    std::uint64_t data_len;
    std::optional<std::size_t> metadata_len;
    std::uint64_t overhead;
    std::uint32_t segments;
    std::vector<Range> ranges;  // of segments 1, 2, ...
  };
  // Metadata costs its length plus 3 bytes, all charged to the front of the source. One byte of
  // metadata costs 4, leaving SEG - 4 data bytes in segment 1. With SEG - 2 bytes the overhead is
  // SEG + 1 and the total 2 * SEG + 11, hence three segments, the first of them carrying no data.
  const std::vector<Case> cases = {
      {"empty data", 0, std::nullopt, 0, 1, {{0, 0}}},
      {"one full segment", SEG, std::nullopt, 0, 1, {{0, SEG}}},
      {"one byte over a segment", SEG + 1, std::nullopt, 0, 2, {{0, SEG}, {SEG, SEG + 1}}},
      {"three segments", 2 * SEG + 5, std::nullopt, 0, 3, {{0, SEG}, {SEG, 2 * SEG}, {2 * SEG, 2 * SEG + 5}}},
      {"metadata fills segment 1 exactly", SEG - 4, 1, 4, 1, {{0, SEG - 4}}},
      {"metadata pushes one byte over", SEG - 3, 1, 4, 2, {{0, SEG - 4}, {SEG - 4, SEG - 3}}},
      {"metadata as large as a segment", 10, SEG - 3, SEG, 2, {{0, 0}, {0, 10}}},
      {"metadata larger than a segment", SEG + 10, SEG - 2, SEG + 1, 3, {{0, 0}, {0, SEG}, {SEG, SEG + 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Bytes> metadata;
    if (c.metadata_len) metadata = Bytes(*c.metadata_len, 0x6D);
    auto source = new_resource_source(Bytes(c.data_len, 0x44), metadata, true);
    ASSERT_TRUE(source.has_value());
    EXPECT_EQ(source->metadata_overhead, c.overhead);
    EXPECT_EQ(source->total_size, c.data_len + c.overhead);
    EXPECT_EQ(source->total_segments, c.segments);
    EXPECT_EQ(source->next_segment_index, 1u);
    for (std::size_t i = 0; i < c.ranges.size(); ++i) {
      // Segment numbers start at 1 while the table is indexed from 0.
      EXPECT_EQ(segment_range(*source, static_cast<std::uint32_t>(i + 1)), c.ranges[i]) << "segment " << i + 1;
    }
  }
}

TEST(ResourceOutgoingSegments, RefusesWhatCannotBeCarried) {
  // 0xFFFFFF is the largest length that fits in three bytes, the same three that the overhead adds
  // to the metadata. One byte more is refused, while the limit itself is accepted.
  EXPECT_EQ(new_resource_source(Bytes(1), Bytes(0x1000000), true).error(), ResourceError::Kind::ResourceTooLarge);
  EXPECT_TRUE(new_resource_source(Bytes(1), Bytes(0xFFFFFF), true).has_value());

  auto source = new_resource_source(text_bytes(100), std::nullopt, true);
  ASSERT_TRUE(source.has_value());
  SeededRandom random(1);
  // The source has a single segment, so 0 and 2 are the nearest indices outside the valid range on
  // either side.
  EXPECT_EQ(new_outgoing_resource(*source, 0, active_link(), random, 0).error(), ResourceError::Kind::InvalidRequest);
  EXPECT_EQ(new_outgoing_resource(*source, 2, active_link(), random, 0).error(), ResourceError::Kind::InvalidRequest);
  // A link must be both active and keyed. Lacking either one gives the same error.
  EXPECT_EQ(new_outgoing_resource(*source, 1, {500, link_key(), false}, random, 0).error(),
            ResourceError::Kind::LinkNotActive);
  EXPECT_EQ(new_outgoing_resource(*source, 1, {500, std::nullopt, true}, random, 0).error(),
            ResourceError::Kind::LinkNotActive);
  // Requests and responses travel as one segment, so a body one byte over the segment size is
  // refused rather than split.
  EXPECT_EQ(
      new_outgoing_message_resource(Bytes(SEG + 1), Hash16{}, ResourceMessageKind::Response, active_link(), random, 0)
          .error(),
      ResourceError::Kind::ResourceTooLarge);
}

// Two segments with metadata, each taken apart by the Python receiver.
TEST(ResourceOutgoingSegments, EverySegmentReachesThePythonReceiver) {
  // The metadata is 15 bytes and costs 18, so segment 1 holds SEG - 18 data bytes and segment 2
  // the remaining 1018.
  const Bytes data = text_bytes(SEG + 1000);
  const Bytes metadata = bytes_of("name=report.txt");
  auto source = new_resource_source(data, metadata, true);
  ASSERT_TRUE(source.has_value());
  SeededRandom random(5);

  auto first = next_outgoing_segment(*source, active_link(), random, 100);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(source->next_segment_index, 2u);
  // The source remembers the first segment's hash because later segments advertise it as well; the
  // "adv.o" check on the second segment relies on it.
  EXPECT_EQ(source->first_segment_hash, (*first)->resource_hash);
  Reply one = transfer_to_python(**first, 74);
  ASSERT_EQ(one.count("error"), 0u) << one["error"];
  const auto [s1, e1] = segment_range(*source, 1);
  EXPECT_EQ(one["metadata"], to_hex(metadata));
  EXPECT_EQ(one["data"], to_hex(ByteView(data).subspan(s1, e1 - s1)));
  // The flags are compared in decimal: 39 is 1 + 2 + 4 + 32, in the order named here.
  EXPECT_EQ(one["adv.f"], "39");  // encrypted, compressed, split, metadata
  EXPECT_EQ(one["adv.i"], "1");
  // For the first segment the hash shared by the whole source is its own hash.
  EXPECT_EQ(one["adv.o"], one["adv.h"]);
  ASSERT_TRUE(validate_resource_proof(**first, hex(one["proof"])).has_value());

  auto second = next_outgoing_segment(*source, active_link(), random, 200);
  ASSERT_TRUE(second.has_value() && second->has_value());
  Reply two = transfer_to_python(**second, 74);
  ASSERT_EQ(two.count("error"), 0u) << two["error"];
  const auto [s2, e2] = segment_range(*source, 2);
  EXPECT_EQ(two["data"], to_hex(ByteView(data).subspan(s2, e2 - s2)));
  // Metadata travels in segment 1 only, although the flag below stays set on the second segment.
  EXPECT_EQ(two["metadata"], "-");
  EXPECT_EQ(two["adv.i"], "2");
  EXPECT_EQ(two["adv.l"], "2");
  // The advertised data size covers the whole source, metadata and its 3 bytes included, not just
  // this segment.
  EXPECT_EQ(two["adv.d"], std::to_string(data.size() + metadata.size() + 3));
  EXPECT_EQ(two["adv.o"], to_hex((*first)->resource_hash));
  EXPECT_EQ(two["adv.f"], "39");  // metadata flag on every segment of the source
  ASSERT_TRUE(validate_resource_proof(**second, hex(two["proof"])).has_value());

  // Running out of segments is not an error: the call succeeds and holds an empty optional.
  // Callers have to check both layers.
  auto done = next_outgoing_segment(*source, active_link(), random, 300);
  ASSERT_TRUE(done.has_value());
  EXPECT_FALSE(done->has_value());
}

// Data held by the test, read a range at a time; `cut` makes it end early,
// as a file truncated during its transfer does.
class RangeReader final : public SegmentReader {
 public:
  explicit RangeReader(Bytes data) : data_(std::move(data)) {}
  std::uint64_t size() const override { return data_.size(); }
  std::expected<void, SourceError> read(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    // Recorded before the length check, so a read that fails is listed too.
    reads.emplace_back(offset, out.size());
    // size() goes on reporting the full length while reads past the shortened end fail, so the
    // change is noticed only when a segment reaches that far.
    if (offset + out.size() > data_.size() - cut) return std::unexpected(SourceError::LengthChanged);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    return {};
  }
  // Mutable because read() is const in the interface, yet the test needs to see which ranges were
  // asked for.
  mutable std::vector<std::pair<std::uint64_t, std::size_t>> reads;
  std::size_t cut = 0;

 private:
  Bytes data_;
};

// Segments read from a reader are the segments of the same data in memory,
// and each reads its own range only.
TEST(ResourceOutgoingSegments, ReaderSegmentsMatchThoseOfHeldData) {
  const Bytes data = random_bytes(2 * SEG + 77, 21);
  const Bytes metadata = bytes_of("name=big.bin");
  auto reader = std::make_shared<RangeReader>(data);
  auto held = new_resource_source(data, metadata, true);
  auto read = new_resource_source(std::shared_ptr<const SegmentReader>(reader), metadata, true);
  ASSERT_TRUE(held.has_value() && read.has_value());
  EXPECT_EQ(read->total_segments, 3u);
  EXPECT_EQ(read->total_size, held->total_size);
  // Two sources with the same seed, each used by one side only. Sharing one would give the two
  // builds different random bytes, and their advertisements could not be equal.
  SeededRandom random_held(8), random_read(8);
  for (std::uint32_t index = 1; index <= 3; ++index) {
    auto a = next_outgoing_segment(*held, active_link(), random_held, index * 100);
    auto b = next_outgoing_segment(*read, active_link(), random_read, index * 100);
    ASSERT_TRUE(a.has_value() && a->has_value() && b.has_value() && b->has_value()) << index;
    EXPECT_EQ((*b)->advertisement, (*a)->advertisement) << index;
    EXPECT_EQ((*b)->resource_hash, (*a)->resource_hash) << index;
    const auto [start, end] = segment_range(*read, index);
    // One read per segment, and none when the source was created: after segment 2 the list holds
    // exactly two entries.
    ASSERT_EQ(reader->reads.size(), index);
    // The offset is a position in the data. The metadata overhead of 15 makes segment 1 shorter
    // but is not part of the offset.
    EXPECT_EQ(reader->reads.back(), (std::pair<std::uint64_t, std::size_t>(start, end - start))) << index;
  }

  // Data that has become shorter fails the segment that reaches past it.
  auto shrunk = new_resource_source(std::shared_ptr<const SegmentReader>(reader), metadata, true);
  ASSERT_TRUE(shrunk.has_value());
  // Data now ends at 2 * SEG + 27. Segment 2 stops at 2 * SEG - 15 and still builds, whereas
  // segment 3 would run to 2 * SEG + 77 and fails.
  reader->cut = 50;
  SeededRandom random(8);
  for (std::uint32_t index = 1; index <= 2; ++index) {
    auto built = next_outgoing_segment(*shrunk, active_link(), random, 0);
    ASSERT_TRUE(built.has_value() && built->has_value()) << index;
  }
  auto failed = next_outgoing_segment(*shrunk, active_link(), random, 0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), ResourceError::source_failed(SourceError::LengthChanged));
}

TEST(ResourceOutgoingSegments, FailedBuildLeavesTheSourceAndLogs) {
  // Capture has to begin before the failing call, or its log line would be missed.
  quonet_test::LogCapture logs;
  auto source = new_resource_source(text_bytes(10), std::nullopt, true);
  ASSERT_TRUE(source.has_value());
  SeededRandom random(5);
  auto r = next_outgoing_segment(*source, {500, std::nullopt, false}, random, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ResourceError::Kind::LinkNotActive);
  // The index moves on only after a successful build, so the same segment can be tried again.
  EXPECT_EQ(source->next_segment_index, 1u);
  bool logged = false;
  // Other lines may be logged as well, so the message is searched for anywhere in the capture, but
  // its text must match in full.
  for (const auto& line : logs.lines()) {
    logged |= line.text == "Failed to build resource segment 1: link not active for resource transfer";
  }
  EXPECT_TRUE(logged);
}

// ---- Whole transfers against the Python receiver ------------------------------

TEST(ResourceOutgoingTransfer, PythonReceiverAssemblesAndProves) {
  // `compress` is what the caller allows; `flags` shows what was really done, as a decimal string.
  struct Case {
    const char* name;
    Bytes data;
    std::optional<Bytes> metadata;
    bool compress;
    std::uint32_t mtu;
    std::size_t window;
    const char* flags;
  };
  // Flags add up as 1 for encrypted, 2 for compressed and 32 for metadata, so 35 is all three.
  // Random and empty data are sent uncompressed even where compression is allowed, leaving just 1.
  // The last case makes more than 300 parts of 64 bytes, so the receiver has to fetch further
  // hashmap segments to finish.
  const std::vector<Case> cases = {
      {"compressible text with metadata", text_bytes(5000), bytes_of("meta"), true, 500, 10, "35"},
      {"random data stays uncompressed", random_bytes(3000, 7), std::nullopt, true, 500, 10, "1"},
      {"compression off", text_bytes(2000), std::nullopt, false, 500, 10, "1"},
      {"empty data", Bytes(), std::nullopt, true, 500, 10, "1"},
      {"hashmap updates past 74 parts", random_bytes(20000, 8), std::nullopt, false, 100, 40, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutgoingResource res = build(c.data, c.metadata, c.compress, c.mtu);
    Reply reply = transfer_to_python(res, c.window);
    ASSERT_EQ(reply.count("error"), 0u) << reply["error"];
    EXPECT_EQ(reply["data"], hex_of(c.data));
    EXPECT_EQ(reply["metadata"], c.metadata ? to_hex(*c.metadata) : "-");
    EXPECT_EQ(reply["adv.f"], c.flags);
    EXPECT_EQ(reply["adv.n"], std::to_string(res.part_count));
    EXPECT_EQ(reply["adv.t"], std::to_string(res.transfer_size));
    // Metadata counts with its 3 extra bytes: 5000 bytes of text and "meta" give 5007. Without
    // metadata nothing is added.
    EXPECT_EQ(reply["adv.d"], std::to_string(c.data.size() + (c.metadata ? c.metadata->size() + 3 : 0)));
    EXPECT_EQ(reply["adv.q"], "-");
    EXPECT_EQ(reply["unmatched"], "0");
    if (res.part_count > 1) {
      // Tests for a prefix, meaning the first part is full size: 500 - 36 = 464, or 100 - 36 = 64.
      // A lone part may be shorter, hence the condition around it.
      EXPECT_EQ(reply["part_sizes"].rfind(std::to_string(c.mtu - 36) + ",", 0), 0u) << reply["part_sizes"];
    }
    // Rounds up, as each hashmap segment lists at most 74 parts: 74 parts need one segment, 75
    // need two.
    EXPECT_EQ(res.hashmap_segments, (res.part_count + 73) / 74);
    // Sending the last distinct part is enough to move on to waiting; completion needs the proof
    // below.
    EXPECT_EQ(res.status, ResourceStatus::AwaitingProof);
    EXPECT_EQ(parts_sent_count(res), res.part_count);
    EXPECT_FLOAT_EQ(outgoing_progress(res), 1.0f);

    // The proof query carries exactly the proof the receiver computed.
    auto query = check_outgoing_timeout(res, 2000 + 3 * 1 + 10000, 1);
    // The time passed is the exact deadline: last activity at 2000, three round trips of 1 ms and
    // 10000 ms of grace. The query has to come before the proof is accepted, since a complete
    // resource has no deadline.
    ASSERT_TRUE(std::holds_alternative<timer_action::QueryProof>(query));
    EXPECT_EQ(to_hex(std::get<timer_action::QueryProof>(query).proof_payload), reply["proof"]);

    ASSERT_TRUE(validate_resource_proof(res, hex(reply["proof"])).has_value());
    EXPECT_EQ(res.status, ResourceStatus::Complete);
  }
}

TEST(ResourceOutgoingTransfer, RequestAndResponseCarryTheirId) {
  Hash16 id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i + 1);
  // Decimal again: encrypted and compressed make 3, a request adds 8 for 11 and a response adds 16
  // for 19.
  for (auto [kind, flags] : {std::pair{ResourceMessageKind::Request, "11"}, {ResourceMessageKind::Response, "19"}}) {
    SeededRandom random(3);
    const Bytes body = text_bytes(4000);
    auto res = new_outgoing_message_resource(body, id, kind, active_link(), random, 1000);
    ASSERT_TRUE(res.has_value());
    Reply reply = transfer_to_python(*res, 10);
    ASSERT_EQ(reply.count("error"), 0u) << reply["error"];
    EXPECT_EQ(reply["adv.q"], to_hex(id));
    EXPECT_EQ(reply["adv.f"], flags);  // encrypted, compressed and the kind
    EXPECT_EQ(reply["adv.l"], "1");
    EXPECT_EQ(reply["data"], to_hex(body));
    EXPECT_TRUE(validate_resource_proof(*res, hex(reply["proof"])).has_value());
  }
}

// Parts of a few bytes repeat, and a map hash that two parts within reach of
// one request share can never be settled (the receiver asks again for ever):
// part sizes below the smallest link's are refused. The smallest link's parts
// build, with map hashes distinct within reach and each served by lookup.
TEST(ResourceOutgoingTransfer, PartSizesTooSmallForDistinctMapHashesAreRefused) {
  auto source = new_resource_source(random_bytes(600, 11), std::nullopt, false);
  ASSERT_TRUE(source.has_value());
  SeededRandom random(3);
  // 36 bytes of each packet are not part payload, so 0 and 36 leave nothing to carry. An MTU of 83
  // leaves 47 bytes, just below the minimum of 48 that 84 gives.
  for (const std::uint32_t mtu : {0u, 36u, 37u, 44u, 83u}) {
    SCOPED_TRACE(mtu);
    EXPECT_EQ(new_outgoing_resource(*source, 1, active_link(mtu), random, 0).error(),
              ResourceError::Kind::InvalidRequest);
  }

  OutgoingResource res = build(random_bytes(20000, 11), std::nullopt, false, 84);
  ASSERT_EQ(res.part_size, MIN_RESOURCE_PART_SIZE);
  // More than 400 parts are needed so that a minimum height of 300, and part 330 further down,
  // fall inside the resource.
  ASSERT_GT(res.part_count, 400u);
  for (std::size_t i = 0; i < res.parts.size(); ++i) {
    // One request can reach 224 parts, so comparing each part with the 224 before it covers every
    // pair that could meet in a request.
    for (std::size_t j = i >= 224 ? i - 224 : 0; j < i; ++j) ASSERT_NE(res.map_hashes[i], res.map_hashes[j]) << i;
  }
  // Every part within reach, asked for in reverse, in order, and in order
  // with each asked twice: each comes back once, in part order.
  enum class Order { Reverse, Forward, Twice };
  for (const Order order : {Order::Reverse, Order::Forward, Order::Twice}) {
    for (const std::uint64_t min_height : {0u, 100u, 300u}) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(order) << " from " << min_height);
      // Serving marks parts as sent and changes the status, so each run works on a fresh copy
      // while `res` keeps the expected values.
      OutgoingResource r = res;
      r.receiver_min_height = min_height;
      std::vector<PartHash> wanted;
      // From height 0 this is parts 0 to 223. From 300 the resource ends first, so fewer than 224
      // parts are asked for.
      const std::size_t end = std::min<std::size_t>(res.parts.size(), min_height + 224);
      if (order == Order::Reverse) {
        // Testing before decrementing makes the first index end - 1 and the last min_height, and
        // keeps the unsigned counter from wrapping at 0.
        for (std::size_t k = end; k-- > min_height;) wanted.push_back(res.map_hashes[k]);
      } else {
        for (std::size_t k = min_height; k < end; ++k) {
          wanted.push_back(res.map_hashes[k]);
          if (order == Order::Twice) wanted.push_back(res.map_hashes[k]);
        }
      }
      auto packets =
          handle_part_request(r, part_request(0x00, {}, res.resource_hash, wanted), active_link(84), random, 1);
      ASSERT_TRUE(packets.has_value());
      ASSERT_EQ(packets->size(), end - min_height);
      for (std::size_t i = 0; i < packets->size(); ++i) {
        EXPECT_EQ((*packets)[i].payload, part_bytes(res, min_height + i));
      }
    }
  }
  // Parts in order with every third one left out, and parts beyond reach
  // asked for between them and right after the last one within reach: only
  // the asked ones within reach come back.
  {
    OutgoingResource r = res;
    // Reach is now parts 100 to 323, so 324 is the first one outside and 330 lies further beyond.
    r.receiver_min_height = 100;
    std::vector<PartHash> wanted;
    std::vector<std::size_t> expected;
    for (std::size_t k = 100; k < 324; ++k) {
      // Leaves out 74 of the 224 parts. The other 150 are expected back, although 152 hashes are
      // asked for.
      if (k % 3 == 0) continue;
      wanted.push_back(res.map_hashes[k]);
      expected.push_back(k);
      // A hash out of reach in the middle of an ordered run must not stop the parts after it from
      // being found.
      if (k == 200) wanted.push_back(res.map_hashes[330]);
    }
    wanted.push_back(res.map_hashes[324]);
    auto packets =
        handle_part_request(r, part_request(0x00, {}, res.resource_hash, wanted), active_link(84), random, 1);
    ASSERT_TRUE(packets.has_value());
    ASSERT_EQ(packets->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ((*packets)[i].payload, part_bytes(res, expected[i]));
  }

  // A map hash may come back further on: the part within reach is served.
  OutgoingResource r = res;
  // Gives part 300 the map hash of part 10 in the lookup index. The index keeps the 4 bytes as one
  // number with the first byte highest, hence the shifts.
  for (MapHashEntry& e : r.map_index) {
    if (e.part == 300)
      e.map_hash = (std::uint32_t{res.map_hashes[10][0]} << 24) | (std::uint32_t{res.map_hashes[10][1]} << 16) |
                   (std::uint32_t{res.map_hashes[10][2]} << 8) | res.map_hashes[10][3];
  }
  // Changing one entry's hash breaks the order of the index, so it is sorted again before it is
  // used.
  std::sort(r.map_index.begin(), r.map_index.end());
  // From height 0 the reach is 0 to 223, which holds part 10 but not 300. From 200 it is 200 to
  // 423, which holds 300 but not 10. The same request therefore yields a different part each time.
  for (const auto& [min_height, part] : {std::pair<std::uint64_t, std::size_t>{0, 10}, {200, 300}}) {
    r.receiver_min_height = min_height;
    auto packets = handle_part_request(r, part_request(0x00, {}, res.resource_hash, {res.map_hashes[10]}),
                                       active_link(84), random, 1);
    ASSERT_TRUE(packets.has_value());
    ASSERT_EQ(packets->size(), 1u);
    EXPECT_EQ(packets->front().payload, part_bytes(res, part));
  }
}

// ---- Serving part requests ---------------------------------------------------

class ResourceOutgoingRequest : public ::testing::Test {
 protected:
  // About 313 parts of 64 bytes, so that requests can reach past the first
  // three hashmap segments.
  OutgoingResource res = build(random_bytes(20000, 8), std::nullopt, false, 100);
  SeededRandom random{17};
  // Declared after `res`, so it is created later and building the shared resource leaves nothing
  // in the capture.
  quonet_test::LogCapture logs;

  // Opens a hashmap update with Python's own cryptography, independent of the C++ code. The sealed
  // form is a 16-byte IV, the ciphertext and a 32-byte HMAC over both; the key's first half
  // authenticates and its second half decrypts. Inside are the resource hash and a msgpack pair of
  // segment number and joined map hashes, printed as three words.
  std::string decrypt_update(ByteView sealed) {
    const std::string code =
        "import sys, hashlib, hmac, msgpack\n"
        "from cryptography.hazmat.primitives import padding\n"
        "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
        "key, tok = (bytes.fromhex(x) for x in sys.stdin.read().split())\n"
        "assert hmac.compare_digest(hmac.new(key[:32], tok[:-32], hashlib.sha256).digest(), tok[-32:])\n"
        "d = Cipher(algorithms.AES(key[32:]), modes.CBC(tok[:16])).decryptor()\n"
        "u = padding.PKCS7(128).unpadder()\n"
        "p = u.update(d.update(tok[16:-32]) + d.finalize()) + u.finalize()\n"
        "seg, hashes = msgpack.unpackb(p[32:])\n"
        "print(p[:32].hex(), seg, hashes.hex())\n";
    auto out = quonet_test::run_python_code(code, to_hex(link_key()) + " " + to_hex(sealed));
    EXPECT_EQ(out.status, 0) << out.out;
    return quonet_test::trimmed(out.out);
  }

  // Joins the map hashes from `from` up to but not including `to`, stopping early at the end of
  // the resource, where the last hashmap segment can be short.
  std::string map_hashes_hex(std::size_t from, std::size_t to) {
    Bytes all;
    for (std::size_t k = from; k < to && k < res.map_hashes.size(); ++k) {
      all.insert(all.end(), res.map_hashes[k].begin(), res.map_hashes[k].end());
    }
    return to_hex(all);
  }

  // Adds a space after each reason, so comparing with one reason plus a space also proves that
  // exactly one error was logged.
  std::string reasons() {
    std::string out;
    for (const auto& line : logs.events("RESOURCE_REQ_ERR")) {
      for (const auto& [k, v] : line.fields) {
        if (k == "reason") out += v + " ";
      }
    }
    return out;
  }
};

TEST_F(ResourceOutgoingRequest, ServesRequestedPartsAndHashmapUpdates) {
  // Hashmap segment 3 covers parts 222 to 295, and the cases expect it to be full.
  ASSERT_GT(res.part_count, 300u);
  const Hash32 rh = res.resource_hash;
  const auto& mh = res.map_hashes;
  // `update_segment` is empty when no hashmap update should follow the parts. The minimum height
  // is given before and after, because an exhausted request can raise it.
  struct Case {
    const char* name;
    Bytes request;
    std::uint64_t min_height_before;
    std::vector<std::size_t> parts;
    std::optional<std::uint64_t> update_segment;
    std::uint64_t min_height_after;
    bool no_match_logged;
  };
  // For exhausted requests the search stops just past the last known hash: 74, 148, or 224 when it
  // is not found within reach. Dividing by 74 gives update segments 1, 2 and 3; subtracting 76,
  // with 0 as the floor, gives new minimum heights 0, 72 and 148. The no-match event is expected
  // only when hashes were asked for and none was served, so an empty list does not cause it.
  const std::vector<Case> cases = {
      {"39 bytes with flag 0 name one part", part_request(0x00, {}, rh, {mh[5]}, Bytes{1, 2}), 0, {5}, {}, 0, false},
      {"35 bytes name none", part_request(0x00, {}, rh, {}, Bytes{1, 2}), 0, {}, {}, 0, false},
      {"a hash named twice is sent once", part_request(0x00, {}, rh, {mh[3], mh[3], mh[9]}), 0, {3, 9}, {}, 0, false},
      {"parts go in part order", part_request(0x00, {}, rh, {mh[40], mh[2]}), 0, {2, 40}, {}, 0, false},
      {"224 beyond the minimum height is out of reach", part_request(0x00, {}, rh, {mh[224]}), 0, {}, {}, 0, true},
      {"the search starts at the minimum height",
       part_request(0x00, {}, rh, {mh[10], mh[240]}),
       20,
       {240},
       {},
       20,
       false},
      {"exhausted at slot 73", part_request(0xFF, mh[73], rh, {mh[70]}), 0, {70}, 1, 0, false},
      {"exhausted at slot 147", part_request(0xFF, mh[147], rh, {}), 0, {}, 2, 72, false},
      {"exhausted with an unknown last hash",
       part_request(0xFF, PartHash{0xDE, 0xAD, 0xBE, 0xEF}, rh, {}),
       0,
       {},
       3,
       148,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutgoingResource r = res;
    r.receiver_min_height = c.min_height_before;
    logs.clear();
    auto packets = handle_part_request(r, c.request, active_link(), random, 5000);
    ASSERT_TRUE(packets.has_value());
    const std::size_t updates = c.update_segment ? 1 : 0;
    ASSERT_EQ(packets->size(), c.parts.size() + updates);
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
      EXPECT_EQ((*packets)[i].context, PacketContext::Resource);
      EXPECT_EQ((*packets)[i].payload, part_bytes(res, c.parts[i]));
    }
    EXPECT_EQ(parts_sent_count(r), c.parts.size());
    if (c.update_segment) {
      // The update goes out after all the parts, so it is the last packet.
      const ResourcePacket& hmu = packets->back();
      EXPECT_EQ(hmu.context, PacketContext::ResourceHmu);
      const std::size_t from = *c.update_segment * 74;
      EXPECT_EQ(decrypt_update(hmu.payload),
                to_hex(rh) + " " + std::to_string(*c.update_segment) + " " + map_hashes_hex(from, from + 74));
    }
    EXPECT_EQ(r.receiver_min_height, c.min_height_after);
    // Holds even for requests that served no part: a well-formed request by itself counts as
    // activity and restarts the clock.
    EXPECT_EQ(r.status, ResourceStatus::Transferring);
    EXPECT_EQ(r.last_activity_ms, 5000u);
    EXPECT_TRUE(r.request_received);
    EXPECT_EQ(logs.events("RESOURCE_REQ_RX").size(), 1u);
    EXPECT_EQ(logs.events("RESOURCE_REQ_NO_MATCH").size(), c.no_match_logged ? 1u : 0u);
  }
}

// A receiver that lost parts asks for them again: each repeat goes out once
// more, but counts once toward the whole, so progress stops at 100 % and the
// proof is awaited only when every distinct part has gone out.
TEST_F(ResourceOutgoingRequest, PartsSentAgainCountOnce) {
  // A small resource of its own instead of the fixture's, since the steps need to reach every
  // part. Parts are 64 bytes, so 600 bytes make at least ten.
  OutgoingResource r = build(random_bytes(600, 3), std::nullopt, false, 100);
  const std::size_t n = r.part_count;
  ASSERT_GE(n, 5u);
  const auto request_for = [&](const std::vector<std::size_t>& parts) {
    std::vector<PartHash> wanted;
    for (std::size_t k : parts) wanted.push_back(r.map_hashes[k]);
    return part_request(0x00, {}, r.resource_hash, wanted);
  };
  std::vector<std::size_t> all(n);
  for (std::size_t k = 0; k < n; ++k) all[k] = k;
  // Everything but the first and last part. With n = 10 these are parts 1 to 8; part 0 has already
  // gone out, so nine distinct parts are sent after that step.
  std::vector<std::size_t> middle(all.begin() + 1, all.end() - 1);
  struct Step {
    const char* name;
    std::vector<std::size_t> asked;
    std::size_t distinct_sent;
    ResourceStatus status;
  };
  // The steps build on each other, as all of them act on the same resource; changing their order
  // changes the expected counts.
  const Step steps[] = {
      {"the first two", {0, 1}, 2, ResourceStatus::Transferring},
      {"the same two again", {0, 1}, 2, ResourceStatus::Transferring},
      {"all but the last, the second once more", middle, n - 1, ResourceStatus::Transferring},
      {"the last with the first again", {n - 1, 0}, n, ResourceStatus::AwaitingProof},
      {"everything again", all, n, ResourceStatus::AwaitingProof},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    auto packets = handle_part_request(r, request_for(s.asked), active_link(), random, 5000);
    ASSERT_TRUE(packets.has_value());
    EXPECT_EQ(packets->size(), s.asked.size()) << "every asked part goes out, repeats too";
    EXPECT_EQ(parts_sent_count(r), s.distinct_sent);
    EXPECT_FLOAT_EQ(outgoing_progress(r), static_cast<float>(s.distinct_sent) / static_cast<float>(n));
    EXPECT_LE(outgoing_progress(r), 1.0f);
    EXPECT_EQ(r.status, s.status);
  }
}

TEST_F(ResourceOutgoingRequest, RefusedRequestsChangeNothing) {
  const Hash32 rh = res.resource_hash;
  Hash32 other = rh;
  // A single flipped bit is enough to make it another resource's hash.
  other[0] ^= 1;
  struct Case {
    const char* name;
    Bytes request;
    ResourceLinkParams link;
    ResourceError error;
    const char* reason;
  };
  // The shortest request is 33 bytes, a flag and the hash. Flag 0xFF adds a 4-byte last hash and
  // raises that to 37, so 36 bytes fall one short. The two link cases are otherwise valid
  // requests, and their reasons tell whether a part or the update hit the inactive link.
  const std::vector<Case> cases = {
      {"empty", Bytes(), active_link(), ResourceError::Kind::InvalidRequest, "empty_req"},
      {"32 bytes", Bytes(32), active_link(), ResourceError::Kind::InvalidRequest, "truncated_req"},
      {"flag 0xFF and 36 bytes", part_request(0xFF, {}, rh, {}, Bytes{0, 0, 0}), active_link(),
       ResourceError::Kind::InvalidRequest, "truncated_req"},
      {"another resource", part_request(0x00, {}, other, {res.map_hashes[0]}), active_link(),
       ResourceError::Kind::InvalidRequest, "hash_mismatch"},
      {"link gone before the parts",
       part_request(0x00, {}, rh, {res.map_hashes[0], res.map_hashes[1]}),
       {100, link_key(), false},
       ResourceError::Kind::LinkNotActive,
       "link_not_active_part"},
      {"link gone before the update",
       part_request(0xFF, res.map_hashes[73], rh, {}),
       {100, link_key(), false},
       ResourceError::Kind::LinkNotActive,
       "link_not_active_hmu"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutgoingResource r = res;
    logs.clear();
    auto packets = handle_part_request(r, c.request, c.link, random, 5000);
    ASSERT_FALSE(packets.has_value());
    EXPECT_EQ(packets.error(), c.error);
    EXPECT_EQ(reasons(), std::string(c.reason) + " ");
    EXPECT_EQ(parts_sent_count(r), 0u);
    EXPECT_EQ(r.receiver_min_height, 0u);
    // The receive event stands for an accepted request, so a refused one logs only its error.
    EXPECT_EQ(logs.events("RESOURCE_REQ_RX").size(), 0u);
  }

  OutgoingResource failed = res;
  // The request itself is valid; the failed status alone makes it refused.
  failed.status = ResourceStatus::Failed;
  logs.clear();
  EXPECT_EQ(
      handle_part_request(failed, part_request(0x00, {}, rh, {res.map_hashes[0]}), active_link(), random, 1).error(),
      ResourceError::Kind::Cancelled);
  EXPECT_EQ(reasons(), "cancelled ");
}

// ---- Proof -------------------------------------------------------------------

TEST(ResourceOutgoingProof, RefusesAnythingButTheExpectedProof) {
  OutgoingResource res = build(text_bytes(2000), std::nullopt, true, 500);
  // A proof is 64 bytes, the resource hash followed by the expected proof, so byte 0 lies in the
  // first half and byte 63 in the second.
  const Bytes good = concat({res.resource_hash, res.expected_proof});
  Bytes wrong_proof = good;
  wrong_proof[63] ^= 1;
  Bytes wrong_hash = good;
  wrong_hash[0] ^= 1;
  // Covers a wrong byte in either half, one byte too many, one too few, and nothing at all.
  for (const Bytes& proof :
       {wrong_proof, wrong_hash, concat({good, Bytes{0}}), Bytes(good.begin(), good.end() - 1), Bytes()}) {
    OutgoingResource r = res;
    EXPECT_EQ(validate_resource_proof(r, proof).error(), ResourceError::Kind::InvalidProof) << to_hex(proof);
    // A wrong proof leaves the resource as it was, so a correct one can still complete it.
    EXPECT_EQ(r.status, ResourceStatus::Advertised);
  }
  OutgoingResource failed = res;
  failed.status = ResourceStatus::Failed;
  // Failure is final: even the right proof cannot turn the resource into a complete one.
  EXPECT_EQ(validate_resource_proof(failed, good).error(), ResourceError::Kind::Cancelled);
  EXPECT_EQ(failed.status, ResourceStatus::Failed);
}

// ---- Timeouts ----------------------------------------------------------------

TEST(ResourceOutgoingTimeout, Deadlines) {
  OutgoingResource res = build(text_bytes(100), std::nullopt, true, 500, 1, 1000);
  struct Case {
    ResourceStatus status;
    std::optional<std::uint64_t> override_ms;
    std::uint64_t rtt;
    std::optional<std::uint64_t> deadline;
  };
  // Each deadline starts from the last activity at 1000. An advertisement waits six round trips
  // plus 1000 ms; an RTT of 0 counts as 1, giving 6, and an override replaces only the round-trip
  // share. A proof wait is three round trips plus 10000 ms. A huge RTT stops at the largest value
  // instead of wrapping round to an early deadline, and finished states have none.
  const std::vector<Case> cases = {
      {ResourceStatus::Advertised, {}, 50, 1000 + 300 + 1000},
      {ResourceStatus::Advertised, {}, 0, 1000 + 6 + 1000},
      {ResourceStatus::Advertised, 2000, 50, 1000 + 2000 + 1000},
      {ResourceStatus::Transferring, {}, 50, 1000 + 4800 + 78000},
      {ResourceStatus::AwaitingProof, {}, 50, 1000 + 150 + 10000},
      {ResourceStatus::AwaitingProof, {}, UINT64_MAX, UINT64_MAX},
      {ResourceStatus::Complete, {}, 50, {}},
      {ResourceStatus::Failed, {}, 50, {}},
  };
  for (const Case& c : cases) {
    OutgoingResource r = res;
    r.status = c.status;
    r.advertisement_timeout_override = c.override_ms;
    EXPECT_EQ(outgoing_deadline(r, c.rtt), c.deadline) << static_cast<int>(c.status) << " rtt " << c.rtt;
    // One millisecond early nothing happens, while the deadline itself already counts as expired.
    // The saturated deadline is left out because it only stands for the limit of the type.
    if (c.deadline && *c.deadline != UINT64_MAX) {
      EXPECT_TRUE(std::holds_alternative<timer_action::Nothing>(check_outgoing_timeout(r, *c.deadline - 1, c.rtt)));
      EXPECT_FALSE(std::holds_alternative<timer_action::Nothing>(check_outgoing_timeout(r, *c.deadline, c.rtt)));
    }
  }
}

TEST(ResourceOutgoingTimeout, AdvertisementRetriesThenTimeout) {
  struct Case {
    std::optional<std::uint64_t> override_ms;
    std::uint64_t rtt;
    std::uint64_t resends;
  };
  // 10 parts at RTT 50: ceil(2650 / 1300) = 3, below the floor of 4.
  // No override time at RTT 1000: ceil(34000 / 1000) = 34 tries.
  for (const Case& c : {Case{{}, 50, 3}, Case{0, 1000, 33}}) {
    OutgoingResource res = build(random_bytes(4500, 2), std::nullopt, false, 500);
    ASSERT_EQ(res.part_count, 10u);
    res.advertisement_timeout_override = c.override_ms;
    quonet_test::LogCapture logs;
    std::uint64_t now = res.last_activity_ms;
    for (std::uint64_t i = 1; i <= c.resends; ++i) {
      // Read anew each time, because a resend restarts the wait: at RTT 50 each deadline lies 1300
      // ms after the one before.
      now = *outgoing_deadline(res, c.rtt);
      auto action = check_outgoing_timeout(res, now, c.rtt);
      ASSERT_TRUE(std::holds_alternative<timer_action::Resend>(action)) << i;
      EXPECT_EQ(std::get<timer_action::Resend>(action).bytes, res.advertisement);
      EXPECT_EQ(res.last_activity_ms, now);
    }
    now = *outgoing_deadline(res, c.rtt);
    EXPECT_EQ(check_outgoing_timeout(res, now, c.rtt),
              ResourceTimerAction(timer_action::Failed{ResourceError::Kind::Timeout}));
    EXPECT_EQ(res.status, ResourceStatus::Failed);
    const auto states = logs.events("RESOURCE_TX_STATE");
    // Every expiry logs one event, the final failure included, hence one more than the resends.
    ASSERT_EQ(states.size(), c.resends + 1);
    EXPECT_NE(states.back().text.find("adv_retries=" + std::to_string(c.resends + 1)), std::string::npos)
        << states.back().text;
  }
}

// How long the sender's timeouts run in `status` until it gives up, driven
// through the timeout checks themselves.
std::uint64_t time_to_give_up(OutgoingResource res, ResourceStatus status, std::uint64_t rtt) {
  res.status = status;
  res.last_activity_ms = 0;
  std::uint64_t now = 0;
  // Each pass jumps to the next deadline, so the returned time is the moment of failure counted
  // from 0. The cap only guards against a resource that never fails.
  for (int i = 0; i < 1000 && res.status != ResourceStatus::Failed; ++i) {
    now = *outgoing_deadline(res, rtt);
    (void)check_outgoing_timeout(res, now, rtt);
  }
  return now;
}

TEST(ResourceOutgoingTimeout, SegmentGapLimitCoversTheSendersOwnTimeouts) {
  const OutgoingResource many = build(random_bytes(4500, 2), std::nullopt, false, 500);
  const OutgoingResource one = build(text_bytes(100), std::nullopt, true, 500);
  ASSERT_EQ(many.part_count, 10u);
  ASSERT_EQ(one.part_count, 1u);
  // Spans round trips where the fixed waits dominate up to ones where the RTT does. The limit has
  // to equal the sum of both waits exactly, not just exceed it.
  for (const std::uint64_t rtt : {1ull, 50ull, 1000ull, 20000ull}) {
    const std::uint64_t proof = time_to_give_up(many, ResourceStatus::AwaitingProof, rtt);
    const std::uint64_t longest = proof + time_to_give_up(many, ResourceStatus::Advertised, rtt);
    EXPECT_EQ(segment_gap_limit_ms(rtt), longest) << "rtt " << rtt;
    EXPECT_LE(proof + time_to_give_up(one, ResourceStatus::Advertised, rtt), longest) << "rtt " << rtt;
  }
  // At loopback round trips the gap is bounded by the timeouts' floors.
  EXPECT_EQ(segment_gap_limit_ms(1), 4 * (3 + 10000) + 4 * (6 + 1000));
}

TEST(ResourceOutgoingTimeout, WatchdogsAfterRequestsAndParts) {
  OutgoingResource res = build(random_bytes(4500, 2), std::nullopt, false, 500);
  SeededRandom random(4);
  // The receiver asks once for two parts, then falls silent.
  auto packets =
      handle_part_request(res, part_request(0x00, {}, res.resource_hash, {res.map_hashes[0], res.map_hashes[1]}),
                          active_link(), random, 10000);
  ASSERT_TRUE(packets.has_value());
  // The silent receiver is played out on a copy, as giving up marks it failed and `res` still has
  // to send its remaining parts.
  OutgoingResource silent = res;
  // The wait for the next request at RTT 50 is 4800 + 78000 = 82800 ms, counted from the request
  // at 10000. One millisecond less does nothing.
  EXPECT_TRUE(std::holds_alternative<timer_action::Nothing>(check_outgoing_timeout(silent, 10000 + 82799, 50)));
  EXPECT_EQ(check_outgoing_timeout(silent, 10000 + 82800, 50),
            ResourceTimerAction(timer_action::Failed{ResourceError::Kind::PartRequestTimeout}));
  EXPECT_EQ(silent.status, ResourceStatus::Failed);

  // Every part sent: three proof queries, then the proof watchdog.
  std::vector<PartHash> rest(res.map_hashes.begin() + 2, res.map_hashes.end());
  ASSERT_TRUE(handle_part_request(res, part_request(0x00, {}, res.resource_hash, rest), active_link(), random, 20000)
                  .has_value());
  ASSERT_EQ(res.status, ResourceStatus::AwaitingProof);
  const Bytes proof = concat({res.resource_hash, res.expected_proof});
  std::uint64_t now = 20000;
  for (int i = 1; i <= 3; ++i) {
    // Three round trips of 50 ms plus 10000 ms. Each query restarts the wait, so they fall at
    // 30150, 40300 and 50450.
    now += 10150;
    EXPECT_EQ(check_outgoing_timeout(res, now, 50), ResourceTimerAction(timer_action::QueryProof{proof})) << i;
    EXPECT_EQ(res.retries, static_cast<std::uint64_t>(i));
  }
  // A late request resets the count but keeps waiting for the proof.
  OutgoingResource late = res;
  ASSERT_TRUE(handle_part_request(late, part_request(0x00, {}, late.resource_hash, {late.map_hashes[0]}), active_link(),
                                  random, now)
                  .has_value());
  EXPECT_EQ(late.retries, 0u);
  EXPECT_EQ(late.status, ResourceStatus::AwaitingProof);

  // The fourth expiry, at 60600, finds three queries already spent and fails the resource.
  now += 10150;
  EXPECT_EQ(check_outgoing_timeout(res, now, 50),
            ResourceTimerAction(timer_action::Failed{ResourceError::Kind::ProofTimeout}));
  EXPECT_EQ(res.status, ResourceStatus::Failed);
  // The same bytes that the queries carried are refused once the resource has failed.
  EXPECT_EQ(validate_resource_proof(res, proof).error(), ResourceError::Kind::Cancelled);
}

}  // namespace
}  // namespace quonet_core::resource
