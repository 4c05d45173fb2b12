/*
 * Reads JSON text into values by recursive descent and writes values back as compact or indented
 * text. One reader serves three entry points, which differ in what is kept beside the value:
 * positions and member lists, nothing, or a refusal of repeated keys. The first error ends the
 * parse and travels up as text closing with a line and column. Compact writing handles strings
 * itself and leaves numbers and broken UTF-8 to the library, so both must escape alike. A separate
 * writer turns raw bytes into one JSON string piece by piece, its full length computed beforehand.
 */
#include "common/json.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/utf8.hpp"

namespace pexa::json {
namespace {

// Makes the library put a replacement character for broken UTF-8 where its default would throw
// from dump.
constexpr auto kReplace = nlohmann::detail::error_handler_t::replace;

// Good for one run: the cursor, line, column and depth start at the beginning of the text and are
// not reset. The grammar methods share that cursor; each takes over at the first character of its
// construct and, on success, leaves the cursor just past the last.
class Parser {
 public:
  // With a document, the positions and member lists of every value are kept in it; with `repeated`,
  // whether any object gives a key twice is told there.
  Parser(std::string_view text, Document* doc, bool* repeated = nullptr)
      : text_(text), doc_(doc), repeated_(repeated) {}

  Status run(Json& out) {
    skip_ws();
    if (auto s = value(out, ""); !s) return s;
    skip_ws();
    if (i_ < text_.size()) {
      // Errors name the last character consumed, so the offending one is consumed first. For "1 x"
      // two characters have been read, and this step makes the message say column 3.
      advance();
      return fail("trailing characters");
    }
    // Set only when the whole text was accepted; pos_of falls back on it.
    if (doc_) doc_->end = pos();
    return {};
  }

 private:
  static constexpr int kMaxDepth = 128;

  // column_ counts characters already consumed on the line, so this is the position of the last
  // one read, while next_pos is that of the character about to be read.
  Pos pos() const { return Pos{line_, column_}; }
  Pos next_pos() const { return Pos{line_, column_ + 1}; }

  Err<std::string> fail(const std::string& what) const { return err(what + at(pos())); }
  Err<std::string> fail_eof() const { return err("EOF while parsing a value" + at(pos())); }

  bool eof() const { return i_ >= text_.size(); }
  char peek() const { return text_[i_]; }
  // Needs a character left to read, so callers test eof() first. A line feed counts as column 0 of
  // the line it starts.
  void advance() {
    if (text_[i_] == '\n') {
      ++line_;
      column_ = 0;
    } else {
      ++column_;
    }
    ++i_;
  }

  void skip_ws() {
    while (!eof()) {
      char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      advance();
    }
  }

  Status value(Json& out, const std::string& path) {
    if (eof()) return fail_eof();
    // Recorded before the value is read, under its path, with "" for the root. A key given twice
    // has one path, so the later value's position replaces the earlier one.
    if (doc_) doc_->positions[path] = next_pos();
    char c = peek();
    switch (c) {
      case '{': return object(out, path);
      case '[': return array(out, path);
      case '"': {
        std::string s;
        if (auto st = string(s); !st) return st;
        out = std::move(s);
        return {};
      }
      case 't': return literal("true", Json(true), out);
      case 'f': return literal("false", Json(false), out);
      case 'n': return literal("null", Json(nullptr), out);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        advance();
        return fail("expected value");
    }
  }

  // Text that ends inside the word is an EOF error, while a wrong letter is "expected ident". What
  // follows the word is not looked at: in "truex" the x is left for the caller to refuse.
  Status literal(std::string_view word, Json v, Json& out) {
    for (char w : word) {
      if (eof()) return fail_eof();
      if (peek() != w) {
        advance();
        return fail("expected ident");
      }
      advance();
    }
    out = std::move(v);
    return {};
  }

