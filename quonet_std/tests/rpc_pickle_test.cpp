// The whitelist pickle decoder: what it refuses, with the texts it names, and
// the caps that keep small hostile streams small.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "quonet_core/bytes.h"
#include "quonet_std/rpc/codec.h"
#include "quonet_std/rpc/pickle.h"
#include "quonet_std/rpc/value.h"
#include "support/run_program.h"

namespace {

using namespace quonet_std::rpc;
using quonet_core::Bytes;

// The literal's bytes, NULs included.
template <std::size_t N>
Bytes raw(const char (&s)[N]) {
  // N counts the NUL the compiler appends to a literal, so N - 1 drops that one byte and keeps any
  // NUL written inside. raw("\x80\x03") gives 2 bytes.
  return Bytes(s, s + N - 1);
}

// Appends v with its least significant byte first, the order pickle uses for four-byte lengths and
// memo indexes: 65536 becomes 00 00 01 00.
void le32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A list nested `depth` deep around None, written without a memo.
Bytes nested_list_pickle(std::size_t depth) {
  // Each ']' pushes an empty list and each 'a' appends the top of the stack to the list below it,
  // so the lists close from the innermost outwards. None counts as a level of its own: 1023 lists
  // around it are the 1024 levels still accepted, and 1024 lists are refused.
  Bytes p = raw("\x80\x03");
  p.insert(p.end(), depth, ']');
  p.push_back('N');
  p.insert(p.end(), depth, 'a');
  p.push_back('.');
  return p;
}

// Each level is a list holding the previous level twice, read from the memo:
// the stream grows by 14 bytes a level, the value doubles. The levels end up
// in one tuple.
Bytes doubling_memo_pickle(std::uint32_t levels) {
  // The '(' pushes the mark that the final 't' needs. The first list goes into the memo while
  // still empty, yet level 1 sees the None appended after it, because a memo read takes the value
  // as it stands at that moment. Counting lists and Nones, level i holds 3 * 2^i - 1 values: 2, 5,
  // 11 and so on.
  Bytes p = raw("\x80\x03(]r");
  le32(p, 0);
  p.push_back('N');
  p.push_back('a');
  for (std::uint32_t i = 1; i <= levels; ++i) {
    p.push_back(']');
    p.push_back('(');
    // Two reads of the previous level, each a 'j' with a four-byte index. The 'e' below then
    // appends everything above the inner mark, here both copies, to the new list.
    for (int twice = 0; twice < 2; ++twice) {
      p.push_back('j');
      le32(p, i - 1);
    }
    p.push_back('e');
    // Stores the finished level under index i, where the next round looks for it. Storing doesn't
    // pop, so each level also stays on the stack for the closing tuple.
    p.push_back('r');
    le32(p, i);
  }
  // Gathers the levels + 1 lists above the opening mark into one tuple. Without it several values
  // would remain at STOP, and the stream would be refused as unbalanced before it said anything
  // about the caps.
  p.push_back('t');
  p.push_back('.');
  return p;
}

// Dumping only records a call and doesn't run it, so the script itself is harmless. It prints six
// hex lines in the order of the expected texts: three protocols of System, then Eval, Obj and the
// bytearray. The global is named posix.system because that is the module Python records for
// os.system on this platform.
TEST(RpcPickle, PythonPicklesOfCallsAreRefused) {
  // Python writes these itself, from objects whose __reduce__ asks for a call.
  const auto py = quonet_std_test::run_python_code(R"(
import os, pickle
class System:
    def __reduce__(self): return (os.system, ("true",))
class Eval:
    def __reduce__(self): return (eval, ("1+1",))
class Obj:
    pass
for proto in (2, 3, 4):
    print(pickle.dumps({"get": System()}, protocol=proto).hex())
print(pickle.dumps(Eval(), protocol=3).hex())
print(pickle.dumps([Obj()], protocol=2).hex())
print(pickle.dumps(bytearray(b"x"), protocol=5).hex())
)");
  ASSERT_EQ(py.status, 0);
  std::istringstream lines(py.out);
  // These texts carry the prefix "pickle error: deserialize: " because they come from
  // decode_rpc_value and display(). The next test calls the pickle decoder directly and sees the
  // bare message.
  const char* expected[] = {
      "pickle error: deserialize: unsupported global posix.system",
      "pickle error: deserialize: unsupported global posix.system",
      "pickle error: deserialize: unsupported global posix.system",
      "pickle error: deserialize: unsupported global builtins.eval",
      "pickle error: deserialize: unsupported global __main__.Obj",
      "pickle error: deserialize: unsupported opcode BYTEARRAY8",
  };
  std::string line;
  for (const char* want : expected) {
    // The table drives the loop, so a script that prints fewer lines than expected fails here
    // instead of skipping cases.
    ASSERT_TRUE(std::getline(lines, line));
    auto v = decode_rpc_value(*quonet_core::from_hex(line));
    ASSERT_FALSE(v.has_value()) << want;
    EXPECT_EQ(v.error().display(), want);
  }
}

TEST(RpcPickle, RefusalsNameWhatTheyRefuse) {
  // Index 65535 is the last one the memo takes and 65536 the first it refuses. Both streams store
  // None with 'r', whose four-byte index can express either number.
  Bytes memo_too_far = raw("\x80\x03Nr");
  le32(memo_too_far, 65536);
  memo_too_far.push_back('.');
  Bytes memo_last = raw("\x80\x03Nr");
  le32(memo_last, 65535);
  memo_last.push_back('.');

  struct Case {
    const char* name;
    Bytes stream;
    std::string error;  // empty: accepted
  };
  // A \x escape takes in every hex digit that follows it, so a literal is split where the next
  // character is one: "U\x01" "a." is four bytes, while "\x01a" would be read as a single escape.
  // Keep these breaks when editing a stream. Several cases come in pairs that fix both sides of a
  // rule, such as utf-8 against latin1 or a list against a tuple as a key.
  const Case cases[] = {
      {"_codecs.encode with utf-8",
       raw("\x80\x02"
           "c_codecs\nencode\n"
           "X\x01\x00\x00\x00"
           "a"
           "X\x05\x00\x00\x00"
           "utf-8"
           "\x86R."),
       "unsupported arguments for _codecs.encode"},
      {"_codecs.encode above latin-1",
       raw("\x80\x02"
           "c_codecs\nencode\n"
           "X\x03\x00\x00\x00"
           "\xe2\x9c\x93"
           "X\x06\x00\x00\x00"
           "latin1"
           "\x86R."),
       "unsupported arguments for _codecs.encode"},
      {"_codecs.encode with latin1",
       raw("\x80\x02"
           "c_codecs\nencode\n"
           "X\x02\x00\x00\x00"
           "\xc3\xbf"
           "X\x06\x00\x00\x00"
           "latin1"
           "\x86R."),
       ""},
      {"set of two arguments",
       raw("\x80\x02"
           "c__builtin__\nset\n"
           "]]\x86R."),
       "unsupported arguments for __builtin__.set"},
      {"set of a tuple",
       raw("\x80\x03"
           "cbuiltins\nset\n"
           ")\x85R."),
       "unsupported arguments for builtins.set"},
      {"bytes with an argument",
       raw("\x80\x02"
           "c__builtin__\nbytes\n"
           "K\x01\x85R."),
       "unsupported arguments for __builtin__.bytes"},
      {"empty bytes of protocol 2",
       raw("\x80\x02"
           "c__builtin__\nbytes\n"
           ")R."),
       ""},
      {"a global as a value",
       raw("\x80\x03"
           "]cbuiltins\nset\na."),
       "global builtins.set used as a value"},
      {"a global as the result",
       raw("\x80\x03"
           "cbuiltins\nset\n."),
       "global builtins.set used as a value"},
      {"REDUCE of a value",
       raw("\x80\x03"
           "N)R."),
       "REDUCE of a value that is no callable"},
      {"os.system by GLOBAL",
       raw("\x80\x02"
           "cos\nsystem\n"
           "X\x04\x00\x00\x00"
           "true"
           "\x85R."),
       "unsupported global os.system"},
      {"INST",
       raw("\x80\x02"
           "(ios\nsystem\n."),
       "unsupported opcode INST"},
      {"OBJ",
       raw("\x80\x02"
           "(o."),
       "unsupported opcode OBJ"},
      {"NEWOBJ",
       raw("\x80\x02"
           "N)\x81."),
       "unsupported opcode NEWOBJ"},
      {"BUILD",
       raw("\x80\x02"
           "}}b."),
       "unsupported opcode BUILD"},
      {"PERSID",
       raw("\x80\x02"
           "P1\n."),
       "unsupported opcode PERSID"},
      {"EXT1",
       raw("\x80\x02"
           "\x82\x01."),
       "unsupported opcode EXT1"},
      {"NEXT_BUFFER",
       raw("\x80\x05"
           "\x97."),
       "unsupported opcode NEXT_BUFFER"},
      {"legacy string",
       raw("\x80\x02"
           "U\x01"
           "a."),
       "unsupported opcode SHORT_BINSTRING"},
      {"unknown opcode",
       raw("\x80\x02"
           "\xff."),
       "unknown opcode 0xff"},
      {"protocol 1", raw("\x80\x01N."), "unsupported protocol 1"},
      {"list as a key",
       raw("\x80\x03"
           "}]Ns."),
       "unhashable dict key"},
      {"tuple holding a list as a key",
       raw("\x80\x03"
           "}]\x85Ns."),
       "unhashable dict key"},
      {"dict in a set",
       raw("\x80\x04"
           "\x8f(}\x90."),
       "unhashable set element"},
      {"list in a frozen set",
       raw("\x80\x04"
           "(]\x91."),
       "unhashable set element"},
      {"list in a set by REDUCE",
       raw("\x80\x03"
           "cbuiltins\nset\n"
           "](]e\x85R."),
       "unhashable set element"},
      {"tuple key",
       raw("\x80\x03"
           "}K\x01\x85Ns."),
       ""},
      {"invalid UTF-8",
       raw("\x80\x04"
           "\x8c\x01\xff."),
       "invalid UTF-8 in text"},
      {"surrogate text",
       raw("\x80\x04"
           "\x8c\x03\xed\xa0\x80."),
       "invalid UTF-8 in text"},
      {"memo index 65536", memo_too_far, "memo index 65536 out of range"},
      {"memo index 65535", memo_last, ""},
      {"memo read before write", raw("\x80\x03h\x00."), "memo index 0 not found"},
      {"APPEND to a dict", raw("\x80\x03}Na."), "APPEND on a value of another kind"},
      {"APPENDS without MARK", raw("\x80\x03]e."), "mark not found"},
      {"SETITEMS of an odd count", raw("\x80\x03}(Nu."), "odd number of items for SETITEMS"},
      {"pop below the mark", raw("\x80\x03](a."), "stack underflow"},
      {"two values at STOP", raw("\x80\x03NN."), "unbalanced stack at STOP"},
      {"mark open at STOP", raw("\x80\x03(N."), "unbalanced stack at STOP"},
      {"negative LONG4", raw("\x80\x03\x8b\xff\xff\xff\xff."), "negative LONG4 length"},
      {"cut BINUNICODE",
       raw("\x80\x03X\x05\x00\x00\x00"
           "ab"),
       "unexpected end of data"},
      {"cut GLOBAL",
       raw("\x80\x03"
           "cbuiltins"),
       "unexpected end of data"},
      {"list 1024 deep", nested_list_pickle(1023), ""},
      {"list 1025 deep", nested_list_pickle(1024), "depth limit exceeded"},
      {"list 100000 deep", nested_list_pickle(100000), "depth limit exceeded"},
      {"memo doubling bomb", doubling_memo_pickle(40), "value limit exceeded"},
      {"memo doubling within the cap", doubling_memo_pickle(14), ""},
  };
  for (const auto& c : cases) {
    auto v = pickle_decode_value(c.stream);
    if (c.error.empty()) {
      // The message reads error() only when there is no value. An unexpected refusal is reported
      // and the loop goes on to the next case.
      EXPECT_TRUE(v.has_value()) << c.name << ": " << (v ? "" : v.error());
    } else {
      // This must stop the test, since the next line reads error(), which is only there when
      // decoding failed.
      ASSERT_FALSE(v.has_value()) << c.name;
      EXPECT_EQ(v.error(), c.error) << c.name;
    }
  }
  // The 40-level stream is 733 bytes: 11 to open, 18 for each level and 2 to close. It shows that
  // a limit on the input size alone wouldn't catch the bomb.
  EXPECT_LT(doubling_memo_pickle(40).size(), 65536u);
}

// Python's own loader would hand back the same object for each memo read, so the append would make
// inner contain itself. This decoder hands out copies, so decoded values are plain trees and can
// be walked without looking for cycles.
TEST(RpcPickle, MemoReadsCopyTheValueAsItStands) {
  // inner = [1]; inner.append(memo copy of inner); outer = [inner, memo copy
  // of inner]. The first copy was taken before the append and stays [1]; the
  // second sees the append.
  const Bytes stream =
      raw("\x80\x03"
          "]q\x00("
          "]q\x01"
          "K\x01"
          "a"
          "h\x01"
          "a"
          "h\x01"
          "e.");
  // Step by step: 'K' 1 'a' makes inner [1], the first 'h' 1 pushes a copy [1], and 'a' turns
  // inner into [1, [1]]. The second 'h' 1 copies that, and 'e' puts inner and the copy into outer.
  auto v = pickle_decode_value(stream);
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(debug_text(*v), "List([List([I64(1), List([I64(1)])]), List([I64(1), List([I64(1)])])])");

  // A list read from the memo while it is still being filled holds what it
  // had then: no cycle.
  auto self =
      pickle_decode_value(raw("\x80\x03]q\x00h\x00"
                              "a."));
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(debug_text(*self), "List([List([])])");
}

// The stream yields only 302 values, 301 byte strings and the list around them, so counting values
// says little about its memory. The cap on content bytes has to count each memo read again.
TEST(RpcPickle, LargeContentReadTwiceIsCapped) {
  // 60 000 bytes read back from the memo 300 times would be 18 MB.
  Bytes p = raw("\x80\x03]q\x00(B");
  le32(p, 60000);
  p.insert(p.end(), 60000, 'x');
  p.push_back('q');
  p.push_back(1);
  // Each round costs 2 bytes of input and asks for another 60 000 bytes of content.
  for (int i = 0; i < 300; ++i) {
    p.push_back('h');
    p.push_back(1);
  }
  p.push_back('e');
  p.push_back('.');
  auto v = pickle_decode_value(p);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), "content limit exceeded");
}

}  // namespace
