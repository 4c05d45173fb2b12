// Strict record reading over a parsed Document: a known key given twice, a value of the wrong kind
// and a missing required key are errors whose texts name the key and its line and column. Unknown
// keys are ignored. Of several faults the one earliest in the text is reported.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace pexa::json {

class Reader {
 public:
  explicit Reader(const Document& doc) : doc_(doc) {}

  const Document& doc() const { return doc_; }
  const Json* at_path(const std::string& path) const;
  void fail(Pos pos, std::string text);
  bool failed() const { return failed_; }
  // "<text> at line L column C" of the earliest fault.
  std::string error() const { return error_ + at(error_pos_); }

 private:
  const Document& doc_;
  bool failed_ = false;
  Pos error_pos_;
  std::string error_;
};

void fail_type(Reader& r, const std::string& path, const std::string& expected);

bool read_value(Reader& r, const std::string& path, std::string& out);
bool read_value(Reader& r, const std::string& path, bool& out);
bool read_value(Reader& r, const std::string& path, double& out);
bool read_value(Reader& r, const std::string& path, std::uint64_t& out);
bool read_value(Reader& r, const std::string& path, std::int64_t& out);
bool read_value(Reader& r, const std::string& path, Json& out);  // any value

template <class T>
bool read_value(Reader& r, const std::string& path, std::vector<T>& out) {
  const Json* v = r.at_path(path);
  if (!v->is_array()) {
    fail_type(r, path, "a sequence");
    return false;
  }
  out.clear();
  out.reserve(v->size());
  bool ok = true;
  for (std::size_t i = 0; i < v->size(); ++i) {
    T item{};
    ok = read_value(r, child_path(path, i), item) && ok;
    out.push_back(std::move(item));
  }
  return ok;
}

template <class T, std::size_t N>
bool read_value(Reader& r, const std::string& path, std::array<T, N>& out) {
  const Json* v = r.at_path(path);
  if (!v->is_array()) {
    fail_type(r, path, "an array of length " + std::to_string(N));
    return false;
  }
  if (v->size() != N) {
    r.fail(r.doc().pos_of(path), "invalid length " + std::to_string(v->size()) +
                                     ", expected an array of length " + std::to_string(N));
    return false;
  }
  bool ok = true;
  for (std::size_t i = 0; i < N; ++i) ok = read_value(r, child_path(path, i), out[i]) && ok;
  return ok;
}

// The members of one record object.
class Fields {
 public:
  // `expected` names the record in kind errors, e.g. "struct NodeRef".
  Fields(Reader& r, std::string path, const char* expected);

  bool is_object() const { return object_; }

  template <class T>
  void required(const char* key, T& out) {
    if (const std::string* p = find(key)) {
      read_value(r_, *p, out);
    } else if (object_) {
      missing_.push_back(key);
    }
  }
  // Absent or null: nullopt.
  template <class T>
  void optional(const char* key, std::optional<T>& out) {
    out.reset();
    if (const std::string* p = find(key)) {
      if (r_.at_path(*p)->is_null()) return;
      T v{};
      if (read_value(r_, *p, v)) out = std::move(v);
    }
  }
  // Absent: `out` keeps the default it holds; null is a kind error unless T takes any value.
  template <class T>
  void with_default(const char* key, T& out) {
    if (const std::string* p = find(key)) read_value(r_, *p, out);
  }

  // Reports missing required keys (at the closing brace). True when the record read cleanly so far.
  bool finish();

 private:
  const std::string* find(const char* key);

  Reader& r_;
  std::string path_;
  bool object_ = false;
  std::string found_;
  std::vector<const char*> missing_;
};

// A whole text read as the record T, through the read_value(Reader&, path, T&) of T's namespace.
// A clean record is read first without positions, which cost most of the reading; a faulty one is read
// again with them, so that its error text names the place.
template <class T>
Result<T> read_record(std::string_view text) {
  if (auto light = parse_light(text)) {
    Reader reader(*light);
    T out{};
    read_value(reader, "", out);
    if (!reader.failed()) return out;
  }
  auto doc = parse_document(text);
  if (!doc) return err(std::move(doc).error());
  Reader reader(*doc);
  T out{};
  read_value(reader, "", out);
  if (reader.failed()) return err(reader.error());
  return out;
}

}  // namespace pexa::json