  Status number(Json& out) {
    std::size_t start = i_;
    bool is_float = false;
    if (peek() == '-') advance();
    if (eof()) return fail_eof();
    // A leading zero stands alone. In "01" the number ends after the 0, and the 1 is then refused
    // by the caller as a trailing character or a missing separator.
    if (peek() == '0') {
      advance();
    } else if (peek() >= '1' && peek() <= '9') {
      while (!eof() && std::isdigit(static_cast<unsigned char>(peek()))) advance();
    } else {
      advance();
      return fail("invalid number");
    }
    if (!eof() && peek() == '.') {
      is_float = true;
      advance();
      if (eof()) return fail_eof();
      if (!std::isdigit(static_cast<unsigned char>(peek()))) {
        advance();
        return fail("invalid number");
      }
      while (!eof() && std::isdigit(static_cast<unsigned char>(peek()))) advance();
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      advance();
      if (!eof() && (peek() == '+' || peek() == '-')) advance();
      if (eof()) return fail_eof();
      if (!std::isdigit(static_cast<unsigned char>(peek()))) {
        advance();
        return fail("invalid number");
      }
      while (!eof() && std::isdigit(static_cast<unsigned char>(peek()))) advance();
    }
    std::string lexeme(text_.substr(start, i_ - start));
    if (!is_float) {
      // The conversions set errno on overflow but do not clear it on success, so a value left from
      // an earlier call would make a good integer look out of range.
      errno = 0;
      char* end = nullptr;
      if (lexeme[0] == '-') {
        long long v = std::strtoll(lexeme.c_str(), &end, 10);
        if (errno == 0) {
          out = static_cast<std::int64_t>(v);
          return {};
        }
      } else {
        // Integers without a minus sign are stored as unsigned, which keeps the upper half of the
        // range exact: 18446744073709551615 stays an integer, and one more falls through to the
        // float below.
        unsigned long long v = std::strtoull(lexeme.c_str(), &end, 10);
        if (errno == 0) {
          out = static_cast<std::uint64_t>(v);
          return {};
        }
      }
      // Out of 64-bit range: kept as a float, as other readers do.
    }
    double d = std::strtod(lexeme.c_str(), nullptr);
    // Overflow gives infinity, which JSON cannot write, so 1e400 is refused. A number too small
    // for a double is not an error here and becomes zero or a value close to it.
    if (!std::isfinite(d)) return fail("number out of range");
    out = d;
    return {};
  }

