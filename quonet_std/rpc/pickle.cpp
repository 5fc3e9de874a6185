#include "quonet_std/rpc/pickle.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <string_view>

#include "quonet_core/text.h"

namespace quonet_std::rpc {

namespace {

using quonet_core::Bytes;
using quonet_core::ByteView;
using Kind = RpcValue::Kind;

// ---- Encoding --------------------------------------------------------------

namespace pickle_op {
constexpr std::uint8_t MARK = '(', STOP = '.', BININT = 'J', NONE = 'N', REDUCE = 'R', BINUNICODE = 'X', APPEND = 'a',
                       GLOBAL = 'c', EMPTY_DICT = '}', APPENDS = 'e', EMPTY_LIST = ']', SETITEM = 's', TUPLE = 't',
                       EMPTY_TUPLE = ')', SETITEMS = 'u', BINFLOAT = 'G', BINBYTES = 'B', SHORT_BINBYTES = 'C',
                       BININT1 = 'K', BININT2 = 'M', BINGET = 'h', LONG_BINGET = 'j', BINPUT = 'q', LONG_BINPUT = 'r',
                       PROTO = 0x80, TUPLE1 = 0x85, TUPLE2 = 0x86, TUPLE3 = 0x87, NEWTRUE = 0x88, NEWFALSE = 0x89,
                       LONG1 = 0x8A, LONG4 = 0x8B, SHORT_BINUNICODE = 0x8C, BINUNICODE8 = 0x8D, BINBYTES8 = 0x8E,
                       EMPTY_SET = 0x8F, ADDITEMS = 0x90, FROZENSET = 0x91, STACK_GLOBAL = 0x93, MEMOIZE = 0x94,
                       FRAME = 0x95;
}  // namespace pickle_op

// Entries after the first this many go into a fresh MARK ... SETITEMS (or
// APPENDS for sets) run, so the first run of a dict holds 999 entries and
// later runs 1000.
constexpr std::size_t pickle_batch = 1000;

struct PickleEncodeFailure {
  std::string text;
};

void pickle_put_le(Bytes& out, std::uint64_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void pickle_put_content(Bytes& out, const std::uint8_t* data, std::size_t size, const char* what) {
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    throw PickleEncodeFailure{std::string(what) + " of " + std::to_string(size) + " bytes is too long"};
  }
  out.insert(out.end(), data, data + size);
}

void encode_pickle_item(Bytes& out, const RpcValue& v) {
  switch (v.kind()) {
    case Kind::None:
      out.push_back(pickle_op::NONE);
      return;
    case Kind::Bool:
      out.push_back(*v.get_bool() ? pickle_op::NEWTRUE : pickle_op::NEWFALSE);
      return;
    case Kind::I64: {
      const std::int64_t n = *v.get_i64();
      if (n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max()) {
        out.push_back(pickle_op::BININT);
        pickle_put_le(out, static_cast<std::uint64_t>(n), 4);
      } else {
        out.push_back(pickle_op::LONG1);
        out.push_back(8);
        pickle_put_le(out, static_cast<std::uint64_t>(n), 8);
      }
      return;
    }
    case Kind::Int: {
      const Bytes le = v.get_int()->to_twos_complement();
      if (le.size() < 256) {
        out.push_back(pickle_op::LONG1);
        out.push_back(static_cast<std::uint8_t>(le.size()));
      } else {
        if (le.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
          throw PickleEncodeFailure{"integer of " + std::to_string(le.size()) + " bytes is too long"};
        }
        out.push_back(pickle_op::LONG4);
        pickle_put_le(out, le.size(), 4);
      }
      out.insert(out.end(), le.begin(), le.end());
      return;
    }
    case Kind::F64:
      out.push_back(pickle_op::BINFLOAT);
      for (unsigned i = 8; i-- > 0;)
        out.push_back(static_cast<std::uint8_t>(std::bit_cast<std::uint64_t>(*v.get_f64()) >> (8 * i)));
      return;
    case Kind::Bytes: {
      const Bytes& b = *v.get_bytes();
      if (b.size() < 256) {
        out.push_back(pickle_op::SHORT_BINBYTES);
        out.push_back(static_cast<std::uint8_t>(b.size()));
      } else {
        out.push_back(pickle_op::BINBYTES);
        pickle_put_le(out, b.size(), 4);
      }
      pickle_put_content(out, b.data(), b.size(), "byte string");
      return;
    }
    case Kind::String: {
      const std::string& s = *v.get_string();
      out.push_back(pickle_op::BINUNICODE);
      pickle_put_le(out, s.size(), 4);
      pickle_put_content(out, reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), "string");
      return;
    }
    case Kind::List: {
      const RpcItems& items = *v.get_items();
      out.push_back(pickle_op::EMPTY_LIST);
      for (std::size_t start = 0; start < items.size(); start += pickle_batch) {
        out.push_back(pickle_op::MARK);
        const std::size_t end = std::min(items.size(), start + pickle_batch);
        for (std::size_t i = start; i < end; ++i) encode_pickle_item(out, items[i]);
        out.push_back(pickle_op::APPENDS);
      }
      return;
    }
    case Kind::Tuple: {
      const RpcItems& items = *v.get_items();
      if (items.empty()) {
        out.push_back(pickle_op::EMPTY_TUPLE);
        return;
      }
      if (items.size() > 3) out.push_back(pickle_op::MARK);
      for (const auto& item : items) encode_pickle_item(out, item);
      static constexpr std::uint8_t small[] = {0, pickle_op::TUPLE1, pickle_op::TUPLE2, pickle_op::TUPLE3};
      out.push_back(items.size() <= 3 ? small[items.size()] : pickle_op::TUPLE);
      return;
    }
    case Kind::Set:
    case Kind::FrozenSet: {
      static constexpr std::string_view set_global = "cbuiltins\nset\n";
      static constexpr std::string_view frozenset_global = "cbuiltins\nfrozenset\n";
      const auto global = v.kind() == Kind::Set ? set_global : frozenset_global;
      out.insert(out.end(), global.begin(), global.end());
      out.push_back(pickle_op::EMPTY_LIST);
      out.push_back(pickle_op::MARK);
      std::size_t i = 0;
      for (const auto& item : *v.get_set_items()) {
        if (i != 0 && i % pickle_batch == pickle_batch - 1) {
          out.push_back(pickle_op::APPENDS);
          out.push_back(pickle_op::MARK);
        }
        encode_pickle_item(out, item);
        ++i;
      }
      out.push_back(pickle_op::APPENDS);
      out.push_back(pickle_op::TUPLE1);
      out.push_back(pickle_op::REDUCE);
      return;
    }
    case Kind::Dict: {
      out.push_back(pickle_op::EMPTY_DICT);
      out.push_back(pickle_op::MARK);
      std::size_t i = 0;
      for (const auto& [key, val] : *v.get_dict()) {
        if (i != 0 && i % pickle_batch == pickle_batch - 1) {
          out.push_back(pickle_op::SETITEMS);
          out.push_back(pickle_op::MARK);
        }
        encode_pickle_item(out, key);
        encode_pickle_item(out, val);
        ++i;
      }
      out.push_back(pickle_op::SETITEMS);
      return;
    }
  }
}

// ---- Decoding --------------------------------------------------------------

std::string_view pickle_opcode_name(std::uint8_t code) {
  switch (code) {
    case '(':
      return "MARK";
    case '.':
      return "STOP";
    case '0':
      return "POP";
    case '1':
      return "POP_MARK";
    case '2':
      return "DUP";
    case 'F':
      return "FLOAT";
    case 'I':
      return "INT";
    case 'J':
      return "BININT";
    case 'K':
      return "BININT1";
    case 'L':
      return "LONG";
    case 'M':
      return "BININT2";
    case 'N':
      return "NONE";
    case 'P':
      return "PERSID";
    case 'Q':
      return "BINPERSID";
    case 'R':
      return "REDUCE";
    case 'S':
      return "STRING";
    case 'T':
      return "BINSTRING";
    case 'U':
      return "SHORT_BINSTRING";
    case 'V':
      return "UNICODE";
    case 'X':
      return "BINUNICODE";
    case 'a':
      return "APPEND";
    case 'b':
      return "BUILD";
    case 'c':
      return "GLOBAL";
    case 'd':
      return "DICT";
    case '}':
      return "EMPTY_DICT";
    case 'e':
      return "APPENDS";
    case 'g':
      return "GET";
    case 'h':
      return "BINGET";
    case 'i':
      return "INST";
    case 'j':
      return "LONG_BINGET";
    case 'l':
      return "LIST";
    case ']':
      return "EMPTY_LIST";
    case 'o':
      return "OBJ";
    case 'p':
      return "PUT";
    case 'q':
      return "BINPUT";
    case 'r':
      return "LONG_BINPUT";
    case 's':
      return "SETITEM";
    case 't':
      return "TUPLE";
    case ')':
      return "EMPTY_TUPLE";
    case 'u':
      return "SETITEMS";
    case 'G':
      return "BINFLOAT";
    case 'B':
      return "BINBYTES";
    case 'C':
      return "SHORT_BINBYTES";
    case 0x80:
      return "PROTO";
    case 0x81:
      return "NEWOBJ";
    case 0x82:
      return "EXT1";
    case 0x83:
      return "EXT2";
    case 0x84:
      return "EXT4";
    case 0x85:
      return "TUPLE1";
    case 0x86:
      return "TUPLE2";
    case 0x87:
      return "TUPLE3";
    case 0x88:
      return "NEWTRUE";
    case 0x89:
      return "NEWFALSE";
    case 0x8A:
      return "LONG1";
    case 0x8B:
      return "LONG4";
    case 0x8C:
      return "SHORT_BINUNICODE";
    case 0x8D:
      return "BINUNICODE8";
    case 0x8E:
      return "BINBYTES8";
    case 0x8F:
      return "EMPTY_SET";
    case 0x90:
      return "ADDITEMS";
    case 0x91:
      return "FROZENSET";
    case 0x92:
      return "NEWOBJ_EX";
    case 0x93:
      return "STACK_GLOBAL";
    case 0x94:
      return "MEMOIZE";
    case 0x95:
      return "FRAME";
    case 0x96:
      return "BYTEARRAY8";
    case 0x97:
      return "NEXT_BUFFER";
    case 0x98:
      return "READONLY_BUFFER";
    default:
      return {};
  }
}

// The callables a REDUCE may name, each with the one argument shape Python
// gives it.
enum class PickleCallable : std::uint8_t { Set, FrozenSet, CodecsEncode, EmptyBytes };

// One value under construction. Containers hold their children by shared
// pointer: a child is complete and never changes once it is inside a parent
// (only values on the stack are changed), so a memo read shares the children
// of what it copies and copies only the one level that may still grow.
struct PickleNode {
  Kind kind = Kind::None;
  RpcValue scalar;  // the value itself, for kinds that are no container
  // Elements in order; a dict's keys and values alternate.
  std::vector<std::shared_ptr<PickleNode>> children;
  bool is_callable = false;
  PickleCallable callable = PickleCallable::Set;
  std::string callable_name;
  std::uint32_t depth = 1;
  // Values and content bytes of the whole tree, counting shared children
  // every time they occur, as the finished value holds them.
  std::uint64_t values = 1;
  std::uint64_t content = 0;
  bool hashable = true;
};
using PickleNodePtr = std::shared_ptr<PickleNode>;

// Text and byte content (and integer bytes) built in all, each memo copy
// counted whole: a few memo reads of one large string must not turn a small
// request into a huge value.
constexpr std::uint64_t pickle_content_limit = std::uint64_t{1} << 24;

struct PickleDecodeFailure {
  std::string text;
};

[[noreturn]] void pickle_fail(std::string text) { throw PickleDecodeFailure{std::move(text)}; }

bool pickle_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = quonet_core::next_utf8_char(text, pos);
    if (!c.valid) return false;
    pos += c.length;
  }
  return true;
}

