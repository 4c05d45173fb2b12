/*
 * Turns a canvas directory into a checked CanvasPackage. load_package parses the manifest, reads
 * the declaration of each graph node beneath nodes_root, then checks edges and entry points
 * against the declared ports. read_node_decl_text does the reading: it goes to the disk each time,
 * but skips the parse when the text equals the caller's known one or one held in the process-wide
 * ParsedDecls, whose mutex lets threads share it.
 */
#include "runtime/package.hpp"

#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "common/files.hpp"

namespace pexa::runtime {

namespace {

const PortDecl* find_port(const std::vector<PortDecl>& ports, const std::string& name) {
  for (const auto& p : ports)
    if (p.port == name) return &p;
  return nullptr;
}

// The declarations of a canvas by node id: that of the first reference with the id. `decls` holds one
// per reference, in order.
class DeclsById {
 public:
  // The keys view the ids in `refs` and the values point into `decls`, so neither vector may
  // change while this lives. emplace keeps the first entry for a repeated id.
  DeclsById(const std::vector<NodeRef>& refs, const std::vector<LoadedNodeDecl>& decls) {
    by_id_.reserve(decls.size());
    for (std::size_t i = 0; i < decls.size(); ++i) by_id_.emplace(refs[i].id, &decls[i].decl);
  }
  const NodeDecl* find(const std::string& id) const {
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : it->second;
  }

 private:
  std::unordered_map<std::string_view, const NodeDecl*> by_id_;
};

std::string show(const fs::path& p) { return files::display(p); }

// Declarations parsed before, by their exact text. Every load of a canvas reads all of its node.json
// files again (the answer is what the disk holds), but parsing one is a pure function of its text, and
// most of a load's time: a canvas of hundreds of nodes parses the same few hundred texts on every edit.
class ParsedDecls {
 public:
  // Returns a copy, since another thread's add() may clear the map as soon as the lock is
  // released.
  std::optional<NodeDecl> find(const std::string& text) {
    std::lock_guard lock(mu_);
    auto it = by_text_.find(text);
    if (it == by_text_.end()) return std::nullopt;
    return it->second;
  }
  void add(const std::string& text, const NodeDecl& decl) {
    if (text.size() > kMaxText) return;
    std::lock_guard lock(mu_);
    // Bounded by the texts kept: once full, it starts again empty.
    if (bytes_ + text.size() > kMaxBytes) {
      by_text_.clear();
      bytes_ = 0;
    }
    if (by_text_.emplace(text, decl).second) bytes_ += text.size();
  }

 private:
  static constexpr std::size_t kMaxText = 64 * 1024;
  // Counts the bytes of the texts, not of the parsed declarations: sixteen texts of the 64 KiB
  // maximum fit exactly, and a seventeenth empties the map first.
  static constexpr std::size_t kMaxBytes = 1024 * 1024;
  std::mutex mu_;
  std::unordered_map<std::string, NodeDecl> by_text_;
  std::size_t bytes_ = 0;
};

ParsedDecls& parsed_decls() {
  static ParsedDecls* cache = new ParsedDecls();  // never destroyed: loads may run in detached threads
  return *cache;
}

}  // namespace

fs::path nodes_root(const fs::path& canvas_dir) {
  fs::path parent = canvas_dir.parent_path();
  // A relative path of one part, such as `main`, has an empty parent, and a root is its own
  // parent; both fall back to the canvas directory.
  if (parent.empty() || parent == canvas_dir) return canvas_dir;
  fs::path grandparent = parent.parent_path();
  if (grandparent.empty() || grandparent == parent) return canvas_dir;
  std::error_code ec;
  // With /p/qac.json present, /p/canvases/main resolves to /p. An error from the check counts as
  // no file.
  return fs::is_regular_file(grandparent / "qac.json", ec) ? grandparent : canvas_dir;
}

// Judges the text of the path alone, without touching the disk. a/../b goes through depths 1, 0, 1
// and is accepted; a/../../b reaches -1 and is refused.
bool node_path_inside(const std::string& path) {
  const fs::path p(path);
  // An absolute path would replace the root when joined to it with `/`.
  if (p.has_root_name() || p.has_root_directory()) return false;
  long depth = 0;
  for (const fs::path& part : p) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (part != "." && !part.empty()) {
      ++depth;
    }
  }
  return true;
}