  // Reads exactly four hexadecimal digits of either case, shifting four bits for each: "00e9"
  // gives 0xE9. The digit is consumed before it is checked, so an error points at it.
  Status hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) return fail_eof();
      char c = peek();
      advance();
      out <<= 4;
      if (c >= '0' && c <= '9') out |= c - '0';
      else if (c >= 'a' && c <= 'f') out |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') out |= c - 'A' + 10;
      else return fail("invalid escape");
    }
    return {};
  }

  Status string(std::string& out) {
    advance();  // opening quote
    while (true) {
      if (eof()) return fail_eof();
      char c = peek();
      if (c == '"') {
        advance();
        return {};
      }
      // Raw line feeds and tabs are refused here too; they must be written as escapes. Below this
      // test no line feed can reach the copying step, which therefore need not touch line_.
      if (static_cast<unsigned char>(c) < 0x20) {
        advance();
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c == '\\') {
        advance();
        if (eof()) return fail_eof();
        char e = peek();
        advance();
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            std::uint32_t cp = 0;
            if (auto s = hex4(cp); !s) return s;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (i_ + 1 < text_.size() && text_[i_] == '\\' && text_[i_ + 1] == 'u') {
                advance();
                advance();
                std::uint32_t lo = 0;
                if (auto s = hex4(lo); !s) return s;
                if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                return fail("lone leading surrogate in hex escape");
              }
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
              return fail("lone trailing surrogate in hex escape");
            }
            utf8::append(out, cp);
            break;
          }
          default: return fail("invalid escape");
        }
        continue;
      }
      // The sequence is checked before it is copied, so an accepted string holds valid UTF-8.
      std::size_t n = utf8::sequence_length(text_, i_);
      if (n == 0) {
        advance();
        return fail("invalid unicode code point");
      }
      out.append(text_.substr(i_, n));
      i_ += n;
      // One column for the whole sequence, whatever its length in bytes. Calling advance() for
      // each byte would make columns count bytes.
      ++column_;
    }
  }

  Status object(Json& out, const std::string& path) {
    // Objects and arrays share the count, so 128 nested levels pass and the 129th fails, which
    // bounds the recursion and the stack it uses. The count is lowered only on success, since an
    // error ends the parse anyway.
    if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
    advance();  // {
    out = Json::object();
    // The lookup creates the entry, so an empty object also has a member list, an empty one.
    std::vector<Member>* members = doc_ ? &doc_->members[path] : nullptr;
    skip_ws();
    if (eof()) return fail_eof();
    if (peek() == '}') {
      if (doc_) doc_->object_ends[path] = next_pos();
      advance();
      --depth_;
      return {};
    }
    while (true) {
      skip_ws();
      if (eof()) return fail_eof();
      if (peek() != '"') {
        advance();
        return fail("key must be a string");
      }
      // Points at the key's opening quote and must be taken before string() moves the cursor.
      Pos key_pos = next_pos();
      std::string key;
      if (auto s = string(key); !s) return s;
      skip_ws();
      if (eof()) return fail_eof();
      if (peek() != ':') {
        advance();
        return fail("expected `:`");
      }
      advance();
      skip_ws();
      // Paths only name positions: without a document none is made.
      std::string child = doc_ ? child_path(path, key) : std::string();
      Pos value_pos = next_pos();
      Json v;
      if (auto s = value(v, child); !s) return s;
      if (members) {
        members = &doc_->members[path];  // the map may have rehashed
        // Members are listed as written, so a key given twice appears twice here although the
        // value keeps just its last occurrence.
        members->push_back(Member{key, key_pos, value_pos});
      }
      if (repeated_ && out.contains(key)) *repeated_ = true;
      out[key] = std::move(v);
      skip_ws();
      if (eof()) return fail_eof();
      char c = peek();
      if (c == ',') {
        advance();
        skip_ws();
        // Looked for here to give a clearer message than "key must be a string". At the end of the
        // text the top of the loop reports EOF instead.
        if (!eof() && peek() == '}') {
          advance();
          return fail("trailing comma");
        }
        continue;
      }
      if (c == '}') {
        if (doc_) doc_->object_ends[path] = next_pos();
        advance();
        --depth_;
        return {};
      }
      advance();
      return fail("expected `,` or `}`");
    }
  }

  Status array(Json& out, const std::string& path) {
    if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
    advance();  // [
    out = Json::array();
    skip_ws();
    if (eof()) return fail_eof();
    if (peek() == ']') {
      advance();
      --depth_;
      return {};
    }
    std::size_t index = 0;
    while (true) {
      skip_ws();
      Json v;
      // An element missing altogether, as in "[,1]", is refused inside value() with "expected
      // value".
      if (auto s = value(v, doc_ ? child_path(path, index) : std::string()); !s) return s;
      ++index;
      out.push_back(std::move(v));
      skip_ws();
      if (eof()) return fail_eof();
      char c = peek();
      if (c == ',') {
        advance();
        skip_ws();
        if (!eof() && peek() == ']') {
          advance();
          return fail("trailing comma");
        }
        continue;
      }
      if (c == ']') {
        advance();
        --depth_;
        return {};
      }
      advance();
      return fail("expected `,` or `]`");
    }
  }

  std::string_view text_;
  // Null when no positions are wanted; the places that record them test for it.
  Document* doc_;
  bool* repeated_;
  std::size_t i_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 0;
  int depth_ = 0;
};

template <class J>
std::string dump(const J& value, int indent) {
  return value.dump(indent, ' ', false, kReplace);
}

