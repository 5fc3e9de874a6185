// The MessagePack readers take records that arrive from the network (resource
// advertisements, discovery announce data) and from disk (ratchet lists).
// Beyond memory errors this walks the input value by value and checks that
// the skipper and the typed readers agree: a value the skipper accepts reads
// the same in isolation as in place, loses validity when cut by one byte, and
// every complete value a typed reader takes ends where the skipper says it
// does; what a reader returns also survives a write and a second read.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "quonet_core/msgpack.h"

namespace {

namespace mp = quonet_core::msgpack;
using quonet_core::Bytes;
using quonet_core::ByteView;

void msgpack_fuzz_check(bool ok) {
  if (!ok) __builtin_trap();
}

// Results of every reader at one position, comparable between the value in
// place and the value copied out on its own. Byte results are kept as offsets
// from the position plus their length, so both sides compare equal.
struct MsgpackFuzzReads {
  std::optional<std::uint64_t> uint_value;
  std::optional<std::uint64_t> float_bits;
  std::optional<std::pair<std::size_t, std::size_t>> bin;
  std::optional<std::pair<std::size_t, std::size_t>> str;
  std::optional<std::uint32_t> array_len;
  std::optional<std::uint32_t> map_len;
  bool nil = false;
  std::optional<bool> boolean;
  // Where each complete-value reader stopped, relative to the position.
  std::size_t end = 0;

  bool operator==(const MsgpackFuzzReads&) const = default;
};

MsgpackFuzzReads msgpack_fuzz_read_all(ByteView input, std::size_t pos) {
  MsgpackFuzzReads r;
  const auto* base = input.data() + pos;
  std::size_t end = 0;
  // Each complete-value reader that succeeds must stop at the same place.
  auto note_end = [&](bool ok, std::size_t cursor) {
    if (!ok) {
      msgpack_fuzz_check(cursor == pos);
      return;
    }
    msgpack_fuzz_check(cursor > pos && cursor <= input.size());
    msgpack_fuzz_check(end == 0 || end == cursor - pos);
    end = cursor - pos;
  };

  std::size_t c = pos;
  r.uint_value = mp::read_uint(input, c);
  note_end(r.uint_value.has_value(), c);

  c = pos;
  if (auto f = mp::read_float(input, c)) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &*f, sizeof bits);
    r.float_bits = bits;
  }
  note_end(r.float_bits.has_value(), c);

  c = pos;
  if (auto b = mp::read_bin(input, c)) {
    msgpack_fuzz_check(b->data() >= base && b->data() + b->size() == input.data() + c);
    r.bin.emplace(static_cast<std::size_t>(b->data() - base), b->size());
  }
  note_end(r.bin.has_value(), c);

  c = pos;
  if (auto s = mp::read_str(input, c)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s->data());
    msgpack_fuzz_check(p >= base && p + s->size() == input.data() + c);
    r.str.emplace(static_cast<std::size_t>(p - base), s->size());
  }
  note_end(r.str.has_value(), c);

  c = pos;
  r.nil = mp::read_nil(input, c);
  note_end(r.nil, c);

  c = pos;
  r.boolean = mp::read_bool(input, c);
  note_end(r.boolean.has_value(), c);

  // Container headers stop after the count, inside the value.
  c = pos;
  r.array_len = mp::read_array_len(input, c);
  msgpack_fuzz_check(r.array_len.has_value() ? c > pos && c <= input.size() : c == pos);
  c = pos;
  r.map_len = mp::read_map_len(input, c);
  msgpack_fuzz_check(r.map_len.has_value() ? c > pos && c <= input.size() : c == pos);

  r.end = end;
  return r;
}

// What a reader returned, written back and read again, gives the same value.
void msgpack_fuzz_round_trip(ByteView input, std::size_t pos, const MsgpackFuzzReads& r) {
  Bytes out;
  std::size_t c = 0;
  if (r.uint_value) {
    mp::write_uint(out, *r.uint_value);
    msgpack_fuzz_check(mp::read_uint(out, c) == r.uint_value && c == out.size() && out.size() <= r.end);
  }
  if (r.str) {
    std::string_view s(reinterpret_cast<const char*>(input.data() + pos + r.str->first), r.str->second);
    out.clear();
    c = 0;
    mp::write_str(out, s);
    msgpack_fuzz_check(mp::read_str(out, c) == s && c == out.size() && out.size() <= r.end);
  }
  if (r.bin) {
    ByteView b = input.subspan(pos + r.bin->first, r.bin->second);
    out.clear();
    c = 0;
    mp::write_bin(out, b);
    auto back = mp::read_bin(out, c);
    msgpack_fuzz_check(back && back->size() == b.size() && std::memcmp(back->data(), b.data(), b.size()) == 0);
  }
  if (r.float_bits) {
    double v = 0;
    std::memcpy(&v, &*r.float_bits, sizeof v);
    out.clear();
    c = 0;
    mp::write_float64(out, v);
    auto back = mp::read_float(out, c);
    std::uint64_t bits = 0;
    if (back) std::memcpy(&bits, &*back, sizeof bits);
    msgpack_fuzz_check(back && bits == *r.float_bits);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  for (std::size_t pos = 0; pos < size;) {
    const MsgpackFuzzReads in_place = msgpack_fuzz_read_all(input, pos);

    std::size_t cursor = pos;
    auto raw = mp::read_raw_value(input, cursor);
    if (!raw) {
      // A typed reader never takes what the skipper refuses.
      msgpack_fuzz_check(cursor == pos && in_place.end == 0);
      ++pos;
      continue;
    }
    msgpack_fuzz_check(raw->data() == data + pos && !raw->empty() && cursor == pos + raw->size());
    msgpack_fuzz_check(in_place.end == 0 || in_place.end == raw->size());

    // The value on its own, in a buffer of exactly its size.
    const Bytes alone(raw->begin(), raw->end());
    std::size_t c = 0;
    msgpack_fuzz_check(mp::msgpack_skip_value(alone, c, mp::NESTING_BUDGET) && c == alone.size());
    msgpack_fuzz_check(msgpack_fuzz_read_all(alone, 0) == in_place);
    c = 0;
    msgpack_fuzz_check(!mp::msgpack_skip_value(ByteView(alone).first(alone.size() - 1), c, mp::NESTING_BUDGET));
    c = 0;
    msgpack_fuzz_check(mp::msgpack_skip_value(alone, c, mp::NESTING_BUDGET + 1) && c == alone.size());

    msgpack_fuzz_round_trip(input, pos, in_place);
    pos = cursor;
  }
  return 0;
}
