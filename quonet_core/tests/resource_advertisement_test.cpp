/*
 * Checks that a resource advertisement is written as the same msgpack map Python writes, and that
 * the reader accepts or refuses variations of that map. For packing, a record is turned into a
 * JSON line, a Python script packs it, and the bytes are compared with the C++ output, which is
 * then read back. For unpacking, a packed record is split into raw key and value entries, a case
 * edits the entries, and fixmap_of joins them again under a new header. Keeping the entries as
 * bytes lets a case use encodings the writer would not choose. The rebuilt maps must stay at 15
 * entries or fewer, the limit of the one-byte map header.
 */
#include "quonet_core/resource/advertisement.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "quonet_core/msgpack.h"
#include "support/python.h"

namespace quonet_core::resource {
namespace {

// Since 7 * 256 is a multiple of 256, the pattern would repeat every 256 bytes without the i >> 8
// term. With it, byte 0 is `seed` and byte 256 is seed + 1, so a long field that loses or repeats
// a block compares unequal.
Bytes adv_pattern(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + 7 * i + (i >> 8));
  return out;
}

// The three sizes differ, as do the seeds of the two 32-byte hashes, so fields swapped in packing
// would show. The request id stays absent and the hashmap empty; tests add what they need.
ResourceAdvertisement minimal_advertisement() {
  ResourceAdvertisement adv;
  adv.transfer_size = 1;
  adv.data_size = 2;
  adv.part_count = 3;
  adv.resource_hash = to_array<32>(adv_pattern(32, 0x10));
  adv.random_hash = {0xA1, 0xB2, 0xC3, 0xD4};
  adv.origin_hash = to_array<32>(adv_pattern(32, 0x50));
  adv.segment_index = 1;
  adv.total_segments = 1;
  return adv;
}

// ---- Python oracle -------------------------------------------------------------

std::string json_bytes(ByteView b) { return "{\"hex\": \"" + to_hex(b) + "\"}"; }

// The record as a JSON object for the Python oracle, its members in wire order
// or reversed; `extra` (more JSON members) goes in after the fifth member.
std::string json_record(const ResourceAdvertisement& adv, bool reversed = false, const std::string& extra = {}) {
  const auto& f = adv.flags;
  // One bit per flag, from encrypted at 1 to has_metadata at 32. Compressed and is_request alone
  // give 2 + 8 = 10, the 0x0A that an unpacking case below uses.
  const unsigned flags = (f.encrypted ? 1 : 0) | (f.compressed ? 2 : 0) | (f.split ? 4 : 0) |
                         (f.is_request ? 8 : 0) | (f.is_response ? 16 : 0) | (f.has_metadata ? 32 : 0);
  std::vector<std::string> members = {
      "\"t\": " + std::to_string(adv.transfer_size),
      "\"d\": " + std::to_string(adv.data_size),
      "\"n\": " + std::to_string(adv.part_count),
      "\"h\": " + json_bytes(adv.resource_hash),
      "\"r\": " + json_bytes(adv.random_hash),
      "\"o\": " + json_bytes(adv.origin_hash),
      "\"i\": " + std::to_string(adv.segment_index),
      "\"l\": " + std::to_string(adv.total_segments),
      "\"q\": " + (adv.request_id ? json_bytes(*adv.request_id) : std::string("null")),
      "\"f\": " + std::to_string(flags),
      "\"m\": " + json_bytes(adv.hashmap),
  };
  if (reversed) std::reverse(members.begin(), members.end());
  // Inserted after the reversal, so position 5 counts in the final order. With eleven members the
  // middle one is "o" either way, and the extra member lands just before it.
  if (!extra.empty()) members.insert(members.begin() + 5, extra);
  std::string out = "{";
  for (std::size_t i = 0; i < members.size(); ++i) out += (i ? ", " : "") + members[i];
  return out + "}";
}

std::vector<Bytes> python_pack(const std::vector<std::string>& json_lines) {
  std::string input;
  for (const auto& line : json_lines) input += line + "\n";
  auto result = quonet_test::run_python("resource_advertisement_pack.py", {}, input);
  EXPECT_EQ(result.status, 0);
  std::vector<Bytes> out;
  std::istringstream lines(result.out);
  // A line that is not hex becomes an empty record, so the comparison for that record fails and
  // the remaining ones still run.
  for (std::string hex; std::getline(lines, hex);) out.push_back(from_hex(hex).value_or(Bytes{}));
  EXPECT_EQ(out.size(), json_lines.size());
  // Callers index the result by record number. If the script printed too few lines the mismatch is
  // already reported, and padding keeps those indexes in range.
  out.resize(json_lines.size());
  return out;
}

// ---- Hand-built maps -------------------------------------------------------------

struct Entry {
  // Both members hold encoded bytes with their markers, so a case can swap in a wider or invalid
  // form without going through the writer.
  Bytes key;
  Bytes value;
};

// The entries of a packed map, each as its raw key and value bytes.
std::vector<Entry> entries_of(const Bytes& packed) {
  std::vector<Entry> out;
  // Skips the one-byte map header, whose low four bits give the entry count used in the loop. This
  // works for a fixmap only; a map16 header takes three bytes.
  std::size_t cursor = 1;
  for (std::size_t i = 0; i < (packed[0] & 0x0F); ++i) {
    const std::size_t key_start = cursor;
    EXPECT_TRUE(msgpack::read_str(packed, cursor));
    // read_str moved the cursor past the key, so the bytes from key_start to the cursor are the
    // key with its marker.
    Entry e{Bytes(packed.begin() + key_start, packed.begin() + cursor), {}};
    auto value = msgpack::read_raw_value(packed, cursor);
    EXPECT_TRUE(value);
    if (value) e.value.assign(value->begin(), value->end());
    out.push_back(std::move(e));
  }
  return out;
}

// The count is or-ed into the low four bits, so 15 entries is the most this can express: 16 would
// give 0x90, which is an array marker. Keys are not checked for repeats, which the duplicate-key
// cases rely on.
Bytes fixmap_of(const std::vector<Entry>& entries) {
  Bytes out{static_cast<std::uint8_t>(0x80 | entries.size())};
  for (const auto& e : entries) {
    out.insert(out.end(), e.key.begin(), e.key.end());
    out.insert(out.end(), e.value.begin(), e.value.end());
  }
  return out;
}

// 0xA1 is the marker of a one-character string. Lookups compare these exact bytes, so a key
// rewritten as str8 is no longer found by entry or erase_key.
Bytes key_of(char letter) { return {0xA1, static_cast<std::uint8_t>(letter)}; }

Entry& entry(std::vector<Entry>& entries, char letter) {
  for (auto& e : entries) {
    if (e.key == key_of(letter)) return e;
  }
  // A missing key fails the test, yet a reference must still be returned, so `entries` must not be
  // empty. The reference does not survive an insertion into the vector.
  ADD_FAILURE() << "no key " << letter;
  return entries.front();
}

void erase_key(std::vector<Entry>& entries, char letter) {
  std::erase_if(entries, [&](const Entry& e) { return e.key == key_of(letter); });
}

Bytes uint_bytes(std::uint64_t v) {
  Bytes out;
  msgpack::write_uint(out, v);
  return out;
}

// For the fixed-size hash fields only the length matters here, since the cases that use this
// expect a refusal for size.
Bytes bin_bytes(std::size_t size) {
  Bytes out;
  msgpack::write_bin(out, adv_pattern(size, 0x33));
  return out;
}

// `depth` nested one-element fixarrays around a nil.
Bytes nested_arrays(std::size_t depth) {
  Bytes out(depth, 0x91);
  out.push_back(0xC0);
  return out;
}

// ---- Packing ---------------------------------------------------------------------

TEST(ResourceAdvertisementPack, EqualsPythonPackOfTheOrderedMapAndReadsBack) {
  std::vector<ResourceAdvertisement> records;
  records.push_back(minimal_advertisement());

  // Numbers on both sides of the msgpack width steps: 127 is the largest one-byte integer, 128 and
  // 255 need uint8, 256 and 65535 need uint16. The 296-byte hashmap is past the 255 bytes a bin8
  // can hold.
  ResourceAdvertisement widths = minimal_advertisement();
  widths.transfer_size = 127;
  widths.data_size = 128;
  widths.part_count = 255;
  widths.segment_index = 256;
  widths.total_segments = 65535;
  widths.flags = {true, false, true, false, true, false};
  widths.request_id = adv_pattern(16, 0xEE);
  widths.hashmap = adv_pattern(4 * 74, 1);  // bin16
  records.push_back(widths);

  ResourceAdvertisement wide = minimal_advertisement();
  // 65536 is the first value that needs uint32, and the largest data size fills a uint64.
  wide.transfer_size = 65536;
  wide.data_size = std::numeric_limits<std::uint64_t>::max();
  wide.part_count = std::numeric_limits<std::uint32_t>::max();
  wide.segment_index = 0x10000;
  wide.total_segments = 0;
  wide.flags = {true, true, true, true, true, true};
  // Present but empty, which must be written as a zero-length bin and read back as present, not
  // turned into the nil of an absent id.
  wide.request_id = Bytes{};
  wide.hashmap = adv_pattern(70000, 2);  // bin32
  records.push_back(wide);

  ResourceAdvertisement big = minimal_advertisement();
  // 2^32 is the first value that needs uint64, next to 2^32 - 1, the last that fits uint32.
  big.transfer_size = 0x100000000ull;
  big.data_size = 0xFFFFFFFFull;
  big.flags.has_metadata = true;
  big.request_id = adv_pattern(300, 5);
  big.hashmap = adv_pattern(4 * 60, 3);  // bin8
  records.push_back(big);

  std::vector<std::string> json;
  for (const auto& r : records) json.push_back(json_record(r));
  const auto expected = python_pack(json);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Bytes packed = pack_resource_advertisement(records[i]);
    // Byte equality with Python fixes both the key order and the choice of the shortest number
    // forms; the line after it checks the round trip.
    EXPECT_EQ(to_hex(packed), to_hex(expected[i])) << "record " << i;
    EXPECT_EQ(unpack_resource_advertisement(packed), records[i]) << "record " << i;
  }