Result<LoadedNodeDecl, NodeDeclError> read_node_decl_text(const fs::path& node_dir, const LoadedNodeDecl* known) {
  auto text = files::read_text(node_dir / "node.json");
  if (!text) return err(NodeDeclError{NodeDeclError::Kind::Read, text.error()});
  if (known && known->text == *text) return *known;
  if (auto seen = parsed_decls().find(*text)) return LoadedNodeDecl{std::move(*text), std::move(*seen)};
  auto decl = parse_node_decl(*text);
  if (!decl) return err(NodeDeclError{NodeDeclError::Kind::Parse, decl.error()});
  // Only texts that parse are kept; a faulty one is parsed again on each read, which yields its
  // error anew.
  parsed_decls().add(*text, *decl);
  return LoadedNodeDecl{std::move(*text), std::move(decl).value()};
}

Result<NodeDecl, NodeDeclError> read_node_decl(const fs::path& node_dir) {
  auto loaded = read_node_decl_text(node_dir);
  if (!loaded) return err(std::move(loaded).error());
  return std::move(loaded->decl);
}

Result<CanvasPackage> load_package(const fs::path& canvas_dir) {
  const fs::path manifest = canvas_dir / "manifest.json";
  auto text = files::read_text(manifest);
  if (!text) return err("read " + show(manifest) + ": " + text.error());
  auto parsed = parse_canvas_package(*text);
  if (!parsed) return err("parse " + show(manifest) + ": " + parsed.error());
  CanvasPackage pkg = std::move(parsed).value();
  if (pkg.format != kCanvasFormat) return err("unsupported canvas format: " + pkg.format);

  const fs::path root = nodes_root(canvas_dir);
  std::vector<LoadedNodeDecl>& nodes = pkg.node_decls;
  for (const NodeRef& ref : pkg.graph.nodes) {
    if (!node_path_inside(ref.path)) return err("node " + ref.id + ": path leaves the package: " + ref.path);
    const fs::path node_dir = root / ref.path;
    auto loaded = read_node_decl_text(node_dir);
    if (!loaded) {
      const char* what = loaded.error().kind == NodeDeclError::Kind::Read ? "read " : "parse ";
      return err(what + show(node_dir) + ": " + loaded.error().text);
    }
    const NodeDecl* decl = &loaded->decl;
    if (decl->id != ref.id)
      return err("node id mismatch: manifest '" + ref.id + "', node.json '" + decl->id + "'");
    if (decl->kind == "local") {
      if (!decl->code) return err("node " + ref.id + ": local kind missing code");
      const fs::path code = node_dir / *decl->code;
      std::error_code ec;
      if (!fs::is_regular_file(code, ec)) return err("node code missing: " + show(code));
    }
    if (decl->kind != "local" && decl->kind != "cloud")
      return err("node " + ref.id + ": unknown kind '" + decl->kind + "'");
    if (decl->kind == "cloud" && !decl->call)
      return err("node " + ref.id + ": cloud kind requires call description");
    // Last step for this node, because `decl` points into `loaded`. One push per reference keeps
    // node_decls in graph order, which execute relies on to match them by index.
    nodes.push_back(std::move(loaded).value());
  }

  // Built only after the loop: a later push_back could move the declarations it points to.
  const DeclsById decls(pkg.graph.nodes, nodes);
  std::set<std::pair<std::string_view, std::string_view>> fed;
  for (const EdgeDecl& e : pkg.graph.edges) {
    const auto& [from_id, from_port] = e.from;
    const auto& [to_id, to_port] = e.to;
    const NodeDecl* from = decls.find(from_id);
    if (!from) return err("edge from unknown node " + from_id);
    const NodeDecl* to = decls.find(to_id);
    if (!to) return err("edge to unknown node " + to_id);
    const PortDecl* out = find_port(from->outputs, from_port);
    if (!out) return err("node " + from_id + ": no output port " + from_port);
    const PortDecl* in = find_port(to->inputs, to_port);
    if (!in) return err("node " + to_id + ": no input port " + to_port);
    // `any` on either side fits every type; otherwise the names must be equal, so `text` into
    // `number` would be refused.
    if (out->type != "any" && in->type != "any" && out->type != in->type)
      return err("edge " + from_id + "." + from_port + "\u2192" + to_id + "." + to_port + ": type mismatch " +
                 out->type + "\u2192" + in->type);
    // A run keeps one pending value per input port, so a second edge would overwrite the value of
    // the first.
    if (!fed.emplace(to_id, to_port).second)
      return err("multiple edges into input " + to_id + "." + to_port + " \u2014 not allowed in v1");
  }

  for (const EntryPointDecl& ep : pkg.entry_points) {
    bool found = false;
    // One node with such an input is enough; a run feeds the entry value to each node that has it.
    for (const auto& node : nodes) found = found || find_port(node.decl.inputs, ep.port);
    if (!found) return err("entry point " + ep.port + " not found on any node");
  }
  return pkg;
}

}  // namespace pexa::runtime
