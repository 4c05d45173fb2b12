// JSON in the system's two text forms, and a reader that remembers where each value stands so that
// record readers can name the line and column of a fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace pexa::json {

// Free-form objects: keys in ascending byte order.
using Json = nlohmann::json;
// Records written directly as text: keys in declared order.
using OrderedJson = nlohmann::ordered_json;

// No white space at all.
std::string compact(const Json& value);
std::string compact(const OrderedJson& value);
// Two spaces per level, ": ", "[]" and "{}" when empty, no final line feed.
std::string pretty(const Json& value);
std::string pretty(const OrderedJson& value);

// The compact JSON text of a string of any bytes, each maximal invalid UTF-8 subpart taken as U+FFFD:
// byte for byte `compact(Json(utf8::lossy(bytes)))`, written piece by piece, so that the text of a large
// file never exists whole. `bytes` must outlive it.
class LossyStringText {
 public:
  explicit LossyStringText(std::string_view bytes);
  // The length of the whole text, quotes included.
  std::uint64_t size() const { return size_; }
  // Appends the text of about the next `input_bytes` bytes (the opening quote first, the closing one
  // last); false once the whole text is out.
  bool append_next(std::string& out, std::size_t input_bytes);

 private:
  std::string_view bytes_;
  std::uint64_t size_;
  std::size_t at_ = 0;
  bool opened_ = false;
};

struct Pos {
  std::size_t line = 1;    // 1-based
  std::size_t column = 0;  // 1-based column of the character; 0 before the first one
};

struct Member {
  std::string key;
  Pos key_pos;    // position of the key's opening quote
  Pos value_pos;  // position of the value's first character
};

// A parsed text with the positions of its values. Paths are JSON pointers ("" is the root).
struct Document {
  Json value;
  std::unordered_map<std::string, Pos> positions;              // path -> first character of the value
  std::unordered_map<std::string, std::vector<Member>> members;  // object path -> members in text order, repeats kept
  std::unordered_map<std::string, Pos> object_ends;            // object path -> its closing brace
  Pos end;                                                     // end of the text
  // Read by parse_light: none of the above kept, and no key given twice in any object.
  bool light = false;

  Pos pos_of(const std::string& path) const;
};

// Strict RFC 8259 reading. A key repeated in one object keeps its last value in `value`
// (record readers see every occurrence in `members`). Errors read like
// "expected `:` at line 3 column 7".
Result<Document> parse_document(std::string_view text);
// The value alone, for a reader that needs positions only to word a fault: none for a text that
// parse_document refuses or that gives a key twice in one object.
std::optional<Document> parse_light(std::string_view text);
Result<Json> parse(std::string_view text);

// Appends a member name or index to a JSON pointer.
std::string child_path(const std::string& parent, std::string_view key);
std::string child_path(const std::string& parent, std::size_t index);

// " at line L column C", as error texts end.
std::string at(Pos pos);

// Short name of a value's JSON kind as error texts use it ("string", "integer `5`", "map", ...).
std::string describe(const Json& value);

// The member `key` of an object when it is an integer from 0 to `max`; none for anything else.
std::optional<std::uint64_t> unsigned_member(const Json& object, const char* key, std::uint64_t max);

}  // namespace pexa::json