// Names from the input, shortened and made printable for the error text.
std::string pickle_safe_name(std::string_view text) {
  return quonet_core::log_safe_text(text.substr(0, std::min<std::size_t>(text.size(), 100)));
}

class PickleDecoder {
 public:
  explicit PickleDecoder(ByteView input) : in_(input) {}

  RpcValue run() {
    for (;;) {
      const std::uint8_t code = byte();
      switch (code) {
        case pickle_op::PROTO: {
          const std::uint8_t protocol = byte();
          if (protocol < 2 || protocol > 5) pickle_fail("unsupported protocol " + std::to_string(protocol));
          break;
        }
        case pickle_op::FRAME:
          take(8);
          break;  // frames only group opcodes
        case pickle_op::STOP: {
          if (!marks_.empty() || stack_.size() != 1) pickle_fail("unbalanced stack at STOP");
          PickleNodePtr root = pop_value();
          return materialize(*root);
        }
        case pickle_op::MARK:
          marks_.push_back(stack_.size());
          break;
        case pickle_op::NONE:
          push_scalar(RpcValue::none(), 0);
          break;
        case pickle_op::NEWTRUE:
          push_scalar(RpcValue::boolean(true), 0);
          break;
        case pickle_op::NEWFALSE:
          push_scalar(RpcValue::boolean(false), 0);
          break;
        case pickle_op::BININT:
          push_scalar(RpcValue::i64(static_cast<std::int32_t>(le(4))), 0);
          break;
        case pickle_op::BININT1:
          push_scalar(RpcValue::i64(static_cast<std::int64_t>(le(1))), 0);
          break;
        case pickle_op::BININT2:
          push_scalar(RpcValue::i64(static_cast<std::int64_t>(le(2))), 0);
          break;
        case pickle_op::LONG1:
          push_long(le(1));
          break;
        case pickle_op::LONG4: {
          const auto length = static_cast<std::int32_t>(le(4));
          if (length < 0) pickle_fail("negative LONG4 length");
          push_long(static_cast<std::uint64_t>(length));
          break;
        }
        case pickle_op::BINFLOAT: {
          std::uint64_t bits = 0;
          for (std::uint8_t b : take(8)) bits = (bits << 8) | b;
          push_scalar(RpcValue::f64(std::bit_cast<double>(bits)), 0);
          break;
        }
        case pickle_op::SHORT_BINBYTES:
          push_bytes(le(1));
          break;
        case pickle_op::BINBYTES:
          push_bytes(le(4));
          break;
        case pickle_op::BINBYTES8:
          push_bytes(le(8));
          break;
        case pickle_op::SHORT_BINUNICODE:
          push_text(le(1));
          break;
        case pickle_op::BINUNICODE:
          push_text(le(4));
          break;
        case pickle_op::BINUNICODE8:
          push_text(le(8));
          break;
        case pickle_op::EMPTY_LIST:
          push(new_container(Kind::List));
          break;
        case pickle_op::EMPTY_TUPLE:
          push(new_container(Kind::Tuple));
          break;
        case pickle_op::EMPTY_DICT:
          push(new_container(Kind::Dict));
          break;
        case pickle_op::EMPTY_SET:
          push(new_container(Kind::Set));
          break;
        case pickle_op::APPEND: {
          PickleNodePtr item = pop_value();
          add_item(*target(Kind::List, "APPEND"), std::move(item));
          break;
        }
        case pickle_op::APPENDS: {
          auto items = pop_mark();
          PickleNode& list = *target(Kind::List, "APPENDS");
          for (auto& item : items) add_item(list, std::move(item));
          break;
        }
        case pickle_op::ADDITEMS: {
          auto items = pop_mark();
          PickleNode& set = *target(Kind::Set, "ADDITEMS");
          for (auto& item : items) add_item(set, std::move(item));
          break;
        }
        case pickle_op::SETITEM: {
          PickleNodePtr value = pop_value();
          PickleNodePtr key = pop_value();
          PickleNode& dict = *target(Kind::Dict, "SETITEM");
          add_item(dict, std::move(key));
          add_item(dict, std::move(value));
          break;
        }
        case pickle_op::SETITEMS: {
          auto items = pop_mark();
          if (items.size() % 2 != 0) pickle_fail("odd number of items for SETITEMS");
          PickleNode& dict = *target(Kind::Dict, "SETITEMS");
          for (std::size_t i = 0; i < items.size(); i += 2) {
            add_item(dict, std::move(items[i]));
            add_item(dict, std::move(items[i + 1]));
          }
          break;
        }
        case pickle_op::TUPLE:
          push_built(Kind::Tuple, pop_mark());
          break;
        case pickle_op::FROZENSET:
          push_built(Kind::FrozenSet, pop_mark());
          break;
        case pickle_op::TUPLE1:
        case pickle_op::TUPLE2:
        case pickle_op::TUPLE3: {
          const std::size_t n = code - pickle_op::TUPLE1 + 1u;
          std::vector<PickleNodePtr> items(n);
          for (std::size_t i = n; i-- > 0;) items[i] = pop_value();
          push_built(Kind::Tuple, std::move(items));
          break;
        }
        case pickle_op::MEMOIZE:
          put(memo_count_);
          break;
        case pickle_op::BINPUT:
          put(le(1));
          break;
        case pickle_op::LONG_BINPUT:
          put(le(4));
          break;
        case pickle_op::BINGET:
          get(le(1));
          break;
        case pickle_op::LONG_BINGET:
          get(le(4));
          break;
        case pickle_op::GLOBAL:
          global();
          break;
        case pickle_op::STACK_GLOBAL:
          stack_global();
          break;
        case pickle_op::REDUCE:
          reduce();
          break;
        default: {
          const std::string_view name = pickle_opcode_name(code);
          if (!name.empty()) pickle_fail("unsupported opcode " + std::string(name));
          static const char hex[] = "0123456789abcdef";
          pickle_fail(std::string("unknown opcode 0x") + hex[code >> 4] + hex[code & 0xF]);
        }
      }
    }
  }