// ASCII that a JSON string cannot hold as it is: the quote, the backslash and the control characters.
bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The letter of JSON's short escape for such a character ("n" for the line feed), or 0 where it has none.
char short_escape(unsigned char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\f': return 'f';
    case '\r': return 'r';
    default: return 0;
  }
}

// How the library escapes such a character: a backslash and its short escape's letter, else a
// backslash, "u00" and two lower-case hexadecimal digits.
void put_escaped(std::string& out, unsigned char c) {
  out += '\\';
  if (const char letter = short_escape(c)) {
    out += letter;
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += "u00";
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

std::size_t escaped_length(unsigned char c) { return short_escape(c) != 0 ? 2 : 6; }

// The library's compact form without its character-by-character escaping (most of the time of a large
// answer): a string of valid UTF-8 is copied in runs and only its ASCII is escaped, as the library
// escapes it; a string with broken UTF-8, and every number, is written by the library itself.
template <class J>
void put_string(std::string& out, const std::string& s) {
  // `out` may already hold the text of earlier values. Remembering where this string starts lets a
  // broken sequence found halfway drop this string alone before the library writes it afresh.
  const std::size_t start = out.size();
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8::sequence_length(s, i);
      if (n == 0) {
        out.resize(start);
        out += dump(J(s), -1);
        return;
      }
      i += n;
      continue;
    }
    if (!needs_escape(c)) {
      ++i;
      continue;
    }
    out.append(s, run, i - run);
    put_escaped(out, c);
    // The next run starts behind the escaped character, which has been written in its escaped
    // form.
    run = ++i;
  }
  out.append(s, run, s.size() - run);
  out += '"';
}

// Recurses once for each nested level and appends to one shared buffer, so no text is built for a
// container on its own. Members come out in the value's own iteration order. Numbers go to the
// library, which keeps their form identical to its own.
template <class J>
void put_compact(std::string& out, const J& value) {
  switch (value.type()) {
    case J::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!std::exchange(first, false)) out += ',';
        put_string<J>(out, it.key());
        out += ':';
        put_compact(out, it.value());
      }
      out += '}';
      return;
    }
    case J::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!std::exchange(first, false)) out += ',';
        put_compact(out, element);
      }
      out += ']';
      return;
    }
    case J::value_t::string: return put_string<J>(out, value.template get_ref<const std::string&>());
    case J::value_t::boolean: out += value.template get<bool>() ? "true" : "false"; return;
    case J::value_t::null: out += "null"; return;
    default: out += dump(value, -1);
  }
}

template <class J>
std::string compact_of(const J& value) {
  std::string out;
  put_compact(out, value);
  return out;
}

}  // namespace

// Walks the bytes once to learn the exact length append_next will produce, starting from 2 for the
// quotes. A letter, a line feed and a letter give 2 + 1 + 2 + 1 = 6. Every case here must match
// one there, or the announced size and the text differ.
LossyStringText::LossyStringText(std::string_view bytes) : bytes_(bytes), size_(2) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      size_ += needs_escape(c) ? escaped_length(c) : 1;
      ++i;
      continue;
    }
    const long n = utf8::step(bytes, i);
    size_ += n > 0 ? static_cast<std::uint64_t>(n) : utf8::kReplacement.size();
    i += static_cast<std::size_t>(n > 0 ? n : -n);
  }
}