  const Bytes minimal = pack_resource_advertisement(records[0]);
  // 1 for the map header, 36 for each of h and o, 8 for r, 4 for the empty m, and 3 for each of
  // the other seven entries: 1 + 72 + 8 + 4 + 21 = 106.
  EXPECT_EQ(minimal.size(), 106u);
  auto minimal_entries = entries_of(minimal);
  // An absent request id is written as nil under its key; the entry is not left out.
  EXPECT_EQ(entry(minimal_entries, 'q').value, Bytes{0xC0});
}

// ---- Unpacking -------------------------------------------------------------------

TEST(ResourceAdvertisementUnpack, AcceptsOtherOrdersAndUnknownKeysFromPython) {
  ResourceAdvertisement adv = minimal_advertisement();
  adv.request_id = adv_pattern(16, 9);
  adv.hashmap = adv_pattern(40, 4);
  const std::string nested = R"("zz": [1, {"a": [null, {"hex": "00ff"}], "b": 2.5}, "text"])";
  // The third record nests a "t" of 99 inside an unknown map. It must be skipped with that map and
  // not replace the outer t. The last one has an empty key with a negative number.
  const auto packed = python_pack({
      json_record(adv, true),
      json_record(adv, false, nested),
      json_record(adv, true, R"("x": {"t": 99})"),
      json_record(adv, false, R"("": -5)"),
  });
  for (std::size_t i = 0; i < packed.size(); ++i) EXPECT_EQ(unpack_resource_advertisement(packed[i]), adv) << i;
}