 private:
  std::uint8_t byte() {
    if (pos_ >= in_.size()) pickle_fail("unexpected end of data");
    return in_[pos_++];
  }

  ByteView take(std::uint64_t n) {
    if (n > in_.size() - pos_) pickle_fail("unexpected end of data");
    ByteView out = in_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }

  std::uint64_t le(unsigned width) {
    ByteView b = take(width);
    std::uint64_t v = 0;
    for (unsigned i = width; i-- > 0;) v = (v << 8) | b[i];
    return v;
  }

  std::string_view line() {
    const std::size_t start = pos_;
    while (pos_ < in_.size() && in_[pos_] != '\n') ++pos_;
    if (pos_ >= in_.size()) pickle_fail("unexpected end of data");
    ++pos_;
    return {reinterpret_cast<const char*>(in_.data() + start), pos_ - 1 - start};
  }

  void charge(std::uint64_t values, std::uint64_t content) {
    values_ += values;
    content_ += content;
    if (values_ > PICKLE_VALUE_LIMIT) pickle_fail("value limit exceeded");
    if (content_ > pickle_content_limit) pickle_fail("content limit exceeded");
  }

  std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }

  void push(PickleNodePtr node) { stack_.push_back(std::move(node)); }

  PickleNodePtr& top() {
    if (stack_.size() <= fence()) pickle_fail("stack underflow");
    return stack_.back();
  }

  PickleNodePtr pop_any() {
    PickleNodePtr node = std::move(top());
    stack_.pop_back();
    return node;
  }

  // Only the callable of a REDUCE may be a global; anywhere else it would
  // stand for an object we never build.
  PickleNodePtr pop_value() {
    PickleNodePtr node = pop_any();
    if (node->is_callable) pickle_fail("global " + node->callable_name + " used as a value");
    return node;
  }

  std::vector<PickleNodePtr> pop_mark() {
    if (marks_.empty()) pickle_fail("mark not found");
    const std::size_t mark = marks_.back();
    marks_.pop_back();
    std::vector<PickleNodePtr> items(std::make_move_iterator(stack_.begin() + static_cast<std::ptrdiff_t>(mark)),
                                     std::make_move_iterator(stack_.end()));
    stack_.resize(mark);
    for (const auto& item : items) {
      if (item->is_callable) pickle_fail("global " + item->callable_name + " used as a value");
    }
    return items;
  }

  void push_scalar(RpcValue value, std::uint64_t content) {
    charge(1, content);
    auto node = std::make_shared<PickleNode>();
    node->kind = value.kind();
    node->scalar = std::move(value);
    node->content = content;
    push(std::move(node));
  }

  void push_long(std::uint64_t length) {
    ByteView digits = take(length);
    push_scalar(RpcValue::integer(BigInt::from_twos_complement(digits)), length);
  }

  void push_bytes(std::uint64_t length) {
    ByteView b = take(length);
    push_scalar(RpcValue::bytes(Bytes(b.begin(), b.end())), length);
  }

  void push_text(std::uint64_t length) {
    ByteView b = take(length);
    const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
    if (!pickle_valid_utf8(text)) pickle_fail("invalid UTF-8 in text");
    push_scalar(RpcValue::string(std::string(text)), length);
  }

  PickleNodePtr new_container(Kind kind) {
    charge(1, 0);
    auto node = std::make_shared<PickleNode>();
    node->kind = kind;
    node->hashable = kind == Kind::Tuple || kind == Kind::FrozenSet;
    return node;
  }

  // The container an APPEND-like opcode works on: the value below the mark
  // (or below the popped item).
  PickleNode* target(Kind kind, std::string_view opcode) {
    PickleNodePtr& node = top();
    if (node->is_callable || node->kind != kind) pickle_fail(std::string(opcode) + " on a value of another kind");
    return node.get();
  }

  void add_item(PickleNode& parent, PickleNodePtr item) {
    const bool is_key = parent.kind == Kind::Set || parent.kind == Kind::FrozenSet ||
                        (parent.kind == Kind::Dict && parent.children.size() % 2 == 0);
    if (is_key && !item->hashable) {
      pickle_fail(parent.kind == Kind::Dict ? "unhashable dict key" : "unhashable set element");
    }
    if (item->depth + 1 > PICKLE_DEPTH_LIMIT) pickle_fail("depth limit exceeded");
    parent.depth = std::max(parent.depth, item->depth + 1);
    parent.values += item->values;
    parent.content += item->content;
    if (parent.kind == Kind::Tuple) parent.hashable = parent.hashable && item->hashable;
    parent.children.push_back(std::move(item));
  }

  void push_built(Kind kind, std::vector<PickleNodePtr> items) {
    PickleNodePtr node = new_container(kind);
    for (auto& item : items) add_item(*node, std::move(item));
    push(std::move(node));
  }

  void put(std::uint64_t index) {
    if (index >= PICKLE_MEMO_LIMIT) pickle_fail("memo index " + std::to_string(index) + " out of range");
    if (memo_.size() <= index) memo_.resize(static_cast<std::size_t>(index) + 1);
    if (!memo_[index]) ++memo_count_;
    // The memo shares the value on the stack, so a later read sees what was
    // added to it since.
    memo_[index] = top();
  }

  void get(std::uint64_t index) {
    if (index >= memo_.size() || !memo_[index]) pickle_fail("memo index " + std::to_string(index) + " not found");
    const PickleNodePtr& node = memo_[index];
    charge(node->values, node->content);
    const bool container =
        !node->is_callable && (node->kind == Kind::List || node->kind == Kind::Tuple || node->kind == Kind::Set ||
                               node->kind == Kind::FrozenSet || node->kind == Kind::Dict);
    // A copy as the value stands now: no sharing with what may still grow,
    // so no cycles either. Scalars never change and are shared.
    push(container ? std::make_shared<PickleNode>(*node) : node);
  }

  void push_callable(std::string_view module, std::string_view name) {
    const bool builtins = module == "builtins" || module == "__builtin__";
    PickleCallable callable;
    if (builtins && name == "set") {
      callable = PickleCallable::Set;
    } else if (builtins && name == "frozenset") {
      callable = PickleCallable::FrozenSet;
    } else if (builtins && name == "bytes") {
      callable = PickleCallable::EmptyBytes;
    } else if (module == "_codecs" && name == "encode") {
      callable = PickleCallable::CodecsEncode;
    } else {
      pickle_fail("unsupported global " + pickle_safe_name(module) + "." + pickle_safe_name(name));
    }
    auto node = std::make_shared<PickleNode>();
    node->is_callable = true;
    node->callable = callable;
    node->callable_name = std::string(module) + "." + std::string(name);
    node->hashable = false;
    push(std::move(node));
  }

  void global() {
    const std::string_view module = line();
    const std::string_view name = line();
    push_callable(module, name);
  }

  // Python writes no STACK_GLOBAL for the values we take; still name what was
  // asked for when it is readable.
  void stack_global() {
    if (stack_.size() >= fence() + 2) {
      const PickleNode& module = *stack_[stack_.size() - 2];
      const PickleNode& name = *stack_.back();
      if (module.kind == Kind::String && name.kind == Kind::String && !module.is_callable && !name.is_callable) {
        pickle_fail("unsupported global " + pickle_safe_name(*module.scalar.get_string()) + "." +
                    pickle_safe_name(*name.scalar.get_string()));
      }
    }
    pickle_fail("unsupported opcode STACK_GLOBAL");
  }

  void reduce() {
    PickleNodePtr args = pop_value();
    PickleNodePtr callable = pop_any();
    if (!callable->is_callable) pickle_fail("REDUCE of a value that is no callable");
    auto refuse = [&]() { pickle_fail("unsupported arguments for " + callable->callable_name); };
    if (args->kind != Kind::Tuple) refuse();
    const auto& a = args->children;
    switch (callable->callable) {
      case PickleCallable::Set:
      case PickleCallable::FrozenSet: {
        if (a.size() != 1 || a[0]->kind != Kind::List) refuse();
        PickleNodePtr set = new_container(callable->callable == PickleCallable::Set ? Kind::Set : Kind::FrozenSet);
        for (const auto& item : a[0]->children) add_item(*set, item);
        push(std::move(set));
        return;
      }
      case PickleCallable::CodecsEncode: {
        if (a.size() != 2 || a[0]->kind != Kind::String || a[1]->kind != Kind::String ||
            *a[1]->scalar.get_string() != "latin1") {
          refuse();
        }
        const std::string& text = *a[0]->scalar.get_string();
        Bytes out;
        out.reserve(text.size());
        for (std::size_t pos = 0; pos < text.size();) {
          const auto c = quonet_core::next_utf8_char(text, pos);
          if (c.code_point > 0xFF) refuse();
          out.push_back(static_cast<std::uint8_t>(c.code_point));
          pos += c.length;
        }
        const std::uint64_t size = out.size();
        push_scalar(RpcValue::bytes(std::move(out)), size);
        return;
      }
      case PickleCallable::EmptyBytes:
        if (!a.empty()) refuse();
        push_scalar(RpcValue::bytes({}), 0);
        return;
    }
  }

  static RpcValue materialize(const PickleNode& node) {
    switch (node.kind) {
      case Kind::List:
      case Kind::Tuple: {
        RpcItems items;
        items.reserve(node.children.size());
        for (const auto& child : node.children) items.push_back(materialize(*child));
        return node.kind == Kind::List ? RpcValue::list(std::move(items)) : RpcValue::tuple(std::move(items));
      }
      case Kind::Set:
      case Kind::FrozenSet: {
        RpcSetItems items;
        for (const auto& child : node.children) items.insert(materialize(*child));
        return node.kind == Kind::Set ? RpcValue::set(std::move(items)) : RpcValue::frozen_set(std::move(items));
      }
      case Kind::Dict: {
        RpcDictItems items;
        for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
          items.insert_or_assign(materialize(*node.children[i]), materialize(*node.children[i + 1]));
        }
        return RpcValue::dict(std::move(items));
      }
      default:
        return node.scalar;
    }
  }

  ByteView in_;
  std::size_t pos_ = 0;
  std::vector<PickleNodePtr> stack_;
  std::vector<std::size_t> marks_;
  std::vector<PickleNodePtr> memo_;
  std::uint64_t memo_count_ = 0;
  std::uint64_t values_ = 0;
  std::uint64_t content_ = 0;
};

}  // namespace

std::expected<void, RpcError> pickle_encode_value(Bytes& out, const RpcValue& value) {
  const std::size_t start = out.size();
  try {
    out.push_back(pickle_op::PROTO);
    out.push_back(3);
    encode_pickle_item(out, value);
    out.push_back(pickle_op::STOP);
  } catch (PickleEncodeFailure& e) {
    out.resize(start);
    return std::unexpected(RpcError::pickle_error(std::move(e.text)));
  }
  return {};
}

std::expected<RpcValue, std::string> pickle_decode_value(ByteView input) {
  try {
    return PickleDecoder(input).run();
  } catch (PickleDecodeFailure& e) {
    return std::unexpected(std::move(e.text));
  }
}

}  // namespace quonet_std::rpc
