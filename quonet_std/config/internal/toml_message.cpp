#include "quonet_std/config/internal/toml_message.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "quonet_core/text.h"
#include "quonet_std/config/config.h"
#include "quonet_std/text_render.h"

namespace quonet_std::config::internal {

namespace toml_message_detail {

constexpr char32_t REPLACEMENT = 0xFFFD;

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Line `number` (from 1) of the document without its line ending, or empty
// when the document has no such line.
std::string_view document_line(std::string_view document, std::uint32_t number) {
  std::size_t start = 0;
  for (std::uint32_t n = 1; n < number; ++n) {
    const std::size_t nl = document.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  std::size_t end = document.find('\n', start);
  if (end == std::string_view::npos) end = document.size();
  std::string_view line = document.substr(start, end - start);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The line as characters; invalid bytes count as one character each, as the
// parser counts them.
std::u32string decode_line(std::string_view line) {
  std::u32string out;
  for (std::size_t pos = 0; pos < line.size();) {
    const quonet_core::Utf8Char ch = quonet_core::next_utf8_char(line, pos);
    out += ch.valid ? ch.code_point : REPLACEMENT;
    pos += ch.length;
  }
  return out;
}

// What the terminal is shown of the line: a character that steers a
// terminal (the tab excepted: it is the line's own indent) becomes one
// U+FFFD, so the columns stay in place.
void make_printable(std::u32string& line) {
  for (char32_t& c : line) {
    if (c != U'\t' && steers_terminal(c)) c = REPLACEMENT;
  }
}

bool is_bare_key_char(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_' || c == U'-';
}

bool is_blank(char32_t c) { return c == U' ' || c == U'\t'; }

std::size_t skip_blanks(std::u32string_view s, std::size_t i) {
  while (i < s.size() && is_blank(s[i])) ++i;
  return i;
}

// The end of the string literal starting at `i` (just past its closing
// quote), or the end of the line when it does not close on it.
std::size_t skip_string(std::u32string_view s, std::size_t i) {
  const char32_t quote = s[i];
  if (s.substr(i, 3) == (quote == U'"' ? std::u32string_view(U"\"\"\"") : std::u32string_view(U"'''"))) {
    const std::size_t close = s.find(s.substr(i, 3), i + 3);
    return close == std::u32string_view::npos ? s.size() : close + 3;
  }
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    if (quote == U'"' && s[j] == U'\\') {
      ++j;
    } else if (s[j] == quote) {
      return j + 1;
    }
  }
  return s.size();
}

// The end of the value starting at `i`: a string, a bracketed array or
// inline table, or a bare token, stopping before a separator at depth 0.
std::size_t skip_value(std::u32string_view s, std::size_t i) {
  int depth = 0;
  std::size_t j = i;
  while (j < s.size()) {
    const char32_t c = s[j];
    if (c == U'"' || c == U'\'') {
      j = skip_string(s, j);
      continue;
    }
    if (c == U'[' || c == U'{') {
      ++depth;
    } else if (c == U']' || c == U'}') {
      if (depth == 0) break;
      --depth;
      if (depth == 0) {
        ++j;
        break;
      }
    } else if (depth == 0 && (c == U',' || c == U'#' || is_blank(c))) {
      break;
    }
    ++j;
  }
  return j;
}

struct KeyPart {
  std::u32string text;
  std::size_t start = 0;
  std::size_t end = 0;
};

// One key segment at `i`: bare, or quoted (basic strings with the common
// escapes, literal strings as written).
std::optional<KeyPart> lex_key_part(std::u32string_view s, std::size_t i) {
  KeyPart part;
  part.start = i;
  if (i >= s.size()) return std::nullopt;
  if (s[i] == U'"' || s[i] == U'\'') {
    const char32_t quote = s[i];
    std::size_t j = i + 1;
    for (; j < s.size() && s[j] != quote; ++j) {
      if (quote == U'"' && s[j] == U'\\' && j + 1 < s.size()) {
        ++j;
        switch (s[j]) {
          case U'n':
            part.text += U'\n';
            break;
          case U't':
            part.text += U'\t';
            break;
          case U'r':
            part.text += U'\r';
            break;
          case U'b':
            part.text += U'\b';
            break;
          case U'f':
            part.text += U'\f';
            break;
          case U'u':
          case U'U': {
            const std::size_t digits = s[j] == U'u' ? 4 : 8;
            char32_t value = 0;
            std::size_t k = 0;
            for (; k < digits && j + 1 + k < s.size(); ++k) {
              const char32_t d = s[j + 1 + k];
              const int v = (d >= U'0' && d <= U'9')   ? static_cast<int>(d - U'0')
                            : (d >= U'a' && d <= U'f') ? static_cast<int>(d - U'a' + 10)
                            : (d >= U'A' && d <= U'F') ? static_cast<int>(d - U'A' + 10)
                                                       : -1;
              if (v < 0) return std::nullopt;
              value = value * 16 + static_cast<char32_t>(v);
            }
            if (k != digits) return std::nullopt;
            part.text += value;
            j += digits;
            break;
          }
          default:
            part.text += s[j];
        }
      } else {
        part.text += s[j];
      }
    }
    if (j >= s.size()) return std::nullopt;
    part.end = j + 1;
    return part;
  }
  std::size_t j = i;
  while (j < s.size() && is_bare_key_char(s[j])) ++j;
  if (j == i) return std::nullopt;
  part.text = std::u32string(s.substr(i, j - i));
  part.end = j;
  return part;
}

// A dotted key at `i`; `next` receives the position after it and its blanks.
std::optional<std::vector<KeyPart>> lex_key(std::u32string_view s, std::size_t i, std::size_t& next) {
  std::vector<KeyPart> parts;
  i = skip_blanks(s, i);
  for (;;) {
    auto part = lex_key_part(s, i);
    if (!part) return std::nullopt;
    i = skip_blanks(s, part->end);
    parts.push_back(std::move(*part));
    if (i < s.size() && s[i] == U'.') {
      i = skip_blanks(s, i + 1);
      continue;
    }
    break;
  }
  next = i;
  return parts;
}

// A table header line ("[a.b]" or "[[a.b]]", then nothing but a comment).
std::optional<std::vector<KeyPart>> lex_header(std::u32string_view s) {
  std::size_t i = skip_blanks(s, 0);
  if (i >= s.size() || s[i] != U'[') return std::nullopt;
  const bool array = i + 1 < s.size() && s[i + 1] == U'[';
  i += array ? 2 : 1;
  std::size_t next = 0;
  auto key = lex_key(s, i, next);
  if (!key) return std::nullopt;
  i = next;
  if (i >= s.size() || s[i] != U']') return std::nullopt;
  ++i;
  if (array) {
    if (i >= s.size() || s[i] != U']') return std::nullopt;
    ++i;
  }
  i = skip_blanks(s, i);
  if (i < s.size() && s[i] != U'#') return std::nullopt;
  return key;
}

// The header in force at line `before`: the last header line above it, lines
// inside multi-line strings not counted.
std::vector<KeyPart> header_before(std::string_view document, std::uint32_t before) {
  std::vector<KeyPart> header;
  bool in_basic = false;
  bool in_literal = false;
  for (std::uint32_t n = 1; n < before; ++n) {
    const std::u32string line = decode_line(document_line(document, n));
    if (!in_basic && !in_literal) {
      if (auto h = lex_header(line)) header = std::move(*h);
    }
    for (std::size_t pos = 0; (pos = line.find(in_literal ? U"'''" : U"\"\"\"", pos)) != std::u32string::npos;) {
      if (in_literal) {
        in_literal = false;
      } else {
        in_basic = !in_basic;
      }
      pos += 3;
    }
    if (!in_basic) {
      for (std::size_t pos = 0; (pos = line.find(U"'''", pos)) != std::u32string::npos; pos += 3) {
        in_literal = !in_literal;
      }
    }
  }
  return header;
}

struct Located {
  std::vector<std::u32string> table;
  std::u32string key;
  std::size_t start = 0;  // index in the line of the key's first character
  std::size_t end = 0;
};

// Walks the key/value pairs from `i` (a whole line, or the inside of an
// inline table) and finds the pair whose value starts at `target`: the
// parser reports a redefinition there.
std::optional<Located> find_pair(std::u32string_view s, std::size_t i, std::size_t target,
                                 const std::vector<std::u32string>& prefix, bool inline_table) {
  for (;;) {
    std::size_t next = 0;
    auto key = lex_key(s, i, next);
    if (!key || next >= s.size() || s[next] != U'=') return std::nullopt;
    const std::size_t value = skip_blanks(s, next + 1);
    std::vector<std::u32string> path = prefix;
    for (std::size_t k = 0; k + 1 < key->size(); ++k) path.push_back((*key)[k].text);
    if (value == target) {
      return Located{path, key->back().text, key->back().start, key->back().end};
    }
    if (value < s.size() && s[value] == U'{' && target > value) {
      path.push_back(key->back().text);
      if (auto found = find_pair(s, value + 1, target, path, true)) return found;
    }
    if (!inline_table) return std::nullopt;
    i = skip_blanks(s, skip_value(s, value));
    if (i >= s.size() || s[i] != U',') return std::nullopt;
    ++i;
  }
}

std::string dotted(const std::vector<std::u32string>& keys) {
  std::string path;
  for (const auto& k : keys) append_key(path, encode_utf8(k));
  return path;
}

struct Masked {
  std::u32string line;
  std::size_t caret_start = 0;
  std::size_t caret_end = 0;
};

// Puts *** over [start, end) and moves the caret with the text around it.
void mask_range(Masked& m, std::size_t start, std::size_t end) {
  const std::u32string stars = U"***";
  m.line.replace(start, end - start, stars);
  const auto map = [&](std::size_t p, bool is_end) {
    if (p <= start) return p;
    if (p >= end) return p - (end - start) + stars.size();
    return is_end ? start + stars.size() : start;
  };
  const bool inside = m.caret_start >= start && m.caret_start < end;
  m.caret_start = map(m.caret_start, false);
  m.caret_end = inside ? std::max(map(m.caret_end, true), start + stars.size()) : map(m.caret_end, true);
}

// Hides the values of secret keys written on the line: "passphrase = x" in
// any of TOML's key spellings, dotted or inside an inline table.
void mask_secret_values(Masked& m) {
  for (std::size_t i = 0; i < m.line.size(); ++i) {
    const bool boundary =
        i == 0 || is_blank(m.line[i - 1]) || m.line[i - 1] == U'{' || m.line[i - 1] == U',' || m.line[i - 1] == U'.';
    if (!boundary) continue;
    auto part = lex_key_part(m.line, i);
    if (!part) continue;
    const std::string key = encode_utf8(part->text);
    if (!is_secret_key(key)) continue;
    const std::size_t eq = skip_blanks(m.line, part->end);
    if (eq >= m.line.size() || m.line[eq] != U'=') continue;
    const std::size_t value = skip_blanks(m.line, eq + 1);
    if (value >= m.line.size()) continue;
    std::size_t end =
        (m.line[value] == U'"' || m.line[value] == U'\'') ? skip_string(m.line, value) : skip_value(m.line, value);
    if (end == value) end = value + 1;
    mask_range(m, value, end);
    i = value + 2;
  }
}

}  // namespace toml_message_detail

void append_key(std::string& path, std::string_view key) {
  if (!path.empty()) path += '.';
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return toml_message_detail::is_bare_key_char(static_cast<unsigned char>(c));
  });
  path += bare ? std::string(key) : quote_text(key);
}