// Variations on a packed record that must still read, each with the record it
// reads as.
TEST(ResourceAdvertisementUnpack, AcceptsEveryLegalVariation) {
  ResourceAdvertisement base = minimal_advertisement();
  base.request_id = adv_pattern(16, 9);
  base.hashmap = adv_pattern(12, 4);
  const auto base_entries = entries_of(pack_resource_advertisement(base));

  // `change` edits the entries and `expect` edits the record they should read as; an empty
  // `expect` means the change must make no difference.
  struct Case {
    std::string name;
    std::function<void(std::vector<Entry>&)> change;
    std::function<void(ResourceAdvertisement&)> expect;
  };
  const auto all_flags = [](ResourceAdvertisement& a) { a.flags = {true, true, true, true, true, true}; };
  const Case cases[] = {
      {"str8 keys",
       [](auto& es) {
         // The braced list is built first, so the old letter is read before the assignment
         // replaces the key.
         for (auto& e : es) e.key = {0xD9, 0x01, e.key[1]};
       },
       [](auto&) {}},
      {"str16 key", [](auto& es) { es[0].key = {0xDA, 0x00, 0x01, 't'}; }, [](auto&) {}},
      {"numbers in wider forms than needed",
       [](auto& es) {
         // t and n keep their values of 1 and 3 in uint64 and uint32 form; just f changes, to
         // 0x3F, hence all_flags.
         entry(es, 't').value = {0xCF, 0, 0, 0, 0, 0, 0, 0, 1};
         entry(es, 'n').value = {0xCE, 0, 0, 0, 3};
         entry(es, 'f').value = {0xCD, 0, 0x3F};
       },
       all_flags},
      {"a key given twice keeps its last value",
       [](auto& es) {
         // d appears as 999, then 2, then 1000, and the last wins. The nil q at the end must also
         // clear the id read earlier, not merely be skipped.
         es.insert(es.begin(), Entry{key_of('d'), uint_bytes(999)});
         es.push_back(Entry{key_of('d'), uint_bytes(1000)});
         es.push_back(Entry{key_of('q'), {0xC0}});
       },
       [](auto& a) {
         a.data_size = 1000;
         a.request_id.reset();
       }},
      {"q as an empty bin is present and empty", [](auto& es) { entry(es, 'q').value = {0xC4, 0x00}; },
       [](auto& a) { a.request_id = Bytes{}; }},
      {"f 0x40 sets no flag", [](auto& es) { entry(es, 'f').value = {0x40}; }, [](auto&) {}},
      {"f 0x3F sets all six", [](auto& es) { entry(es, 'f').value = {0x3F}; }, all_flags},
      {"f keeps bits 0-5 of a wide value",
       [](auto& es) { entry(es, 'f').value = {0xCF, 0xFF, 0, 0, 0, 0, 0, 0, 0x0A}; },
       [](auto& a) {
         a.flags.compressed = true;
         a.flags.is_request = true;
       }},
      {"n, i and l at 2^32 - 1",
       [](auto& es) {
         for (char k : {'n', 'i', 'l'}) entry(es, k).value = uint_bytes(0xFFFFFFFFull);
       },
       [](auto& a) { a.part_count = a.segment_index = a.total_segments = 0xFFFFFFFFu; }},
      {"unknown keys of every shape",
       [](auto& es) {
         // 64 levels is the deepest nesting the reader skips; the refusal test uses 65. The key
         // "tt" begins with a known letter and must not match it.
         es.insert(es.begin() + 2, Entry{key_of('z'), nested_arrays(64)});
         const Bytes fixext16{0xD8, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xA, 0xB, 0xC, 0xD, 0xE, 0xF};
         es.insert(es.begin() + 3, Entry{{0xA2, 't', 't'}, fixext16});
         es.insert(es.begin() + 4, Entry{{0xA0}, {0xDB, 0, 0, 0, 1, 'x'}});
       },
       [](auto&) {}},
  };
  for (const auto& c : cases) {
    auto es = base_entries;
    c.change(es);
    ASSERT_LE(es.size(), 15u) << c.name;
    ResourceAdvertisement expected = base;
    c.expect(expected);
    Bytes bytes = fixmap_of(es);
    EXPECT_EQ(unpack_resource_advertisement(bytes), expected) << c.name;
    // 0xC1 is a marker msgpack never uses, so a reader that went on after the announced entries
    // would fail here.
    bytes.insert(bytes.end(), {0xC1, 0xFF, 0x00});
    EXPECT_EQ(unpack_resource_advertisement(bytes), expected) << c.name << ", with bytes after the map";
  }
}

