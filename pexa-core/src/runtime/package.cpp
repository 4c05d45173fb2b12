#include "runtime/package.hpp"

#include <system_error>

#include "common/files.hpp"

namespace pexa::runtime {

namespace {

const PortDecl* find_port(const std::vector<PortDecl>& ports, const std::string& name) {
  for (const auto& p : ports)
    if (p.port == name) return &p;
  return nullptr;
}

// The declaration of the first of `refs` with this id; `decls` holds one per reference, in order.
const NodeDecl* find_node(const std::vector<NodeRef>& refs, const std::vector<LoadedNodeDecl>& decls,
                          const std::string& id) {
  for (std::size_t i = 0; i < decls.size(); ++i)
    if (refs[i].id == id) return &decls[i].decl;
  return nullptr;
}

std::string show(const fs::path& p) { return files::display(p); }

}  // namespace

fs::path nodes_root(const fs::path& canvas_dir) {
  fs::path parent = canvas_dir.parent_path();
  if (parent.empty() || parent == canvas_dir) return canvas_dir;
  fs::path grandparent = parent.parent_path();
  if (grandparent.empty() || grandparent == parent) return canvas_dir;
  std::error_code ec;
  return fs::is_regular_file(grandparent / "qac.json", ec) ? grandparent : canvas_dir;
}

bool node_path_inside(const std::string& path) {
  const fs::path p(path);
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
  auto decl = parse_node_decl(*text);
  if (!decl) return err(NodeDeclError{NodeDeclError::Kind::Parse, decl.error()});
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
    nodes.push_back(std::move(loaded).value());
  }

  std::vector<std::pair<std::string, std::string>> fed;
  for (const EdgeDecl& e : pkg.graph.edges) {
    const auto& [from_id, from_port] = e.from;
    const auto& [to_id, to_port] = e.to;
    const NodeDecl* from = find_node(pkg.graph.nodes, nodes, from_id);
    if (!from) return err("edge from unknown node " + from_id);
    const NodeDecl* to = find_node(pkg.graph.nodes, nodes, to_id);
    if (!to) return err("edge to unknown node " + to_id);
    const PortDecl* out = find_port(from->outputs, from_port);
    if (!out) return err("node " + from_id + ": no output port " + from_port);
    const PortDecl* in = find_port(to->inputs, to_port);
    if (!in) return err("node " + to_id + ": no input port " + to_port);
    if (out->type != "any" && in->type != "any" && out->type != in->type)
      return err("edge " + from_id + "." + from_port + "\u2192" + to_id + "." + to_port + ": type mismatch " +
                 out->type + "\u2192" + in->type);
    for (const auto& [node, port] : fed)
      if (node == to_id && port == to_port)
        return err("multiple edges into input " + to_id + "." + to_port + " \u2014 not allowed in v1");
    fed.emplace_back(to_id, to_port);
  }

  for (const EntryPointDecl& ep : pkg.entry_points) {
    bool found = false;
    for (const auto& node : nodes) found = found || find_port(node.decl.inputs, ep.port);
    if (!found) return err("entry point " + ep.port + " not found on any node");
  }
  return pkg;
}

}  // namespace pexa::runtime