std::string format_toml_message(std::string_view document, const TextSpan& where, std::string_view reason,
                                std::string_view key_path, bool secret_span) {
  namespace d = toml_message_detail;
  if (where.line == 0) return fmt::format("{} in `{}`\n", reason, key_path);

  d::Masked m;
  m.line = d::decode_line(d::document_line(document, where.line));
  m.caret_start = where.column > 0 ? where.column - 1 : 0;
  if (where.end_line == where.line && where.end_column > where.column) {
    m.caret_end = where.end_column - 1;
  } else if (where.end_line > where.line) {
    m.caret_end = std::max(m.line.size(), m.caret_start + 1);
  } else {
    m.caret_end = m.caret_start + 1;
  }
  if (secret_span && m.caret_start < m.line.size()) {
    d::mask_range(m, m.caret_start, std::min(m.caret_end, m.line.size()));
  }
  d::mask_secret_values(m);
  d::make_printable(m.line);

  const std::string gutter = std::to_string(where.line);
  std::string out = fmt::format("TOML parse error at line {}, column {}\n", where.line, where.column);
  out += fmt::format("{} | {}\n", gutter, d::encode_utf8(m.line));
  out += fmt::format("{} | {}{}\n", std::string(gutter.size(), ' '), std::string(m.caret_start, ' '),
                     std::string(std::max<std::size_t>(m.caret_end - m.caret_start, 1), '^'));
  out += reason;
  out += '\n';
  return out;
}

