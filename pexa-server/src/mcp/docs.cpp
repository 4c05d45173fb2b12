/*
 * Serves package documents, node declarations and knowledge stores as JSON. Each tool first
 * settles on a package folder, from qac_id when it is not blank and otherwise by searching the
 * packages for a node, and then reads below that folder. Requested paths and node names are
 * checked as text before use, and read_document then keeps document reads beneath the package even
 * where symbolic links are involved. add_doc_tools connects these functions to the tool table.
 */
#include "mcp/docs.hpp"

#include <algorithm>
#include <cerrno>

#include "common/files.hpp"
#include "common/names.hpp"
#include "common/utf8.hpp"
#include "mcp/dispatch.hpp"
#include "mcp/privacy.hpp"
#include "mcp/unicode_text.hpp"

namespace pexa::mcp {

using files::DirEntry;
using files::is_dir;
using files::is_file;
using files::list_dir;

namespace {

constexpr std::string_view kOutside = "the path leads out of the package";
constexpr std::string_view kNotRegularText = "not a regular file";

// substr shortens the count to what is there, so an `s` shorter than the prefix compares unequal
// and does not throw.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Judges the text of the path only and does not touch the disk. Two dots are refused anywhere,
// even within a name, so "docs/a..b.md" fails. Beyond the folder prefixes, just the two named
// top-level files pass.
bool path_allowed(std::string_view path) {
  if (path.empty() || path.find("..") != std::string_view::npos || starts_with(path, "/") ||
      names::has_control(path))
    return false;
  return starts_with(path, "docs/") || starts_with(path, "skills/") || starts_with(path, "state/skills/") ||
         path == "AGENT.md" || path == "NODES.md";
}

// Documents are read beneath their package folder: a symbolic link that leads out of it reaches
// nothing. The document at `rel` whole, as UTF-8 text; the error is the system's text.
Result<std::string> read_document(const fs::path& package, const std::string& rel) {
  auto bytes = files::read_beneath(package, rel);
  if (!bytes) {
    const int e = bytes.error();
    // These two codes get wording of their own; any other code is worded by files::os_error.
    return err(e == EXDEV                ? std::string(kOutside)
               : e == files::kNotRegular ? std::string(kNotRegularText)
                                         : files::os_error(e));
  }
  // The text ends up in a JSON string or in the JSON parser, so bytes that are not UTF-8 are
  // turned away here.
  if (!utf8::valid(*bytes)) return err(std::string(files::kNotUtf8));
  return std::move(*bytes);
}

// Builds one palette item that has all six keys whatever the declaration holds. A member that is
// missing or of the wrong type gets its default: "label": 5 becomes "", and a declaration that is
// not an object yields defaults throughout.
Json fund_item(const std::string& folder, const Json& decl) {
  auto member = [&](const char* key, bool (Json::*kind)() const noexcept, Json fallback) -> Json {
    if (decl.is_object()) {
      auto it = decl.find(key);
      if (it != decl.end() && ((*it).*kind)()) return *it;
    }
    return fallback;
  };
  return Json{{"path", folder},
              {"label", member("label", &Json::is_string, "")},
              {"description", member("description", &Json::is_string, "")},
              {"config_schema", member("config_schema", &Json::is_object, Json::object())},
              {"inputs", member("inputs", &Json::is_array, Json::array())},
              {"outputs", member("outputs", &Json::is_array, Json::array())}};
}

}  // namespace

// The result is a view into the storage of `s`, so it must not outlive it. "/a/b/" gives "a/b",
// and "///" gives an empty view.
std::string_view strip_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// With a qac_id the node is not looked at, so a caller that needs the node to exist must check
// that itself, as get_docs does.
Result<fs::path> doc_package(const McpCatalog& catalog, std::string_view qac_id, std::string_view node) {
  if (!is_blank(qac_id)) return qac_of(catalog.root, qac_id);
  auto fail = [&] { return err("node not in any qac fund: " + std::string(node)); };
  // The name becomes part of a path below, so it must first pass as a single path segment.
  auto name = names::path_segment(node);
  if (!name) return fail();
  auto entries = list_dir(catalog.root);
  if (!entries) return fail();
  for (const DirEntry& e : *entries) {
    // The node.json file is what makes a folder a node; a folder of that name without it does not
    // match.
    if (is_dir(e.path) && is_file(e.path / "nodes" / *name / "node.json")) return e.path;
  }
  return fail();
}

// The path is judged before any package is looked up, so a refused path gives the same error
// whichever package is meant. A qac_id that is not blank wins over the node in `ctx`.
Result<Json> read_doc(const McpCatalog& catalog, std::string_view qac_id, const Json& ctx,
                      std::string_view path) {
  if (!path_allowed(path))
    return err("path not allowed: " + std::string(path) +
               " (любой существующий файл каталога docs/ QAC; skills/**)");
  // A placeholder: both branches below assign the package or return.
  Result<fs::path> package = fs::path();
  if (!is_blank(qac_id)) {
    package = qac_of(catalog.root, qac_id);
  } else {
    std::string_view node;
    if (ctx.is_object()) {
      auto it = ctx.find("node");
      // A view into the string held by `ctx`, which outlives its use here; taking a copy into a
      // local string would leave the view dangling.
      if (it != ctx.end() && it->is_string()) node = it->get_ref<const std::string&>();
    }
    node = strip_slashes(node);
    if (node.empty()) return err("read_doc: pass qac_id or _ctx.node");
    package = doc_package(catalog, "", node);
  }
  if (!package) return err(std::move(package).error());

  // A link that leads out of the package names no file of it.
  std::string served(path);
  bool found = files::is_regular_beneath(*package, served);
  // Only NODES.md has a second location. The "path" in the answer then reads "docs/NODES.md",
  // telling the caller which file was served.
  if (!found && served == "NODES.md" && files::is_regular_beneath(*package, "docs/NODES.md")) {
    served = "docs/NODES.md";
    found = true;
  }
  if (!found) return err("file not found: " + std::string(path));
  // The file can change or vanish after the check above, so the read reports its own failure.
  auto text = read_document(*package, served);
  if (!text) return err("read " + std::string(path) + ": " + text.error());
  return Json{{"path", served}, {"content", std::move(*text)}};
}

// An unreadable `nodes` folder fails the call, while a single bad node is merely left out.
Result<Json> list_fund_nodes(const McpCatalog& catalog, std::string_view qac_id, std::string_view node_id) {
  Result<fs::path> package = fs::path();
  if (!is_blank(qac_id)) {
    package = qac_of(catalog.root, qac_id);
  } else {
    std::string_view node = strip_slashes(node_id);
    if (node.empty()) return err("list_fund_nodes: pass qac_id or node_id");
    package = doc_package(catalog, "", node);
  }
  if (!package) return err(std::move(package).error());
  auto entries = list_dir(*package / "nodes");
  if (!entries) return err(std::move(entries).error());
  std::vector<std::pair<std::string, Json>> items;
  for (const DirEntry& e : *entries) {
    fs::path decl_file = e.path / "node.json";
    // Entries without a node.json, or with one that cannot be read or parsed, are skipped so that
    // one broken node does not hide the others.
    if (!is_file(decl_file)) continue;
    auto text = files::read_text(decl_file);
    if (!text) continue;
    auto decl = json::parse(*text);
    if (!decl) continue;
    std::string folder = files::display(fs::path(e.name));
    items.emplace_back(folder, fund_item(folder, *decl));
  }
  // Names compare by bytes, so "B" comes before "a". Sorting makes the answer independent of the
  // listing order.
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::array();
  for (auto& [_, item] : items) out.push_back(std::move(item));
  return out;
}

Result<Json> get_docs(const McpCatalog& catalog, std::string_view qac_id, std::string_view node_path,
                      const std::optional<std::string>& doc) {
  std::string_view stripped = strip_slashes(node_path);
  if (stripped.empty()) return err("get_docs: node_path required");
  // Outer slashes are already gone, so "/x/" is accepted as "x" while "a/b" is refused. What is
  // left must be one folder name.
  if (stripped.find("..") != std::string_view::npos || stripped.find('/') != std::string_view::npos ||
      stripped.find('\\') != std::string_view::npos)
    return err("bad node_path");
  auto name = names::path_segment(stripped);
  if (!name) return err("bad node_path");
  auto package = doc_package(catalog, qac_id, *name);
  if (!package) return err(std::move(package).error());
  fs::path node_dir = *package / "nodes" / *name;
  // Needed when qac_id was given, since doc_package then returns the package without looking for
  // the node.
  if (!is_file(node_dir / "node.json")) return err("node not in qac fund: " + *name);

  // Only an absent `doc` means the markdown document; an empty string is kept and ends in the
  // "unknown doc" error.
  std::string kind = doc.value_or("doc");
  if (kind == "doc" || kind == "docs" || kind == "md" || kind == "markdown") {
    // The markdown lies in the package's docs folder under the node's name, not in the node's own
    // folder.
    const std::string rel = "docs/" + *name + ".md";
    auto text = read_document(*package, rel);
    if (!text) return err("read " + files::display(*package / rel) + ": " + text.error());
    return Json{{"node", *name}, {"path", rel}, {"content", std::move(*text)}};
  }
  if (kind == "knowledge.json" || kind == "knowledge") {
    const std::string rel = "nodes/" + *name + "/knowledge.json";
    const fs::path file = *package / rel;
    auto text = read_document(*package, rel);
    if (!text) return err("read " + files::display(file) + ": " + text.error());
    // Scrubbing works on keys and string values, so the text is parsed first. "content" is
    // therefore a JSON value here, where the markdown branch returns a string.
    auto value = json::parse(*text);
    if (!value) return err("parse " + files::display(file) + ": " + value.error());
    return Json{{"node", *name}, {"path", rel}, {"content", scrub_privacy(*value)}};
  }
  return err("unknown doc: " + kind + " (expected 'doc' or 'knowledge.json')");
}

void add_doc_tools(ToolTable& t) {
  // The fallback {} for `_ctx` has no node, so a call with neither it nor a qac_id gets read_doc's
  // own error about what to pass.
  t.add({"read_doc",
         {optional_text("qac_id"), optional_value("_ctx", Json::object()), required_text("path")},
         [](const McpCatalog& c, const ToolArgs& a) {
           return read_doc(c, a.text("qac_id"), a.value("_ctx"), a.text("path"));
         }});
  t.add({"get_docs",
         {optional_text("qac_id"), required_text("node_path"), maybe_text("doc")},
         [](const McpCatalog& c, const ToolArgs& a) {
           return get_docs(c, a.text("qac_id"), a.text("node_path"), a.maybe_text("doc"));
         }});
  t.add({"list_fund_nodes",
         {optional_text("qac_id"), optional_text("node_id")},
         [](const McpCatalog& c, const ToolArgs& a) {
           return list_fund_nodes(c, a.text("qac_id"), a.text("node_id"));
         }});
}

}  // namespace pexa::mcp