// Each case breaks one rule of an otherwise good record. Number forms matter as well as values: t
// as an int8 holding 5 is refused. Keys may be str8 or str16, as shown above, but not str32.
// Replacing m with a second t keeps the count at eleven, so counting entries cannot stand in for
// checking that each key is there.
TEST(ResourceAdvertisementUnpack, RefusesMalformedRecords) {
  ResourceAdvertisement base = minimal_advertisement();
  base.hashmap = adv_pattern(8, 4);
  const Bytes packed = pack_resource_advertisement(base);
  const auto base_entries = entries_of(packed);
  // Control: the unchanged entries must read, so a refusal below comes from the change and not
  // from the rebuilding.
  ASSERT_TRUE(unpack_resource_advertisement(fixmap_of(base_entries)));

  const auto with = [&](std::function<void(std::vector<Entry>&)> change) {
    auto es = base_entries;
    change(es);
    return fixmap_of(es);
  };
  // The inner lambda copies the key and value, so the std::function it becomes holds nothing that
  // refers back to this call.
  const auto value_of = [&](char k, Bytes v) { return with([=](auto& es) { entry(es, k).value = v; }); };
  // Same eleven entries after a map16 header; the first packed byte, the fixmap header, is
  // dropped. Only the header form can cause the refusal.
  Bytes map16{0xDE, 0x00, 0x0B};
  map16.insert(map16.end(), packed.begin() + 1, packed.end());

  const std::pair<std::string, Bytes> cases[] = {
      {"empty input", Bytes{}},
      {"empty fixmap", Bytes{0x80}},
      {"map16 header", map16},
      {"array header", Bytes{0x9B}},
      {"h of 31 bytes", value_of('h', bin_bytes(31))},
      {"h of 33 bytes", value_of('h', bin_bytes(33))},
      {"o of 31 bytes", value_of('o', bin_bytes(31))},
      {"r of 3 bytes", value_of('r', bin_bytes(3))},
      {"r of 5 bytes", value_of('r', bin_bytes(5))},
      {"h as str", value_of('h', [] { Bytes s{0xD9, 32}; s.resize(34, 'a'); return s; }())},
      {"n of 2^32", value_of('n', uint_bytes(0x100000000ull))},
      {"i of 2^32", value_of('i', uint_bytes(0x100000000ull))},
      {"l of 2^32", value_of('l', uint_bytes(0x100000000ull))},
      {"t negative fixint", value_of('t', {0xFF})},
      {"t int8", value_of('t', {0xD0, 0x05})},
      {"d float", value_of('d', {0xCB, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0})},
      {"f true", value_of('f', {0xC3})},
      {"q true", value_of('q', {0xC3})},
      {"q str", value_of('q', {0xA1, 'x'})},
      {"m nil", value_of('m', {0xC0})},
      {"m with a length past the end", value_of('m', {0xC4, 0x09, 1, 2, 3, 4, 5, 6, 7, 8})},
      {"integer key", with([](auto& es) { es[0].key = {0x01}; })},
      {"bin key", with([](auto& es) { es[0].key = {0xC4, 0x01, 't'}; })},
      {"str32 key", with([](auto& es) { es[0].key = {0xDB, 0, 0, 0, 1, 't'}; })},
      {"m missing", with([](auto& es) { erase_key(es, 'm'); })},
      {"m missing, another key twice", with([](auto& es) { entry(es, 'm') = Entry{key_of('t'), uint_bytes(1)}; })},
      {"eleven announced, ten present", [&] {
         // fixmap_of writes the true count, 0x8A for ten, so the header is put back to eleven by
         // hand to make the reader run out of input.
         Bytes b = with([](auto& es) { es.pop_back(); });
         b[0] = 0x8B;
         return b;
       }()},
      {"unknown key with an unused marker", with([](auto& es) { es.push_back(Entry{key_of('x'), {0xC1}}); })},
      {"unknown key nested 65 deep", with([](auto& es) { es.push_back(Entry{key_of('x'), nested_arrays(65)}); })},
      {"unknown key with a truncated value", with([](auto& es) { es.push_back(Entry{key_of('x'), {0xCD, 0x01}}); })},
  };
  for (const auto& [name, bytes] : cases) EXPECT_EQ(unpack_resource_advertisement(bytes), std::nullopt) << name;
}

TEST(ResourceAdvertisementUnpack, RefusesEveryTruncation) {
  ResourceAdvertisement adv = minimal_advertisement();
  adv.request_id = adv_pattern(16, 2);
  adv.hashmap = adv_pattern(20, 3);
  const Bytes packed = pack_resource_advertisement(adv);
  // Runs from 0 to one byte short of the whole, so cuts fall inside markers, lengths and payloads
  // alike; the full record is then read to show that the last byte completes it.
  for (std::size_t n = 0; n < packed.size(); ++n) {
    EXPECT_EQ(unpack_resource_advertisement(ByteView(packed).first(n)), std::nullopt) << n << " bytes";
  }
  EXPECT_EQ(unpack_resource_advertisement(packed), adv);
}

}  // namespace
}  // namespace quonet_core::resource