std::string format_syntax_error(std::string_view document, std::string_view description, const TextSpan& where) {
  namespace d = toml_message_detail;
  // The parser's text may quote what it saw: keep it to one printable line.
  std::u32string printable = d::decode_line(description);
  d::make_printable(printable);
  std::string reason = d::encode_utf8(printable);
  TextSpan span = where;
  const std::u32string line = d::decode_line(d::document_line(document, where.line));
  const std::size_t column = where.column > 0 ? where.column - 1 : 0;

  if (description.find("cannot redefine existing") != std::string_view::npos) {
    std::optional<d::Located> found;
    if (auto header = d::lex_header(line)) {
      d::Located l;
      for (std::size_t k = 0; k + 1 < header->size(); ++k) l.table.push_back((*header)[k].text);
      l.key = header->back().text;
      l.start = header->back().start;
      l.end = header->back().end;
      found = std::move(l);
    } else {
      std::vector<std::u32string> prefix;
      for (auto& part : d::header_before(document, where.line)) prefix.push_back(std::move(part.text));
      found = d::find_pair(line, 0, column, prefix, false);
    }
    if (found) {
      const std::string key = escape_text(d::encode_utf8(found->key));
      reason = found->table.empty()
                   ? fmt::format("duplicate key `{}` in document root", key)
                   : fmt::format("duplicate key `{}` in table `{}`", key, escape_text(d::dotted(found->table)));
      span = TextSpan{where.line, static_cast<std::uint32_t>(found->start + 1), where.line,
                      static_cast<std::uint32_t>(found->end + 1)};
    }
  } else {
    // The parser stops after a number it cannot represent and quotes it:
    // mark the number itself, sign included.
    const std::size_t open = description.find('\'');
    const std::size_t close = open == std::string_view::npos ? open : description.find('\'', open + 1);
    if (close != std::string_view::npos && close > open + 1) {
      const std::u32string token = d::decode_line(description.substr(open + 1, close - open - 1));
      if (token.size() <= column && line.compare(column - token.size(), token.size(), token) == 0) {
        std::size_t start = column - token.size();
        if (start > 0 && (line[start - 1] == U'-' || line[start - 1] == U'+')) --start;
        span = TextSpan{where.line, static_cast<std::uint32_t>(start + 1), where.line,
                        static_cast<std::uint32_t>(column + 1)};
      }
    }
  }
  return format_toml_message(document, span, reason, {}, false);
}

}  // namespace quonet_std::config::internal