// Appends the next piece, taking about `input_bytes` of input, and returns true while more
// remains. The closing quote goes out with the call that returns false, so calling again would add
// a second one. Empty input gives both quotes and false at once. `input_bytes` must be above zero,
// or a call on non-empty input makes no progress.
bool LossyStringText::append_next(std::string& out, std::size_t input_bytes) {
  if (!opened_) {
    out += '"';
    opened_ = true;
  }
  const std::size_t end = std::min(bytes_.size(), at_ + input_bytes);
  std::size_t run = at_;
  auto flush = [&](std::size_t upto) { out.append(bytes_.data() + run, upto - run); };
  std::size_t i = at_;
  while (i < end) {
    const auto c = static_cast<unsigned char>(bytes_[i]);
    if (c < 0x80) {
      if (needs_escape(c)) {
        flush(i);
        put_escaped(out, c);
        run = i + 1;
      }
      ++i;
      continue;
    }
    // Looks at the whole input, not just this piece, so a character across the border is not taken
    // for a broken one. With a piece of 4 bytes and a two-byte character starting at offset 3, the
    // piece ends at 5. A negative step tells how many bytes one replacement character stands for.
    const long n = utf8::step(bytes_, i);
    if (n < 0) {
      flush(i);
      out += utf8::kReplacement;
      i += static_cast<std::size_t>(-n);
      run = i;
    } else {
      i += static_cast<std::size_t>(n);  // a sequence may end past `end`: the piece takes it whole
    }
  }
  flush(i);
  // The next call resumes where this one really stopped, which may be past `end`.
  at_ = i;
  if (at_ < bytes_.size()) return true;
  out += '"';
  return false;
}

std::string compact(const Json& value) { return compact_of(value); }
std::string compact(const OrderedJson& value) { return compact_of(value); }
std::string pretty(const Json& value) { return dump(value, 2); }
std::string pretty(const OrderedJson& value) { return dump(value, 2); }

// An unknown path, such as that of a missing member, answers with the end of the text. This needs
// a document from parse_document: a light one has neither positions nor an end recorded.
Pos Document::pos_of(const std::string& path) const {
  auto it = positions.find(path);
  return it == positions.end() ? end : it->second;
}

Result<Document> parse_document(std::string_view text) {
  Document doc;
  Parser parser(text, &doc);
  if (auto s = parser.run(doc.value); !s) return err(std::move(s).error());
  return doc;
}

// Skips the cost of building paths and positions. Nothing is returned both for text that does not
// parse and for a key given twice in some object, and the result does not tell which.
std::optional<Document> parse_light(std::string_view text) {
  Document doc;
  doc.light = true;
  bool repeated = false;
  Parser parser(text, nullptr, &repeated);
  if (auto s = parser.run(doc.value); !s || repeated) return std::nullopt;
  return doc;
}

// Accepts a repeated key and keeps its last value, as parse_document does.
Result<Json> parse(std::string_view text) {
  Json value;
  Parser parser(text, nullptr);
  if (auto s = parser.run(value); !s) return err(std::move(s).error());
  return value;
}

// Escapes as JSON Pointer does, so that a key holding a slash cannot be mistaken for two levels:
// "a/b" below "/x" becomes "/x/a~1b", and "~" becomes "~0". Lookups must build their paths the
// same way to find an entry.
std::string child_path(const std::string& parent, std::string_view key) {
  std::string out = parent;
  out += '/';
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

std::string child_path(const std::string& parent, std::size_t index) {
  return parent + "/" + std::to_string(index);
}

std::string at(Pos pos) {
  return " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    // Written with replacement, because a value built elsewhere may hold broken UTF-8 and the
    // default handling would throw while a message is being made.
    case Json::value_t::string: return "string " + value.dump(-1, ' ', false, kReplace);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// Gives a value only for an integer from 0 to `max`, both included. With a `max` of 100, 100
// passes, while 101, -1, 5.0 and a missing key give nothing.
std::optional<std::uint64_t> unsigned_member(const Json& object, const char* key, std::uint64_t max) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // Tested first because the library counts unsigned numbers as integers too. Read as signed, a
  // value above the signed range would turn negative and be refused even where `max` allows it.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v <= max) return v;
  } else if (it->is_number_integer()) {
    // Reached by numbers stored as signed: those read with a minus sign or set from signed
    // integers in code. The sign is checked before the cast, which would turn -1 into the largest
    // unsigned value.
    auto v = it->get<std::int64_t>();
    if (v >= 0 && static_cast<std::uint64_t>(v) <= max) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

}  // namespace pexa::json
