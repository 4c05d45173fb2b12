/*
 * Builds value types, writes them as text for messages and compares them by structure. Types are
 * immutable once shared and refer to their children by pointer, so one node can be reached along
 * many paths and a small graph can unfold into a huge tree. Each part deals with that in its own
 * way: `make` records depth and unfolded size from children that are already finished, the writer
 * stops at a length limit, and the comparison remembers the pairs it has met. The function-type
 * overloads apply the value-type ones to each parameter and to the result.
 */
#include "component/types.hpp"

#include <algorithm>
#include <array>
#include <set>

namespace pexa::wasm::component {

namespace {
// Must stay in the order of Prim, whose values index it: Prim::U32 is 6, and so is "u32". Its size
// also sets how many entries ValType::of builds.
constexpr std::array<const char*, 14> kPrimNames = {"bool", "s8",   "u8",     "s16",          "u16",
                                                    "s32",  "u32",  "s64",    "u64",          "f32",
                                                    "f64",  "char", "string", "error-context"};
}

ValTypePtr ValType::of(Prim p) {
  // Built once, on first use. Later calls return the same object for a primitive, so comparing two
  // of them usually ends at the address check in same().
  static const auto table = [] {
    std::array<ValTypePtr, kPrimNames.size()> t;
    for (size_t i = 0; i < t.size(); ++i) {
      auto v = std::make_shared<ValType>();
      v->prim = static_cast<Prim>(i);
      t[i] = v;
    }
    return t;
  }();
  return table[static_cast<size_t>(p)];
}

namespace {

// Writes the type into `out`, stopping at `limit` characters: types are DAGs whose unfolding can be
// exponentially large, and the text only serves messages.
void write_type(const ValType& t, std::string& out, size_t limit) {
  // The limit is soft: text is added whole and closing brackets still follow, so `out` can end up
  // longer. to_string does the exact cut.
  if (out.size() > limit) return;
  auto opt = [&](const ValTypePtr& p) {
    if (p) {
      write_type(*p, out, limit);
    } else {
      // A null entry keeps its place, so a result without an ok type reads `result<_, string>`.
      out += "_";
    }
  };
  auto join = [&](const char* head) {
    out += head;
    out += "<";
    // The size is tested here too; otherwise a type with many children would go on adding
    // separators after the nested calls had stopped writing.
    for (size_t i = 0; i < t.types.size() && out.size() <= limit; ++i) {
      if (i) out += ", ";
      opt(t.types[i]);
    }
    out += ">";
  };
  auto labels = [&](const char* head) {
    out += head;
    out += " {";
    for (size_t i = 0; i < t.labels.size() && out.size() <= limit; ++i) {
      if (i) out += ", ";
      out += t.labels[i];
      // Flags and enums have labels but no types, and a variant case without payload has a null
      // one; both print the bare label.
      if (i < t.types.size() && t.types[i]) {
        out += ": ";
        write_type(*t.types[i], out, limit);
      }
    }
    out += "}";
  };
  switch (t.kind) {
    case ValType::Kind::Prim:
      out += kPrimNames[static_cast<size_t>(t.prim)];
      return;
    case ValType::Kind::Record:
      return labels("record");
    case ValType::Kind::Variant:
      return labels("variant");
    case ValType::Kind::Flags:
      return labels("flags");
    case ValType::Kind::Enum:
      return labels("enum");
    case ValType::Kind::List:
      return join("list");
    case ValType::Kind::FixedList:
      out += "list<";
      opt(t.types[0]);
      out += ", " + std::to_string(t.fixed_len) + ">";
      return;
    case ValType::Kind::Tuple:
      return join("tuple");
    case ValType::Kind::Option:
      return join("option");
    case ValType::Kind::Result:
      return join("result");
    case ValType::Kind::Own:
      out += "own<" + (t.resource ? t.resource->name : std::string("?")) + ">";
      return;
    case ValType::Kind::Borrow:
      out += "borrow<" + (t.resource ? t.resource->name : std::string("?")) + ">";
      return;
    case ValType::Kind::Stream:
      out += "stream";
      return;
    case ValType::Kind::Future:
      out += "future";
      return;
  }
}

constexpr size_t kTextLimit = 400;

}  // namespace

ValTypePtr ValType::make(Kind kind, std::vector<ValTypePtr> types, std::vector<std::string> labels) {
  auto v = std::make_shared<ValType>();
  v->kind = kind;
  v->types = std::move(types);
  v->labels = std::move(labels);
  for (const auto& t : v->types) {
    if (!t) continue;
    // A child counts once for each use, even when shared: tuple<u8, u8> has depth 2 and weight 3,
    // and a tuple holding that type twice has depth 3 and weight 7. Null entries add nothing.
    v->depth = std::max(v->depth, t->depth + 1);
    v->weight += t->weight;
  }
  return v;
}

std::string to_string(const ValType& t) {
  std::string s;
  write_type(t, s, kTextLimit);
  // Keeps 400 characters and adds the dots, so the result is at most 403 long. For a function this
  // applies to each parameter and the result separately, not to the whole text.
  if (s.size() > kTextLimit) s = s.substr(0, kTextLimit) + "...";
  return s;
}

std::string to_string(const FuncType& f) {
  std::string s = "func(";
  for (size_t i = 0; i < f.params.size(); ++i) {
    if (i) s += ", ";
    s += f.params[i].first + ": " + to_string(*f.params[i].second);
  }
  s += ")";
  if (f.result) s += " -> " + to_string(*f.result);
  return s;
}

namespace {

// Pairs already compared are taken as equal (a pair that differs ends the whole comparison), so shared
// subtrees are compared once each.
using Seen = std::set<std::pair<const ValType*, const ValType*>>;

bool same(const ValType& a, const ValType& b, Seen& seen) {
  if (&a == &b) return true;
  if (!seen.insert({&a, &b}).second) return true;
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case ValType::Kind::Prim:
      return a.prim == b.prim;
    case ValType::Kind::Own:
    case ValType::Kind::Borrow:
      // Resources of different components meet by name; handle tables check identity at run time.
      return a.resource && b.resource && (a.resource == b.resource || a.resource->name == b.resource->name);
    default:
      break;
  }
  // Label order counts, so records with the same fields in another order differ. Equal type counts
  // are also what lets the loop index both lists.
  if (a.labels != b.labels || a.types.size() != b.types.size() || a.fixed_len != b.fixed_len) return false;
  for (size_t i = 0; i < a.types.size(); ++i) {
    // Both entries must be null or neither, which makes it valid to dereference b's entry on the
    // next line.
    if (!a.types[i] != !b.types[i]) return false;
    if (a.types[i] && !same(*a.types[i], *b.types[i], seen)) return false;
  }
  return true;
}

}  // namespace

bool same_type(const ValType& a, const ValType& b) {
  Seen seen;
  return same(a, b, seen);
}

bool same_type(const FuncType& a, const FuncType& b) {
  if (a.params.size() != b.params.size() || !a.result != !b.result || a.async != b.async) return false;
  for (size_t i = 0; i < a.params.size(); ++i)
    if (!same_type(*a.params[i].second, *b.params[i].second)) return false;
  // The first check made sure that both results are present or both absent, so testing a's is
  // enough before dereferencing b's.
  return !a.result || same_type(*a.result, *b.result);
}

}  // namespace pexa::wasm::component
