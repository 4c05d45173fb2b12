/*
 * Turns a parsed JSON document into typed record fields and keeps one error for the whole read.
 * Fields looks up a member of an object and hands back its path; read_value fetches the value at
 * that path through Reader::at_path and converts it. Faults go to Reader::fail, which keeps the
 * one standing earliest in the text, so the order in which fields are read does not decide between
 * faults at different positions. Fields::finish adds a missing field and reports whether the
 * reader has failed.
 */
#include "common/record.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pexa::json {

namespace {
const Json kNull = nullptr;

bool earlier(Pos a, Pos b) { return a.line < b.line || (a.line == b.line && a.column < b.column); }
}  // namespace

// A JSON pointer walked in place: record readers ask for thousands of paths per document, and a
// json_pointer splits each into a vector of strings first. Whatever the pointer would not reach is null.
const Json* Reader::at_path(const std::string& path) const {
  // The result is never a null pointer: it points into the document or at kNull, so callers can
  // test its type directly. "/a~1b/0" looks up the key "a/b", then element 0.
  const Json* v = &doc_.value;
  std::string_view rest = path;
  std::string key;
  while (!rest.empty()) {
    if (rest.front() != '/') return &kNull;
    rest.remove_prefix(1);
    // Without a further slash find gives npos, and min turns that into the rest of the text. A
    // trailing slash leaves an empty token, which names the empty key in an object.
    const std::size_t end = std::min(rest.find('/'), rest.size());
    const std::string_view token = rest.substr(0, end);
    rest.remove_prefix(end);
    if (v->is_object()) {
      key.clear();
      for (std::size_t i = 0; i < token.size(); ++i) {
        if (token[i] != '~') {
          key += token[i];
        } else if (i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
          key += token[++i] == '0' ? '~' : '/';
        } else {
          return &kNull;
        }
      }
      auto it = v->find(key);
      if (it == v->end()) return &kNull;
      v = &*it;
    } else if (v->is_array()) {
      // Decimal digits without a leading zero, as a pointer's array index must be.
      if (token.empty() || token.size() > 18 || (token.size() > 1 && token[0] == '0')) return &kNull;
      // The limit of 18 digits keeps the index below 10^18, so the sum cannot overflow a 64-bit
      // size_t.
      std::size_t index = 0;
      for (char c : token) {
        if (c < '0' || c > '9') return &kNull;
        index = index * 10 + static_cast<std::size_t>(c - '0');
      }
      if (index >= v->size()) return &kNull;
      v = &(*v)[index];
    } else {
      return &kNull;
    }
  }
  return v;
}

void Reader::fail(Pos pos, std::string text) {
  // At equal positions the first fault reported stays.
  if (!failed_ || earlier(pos, error_pos_)) {
    failed_ = true;
    error_pos_ = pos;
    error_ = std::move(text);
  }
}

void fail_type(Reader& r, const std::string& path, const std::string& expected) {
  r.fail(r.doc().pos_of(path), "invalid type: " + describe(*r.at_path(path)) + ", expected " + expected);
}

// The overloads for specific types leave out unchanged on a mismatch. A path that reaches nothing
// reads as null and so fails as a wrong type.
bool read_value(Reader& r, const std::string& path, std::string& out) {
  const Json* v = r.at_path(path);
  if (!v->is_string()) {
    fail_type(r, path, "a string");
    return false;
  }
  out = v->get<std::string>();
  return true;
}

bool read_value(Reader& r, const std::string& path, bool& out) {
  const Json* v = r.at_path(path);
  if (!v->is_boolean()) {
    fail_type(r, path, "a boolean");
    return false;
  }
  out = v->get<bool>();
  return true;
}

// Integers are accepted too; beyond 2^53 they may be rounded.
bool read_value(Reader& r, const std::string& path, double& out) {
  const Json* v = r.at_path(path);
  if (!v->is_number()) {
    fail_type(r, path, "f64");
    return false;
  }
  out = v->get<double>();
  return true;
}

bool read_value(Reader& r, const std::string& path, std::uint64_t& out) {
  const Json* v = r.at_path(path);
  if (v->is_number_unsigned()) {
    out = v->get<std::uint64_t>();
    return true;
  }
  // nlohmann::json keeps signed and unsigned integers apart, so a non-negative value held as
  // signed is still accepted here.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(v->get<std::int64_t>());
    return true;
  }
  fail_type(r, path, "u64");
  return false;
}

bool read_value(Reader& r, const std::string& path, std::int64_t& out) {
  const Json* v = r.at_path(path);
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<std::int64_t>();
    return true;
  }
  // An unsigned value fits up to 2^63 - 1; 2^63 itself is refused as a wrong type.
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(v->get<std::uint64_t>());
    return true;
  }
  fail_type(r, path, "i64");
  return false;
}

// Takes whatever kind of value is there, null for a path that reaches nothing, so it does not
// fail.
bool read_value(Reader& r, const std::string& path, Json& out) {
  out = *r.at_path(path);
  return true;
}

// A value that is not an object is reported once here; find then returns nothing and finish adds
// no missing field.
Fields::Fields(Reader& r, std::string path, const char* expected) : r_(r), path_(std::move(path)) {
  object_ = r_.at_path(path_)->is_object();
  if (!object_) fail_type(r_, path_, expected);
}

// The returned pointer refers to found_, which the next successful find overwrites, so use or copy
// the path before then.
const std::string* Fields::find(const char* key) {
  if (!object_) return nullptr;
  if (r_.doc().light) {
    // No key repeats in a light document: the object's value holds every key of its text.
    if (!r_.at_path(path_)->contains(key)) return nullptr;
    found_ = child_path(path_, std::string_view(key));
    return &found_;
  }
  auto it = r_.doc().members.find(path_);
  if (it == r_.doc().members.end()) return nullptr;
  int seen = 0;
  for (const Member& m : it->second) {
    if (m.key != key) continue;
    // The parsed value holds just the last occurrence, so repeats are counted in the member list.
    // In {"a":1,"a":2} the fault is placed at the second key, column 8.
    if (++seen == 2) {
      r_.fail(m.key_pos, std::string("duplicate field `") + key + "`");
      return nullptr;
    }
  }
  if (seen == 0) return nullptr;
  found_ = child_path(path_, std::string_view(key));
  return &found_;
}

bool Fields::finish() {
  if (object_ && !missing_.empty()) {
    auto end = r_.doc().object_ends.find(path_);
    // A missing field has no position of its own, so the closing brace stands in for it, or the
    // end of the document when no brace was recorded. A fault inside the object stands earlier and
    // is kept instead.
    Pos pos = end == r_.doc().object_ends.end() ? r_.doc().end : end->second;
    r_.fail(pos, std::string("missing field `") + missing_.front() + "`");
  }
  // Answers for the whole reader: a fault recorded in another object makes this false as well.
  return !r_.failed();
}

}  // namespace pexa::json
