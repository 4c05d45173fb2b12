/*
 * Turns a tool name and a JSON argument object into one tool run. ToolTable::call finds the row,
 * read_args converts the JSON by the row's specs, and the row's function gets the typed result as
 * ToolArgs. The kind in a spec decides which variant alternative is stored, so a tool must use the
 * getter that matches the spec it declared.
 */
#include "mcp/dispatch.hpp"

#include <exception>
#include <stdexcept>

namespace pexa::mcp {

namespace {

// Arguments that are not an object act as if every key were missing. The pointer leads into `args`
// and lives only as long as it does. An explicit JSON null is a present member, so the result is
// then not nullptr.
const Json* member(const Json& args, const std::string& key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

Result<ToolArgs::Value> read_one(const ArgSpec& spec, const Json& args) {
  const Json* v = member(args, spec.key);
  switch (spec.kind) {
    case ArgKind::kRequiredText:
      if (v && v->is_string()) return ToolArgs::Value(v->get<std::string>());
      return err("missing arg: " + spec.key);
    case ArgKind::kOptionalText:
      // A value of the wrong type counts as absent: {"qac_id": 5} reads as the empty text, without
      // an error.
      return ToolArgs::Value(v && v->is_string() ? v->get<std::string>() : std::string());
    case ArgKind::kMaybeText:
      return ToolArgs::Value(v && v->is_string() ? std::optional<std::string>(v->get<std::string>())
                                                 : std::optional<std::string>());
    case ArgKind::kRequiredValue:
      // Presence is the whole test here, so an explicit null is accepted and handed on as JSON
      // null.
      if (v) return ToolArgs::Value(*v);
      return err("missing arg: " + spec.key);
    case ArgKind::kOptionalValue:
      return ToolArgs::Value(v ? *v : spec.fallback);
    case ArgKind::kPoint:
      // The size is checked before the elements are indexed. [80, 120] gives a point; [80] and
      // [80, "x"] give an empty optional.
      if (v && v->is_array() && v->size() == 2 && (*v)[0].is_number() && (*v)[1].is_number())
        return ToolArgs::Value(std::optional<Point>(Point{(*v)[0], (*v)[1]}));
      return ToolArgs::Value(std::optional<Point>());
    case ArgKind::kPortPair: {
      PortPair pair;
      std::string* parts[2] = {&pair.node, &pair.port};
      // The checks run again for each element so that the error names the first bad one: for key
      // "from", ["n1"] passes at 0 and fails at 1 with "missing from[1]". Elements after the
      // second are ignored.
      for (std::size_t i = 0; i < 2; ++i) {
        if (!v || !v->is_array() || v->size() <= i || !(*v)[i].is_string())
          return err("missing " + spec.key + "[" + std::to_string(i) + "]");
        *parts[i] = (*v)[i].get<std::string>();
      }
      return ToolArgs::Value(std::move(pair));
    }
  }
  // Each case above returns, so this is reached only by a kind outside the enumerators.
  return err("missing arg: " + spec.key);
}

}  // namespace

ArgSpec required_text(std::string key) { return {std::move(key), ArgKind::kRequiredText, nullptr}; }
ArgSpec optional_text(std::string key) { return {std::move(key), ArgKind::kOptionalText, nullptr}; }
ArgSpec maybe_text(std::string key) { return {std::move(key), ArgKind::kMaybeText, nullptr}; }
ArgSpec required_value(std::string key) { return {std::move(key), ArgKind::kRequiredValue, nullptr}; }
ArgSpec optional_value(std::string key, Json fallback) {
  return {std::move(key), ArgKind::kOptionalValue, std::move(fallback)};
}
ArgSpec point(std::string key) { return {std::move(key), ArgKind::kPoint, nullptr}; }
ArgSpec port_pair(std::string key) { return {std::move(key), ArgKind::kPortPair, nullptr}; }

// An undeclared key throws here, and a getter of another kind throws from std::get. Inside a
// running tool, ToolTable::call catches both and answers "internal error: ...".
const ToolArgs::Value& ToolArgs::get(std::string_view key) const {
  for (const auto& [k, v] : values_)
    if (k == key) return v;
  throw std::logic_error("tool argument not declared: " + std::string(key));
}

const std::string& ToolArgs::text(std::string_view key) const { return std::get<std::string>(get(key)); }
const std::optional<std::string>& ToolArgs::maybe_text(std::string_view key) const {
  return std::get<std::optional<std::string>>(get(key));
}
const Json& ToolArgs::value(std::string_view key) const { return std::get<Json>(get(key)); }
const std::optional<Point>& ToolArgs::point(std::string_view key) const {
  return std::get<std::optional<Point>>(get(key));
}
const PortPair& ToolArgs::port_pair(std::string_view key) const { return std::get<PortPair>(get(key)); }

Result<ToolArgs> read_args(const std::vector<ArgSpec>& specs, const Json& args) {
  ToolArgs out;
  for (const ArgSpec& spec : specs) {
    auto v = read_one(spec, args);
    if (!v) return err(std::move(v).error());
    out.set(spec.key, std::move(*v));
  }
  return out;
}

void ToolTable::add(ToolSpec spec) {
  // Replacing in place keeps names unique and the row's position unchanged.
  for (ToolSpec& t : tools_) {
    if (t.name == spec.name) {
      t = std::move(spec);
      return;
    }
  }
  tools_.push_back(std::move(spec));
}

// The pointer leads into `tools_`, so a later add can invalidate it or change the row behind it.
const ToolSpec* ToolTable::find(std::string_view name) const {
  for (const ToolSpec& t : tools_)
    if (t.name == name) return &t;
  return nullptr;
}

ToolOutcome ToolTable::call(const McpCatalog& catalog, std::string_view name, const Json& args) const {
  const ToolSpec* tool = find(name);
  if (!tool) return err("unknown tool: " + std::string(name));
  // Arguments are read in full before the tool starts, so a bad argument leaves no half-done work.
  auto read = read_args(tool->args, args);
  if (!read) return err(std::move(read).error());
  // A tool call is a boundary: whatever a tool throws ends only this call.
  try {
    return tool->run(catalog, *read);
  } catch (const std::exception& e) {
    return err(std::string("internal error: ") + e.what());
  }
}

ToolOutcome dispatch(const McpCatalog& catalog, std::string_view name, const Json& args) {
  return server_tools().call(catalog, name, args);
}

}  // namespace pexa::mcp
