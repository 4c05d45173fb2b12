/*
 * Runs a canvas on the calling thread, one node at a time. order() sorts the node ids so that each
 * comes after those that feed it. execute() seeds `pending` with the entry value, then for each
 * node takes its inputs from there, runs its code and stores the outputs for its successors. A
 * node's own failure is recorded in its NodeRun, while a bad graph or an unreadable node.json ends
 * the whole run with an error.
 */
#include "runtime/runtime.hpp"

#include <deque>
#include <map>
#include <unordered_map>

#include "common/files.hpp"
#include "progress/progress.hpp"
#include "runtime/cancel.hpp"
#include "runtime/package.hpp"

namespace pexa::runtime {

namespace fs = std::filesystem;

namespace {

std::string edge_end(const std::array<std::string, 2>& end) {
  return "(\"" + end[0] + "\", \"" + end[1] + "\")";
}

// Empties the slot when the node loop ends, however it ends.
struct ClearProgressOnExit {
  ~ClearProgressOnExit() { progress::clear(); }
};

using PendingInputs = std::map<std::string, std::map<std::string, Json>>;

// Moves the node's values out of `pending`, which works because a node runs once. config and _ctx
// are written after the ports and win over ports of the same name; keys in `context` in turn
// replace canvas and node.
Json node_input(PendingInputs& pending, const std::string& node_id, const NodeDecl& decl,
                const CanvasPackage& package, const std::optional<Json>& context) {
  Json input = Json::object();
  if (auto it = pending.find(node_id); it != pending.end()) {
    for (auto& [port, value] : it->second) input[port] = std::move(value);
    pending.erase(it);
  }
  input["config"] = decl.config;
  Json ctx = {{"canvas", package.id}, {"node", node_id}};
  if (context && context->is_object())
    for (const auto& [key, value] : context->items()) ctx[key] = value;
  input["_ctx"] = std::move(ctx);
  return input;
}

}  // namespace

// Kahn's algorithm: an id is queued when its last incoming edge is used up. With edges a to c and
// b to c, c starts at 2, drops to 1 after a and to 0 after b, giving a, b, c. Nodes without
// incoming edges keep their manifest order.
Result<std::vector<std::string>> Runtime::order(const CanvasPackage& package) {
  const auto& nodes = package.graph.nodes;
  std::unordered_map<std::string, std::size_t> in_degree;
  std::unordered_map<std::string, std::vector<std::string>> successors;
  for (const auto& ref : nodes) in_degree.emplace(ref.id, 0);

  for (const auto& edge : package.graph.edges) {
    if (!in_degree.count(edge.from[0]) || !in_degree.count(edge.to[0]))
      return err("edge references unknown node: " + edge_end(edge.from) + "\u2192" + edge_end(edge.to));
    successors[edge.from[0]].push_back(edge.to[0]);
    ++in_degree[edge.to[0]];
  }

  std::deque<std::string> queue;
  std::unordered_map<std::string, bool> queued;
  for (const auto& ref : nodes) {
    // `queued` keeps an id listed twice from entering the queue twice.
    if (in_degree[ref.id] == 0 && !queued[ref.id]) {
      queued[ref.id] = true;
      queue.push_back(ref.id);
    }
  }

  std::vector<std::string> result;
  while (!queue.empty()) {
    std::string id = std::move(queue.front());
    queue.pop_front();
    if (auto it = successors.find(id); it != successors.end()) {
      for (const auto& next : it->second)
        if (--in_degree[next] == 0) queue.push_back(next);
    }
    result.push_back(std::move(id));
  }
  // Nodes on a cycle, or behind one, never reach zero and are absent from the result.
  if (result.size() < nodes.size()) return err("graph contains a cycle");
  return result;
}

Result<std::vector<NodeRun>> Runtime::execute(const fs::path& canvas_dir, const CanvasPackage& package,
                                              const std::string& entry_port, Json input,
                                              const std::optional<Json>& context) {
  const fs::path root = nodes_root(canvas_dir);
  auto ordered = order(package);
  if (!ordered) return err(std::move(ordered).error());

  // Every read of a node.json below is parsed only when its text differs from the one read before
  // (by load_package, then by the seeding).
  const bool loaded = package.node_decls.size() == package.graph.nodes.size();
  std::vector<LoadedNodeDecl> seeded;
  seeded.reserve(package.graph.nodes.size());
  PendingInputs pending;
  for (const auto& ref : package.graph.nodes) {
    const fs::path node_dir = root / ref.path;
    // seeded.size() is the index of `ref` here, since each pass adds one entry.
    auto decl = read_node_decl_text(node_dir, loaded ? &package.node_decls[seeded.size()] : nullptr);
    if (!decl) {
      if (decl.error().kind == NodeDeclError::Kind::Read)
        return err("read " + files::display(node_dir / "node.json") + ": " + decl.error().text);
      return err(decl.error().text);
    }
    seeded.push_back(std::move(decl).value());
    for (const auto& port : seeded.back().decl.inputs) {
      if (port.port == entry_port) {
        pending[ref.id][entry_port] = input;
        break;
      }
    }
  }

  // First reference per id, and the edges leaving each node in declaration order.
  std::unordered_map<std::string, const NodeRef*> first_ref;
  for (const auto& ref : package.graph.nodes) first_ref.emplace(ref.id, &ref);
  std::unordered_map<std::string, std::vector<const EdgeDecl*>> leaving;
  for (const auto& edge : package.graph.edges) leaving[edge.from[0]].push_back(&edge);

  // Placed after the seeding, so the error returns above leave the progress slot untouched.
  ClearProgressOnExit clear_on_exit;
  std::vector<NodeRun> runs;
  const auto total = static_cast<std::uint64_t>(ordered->size());
  for (const std::string& id : *ordered) {
    auto found = first_ref.find(id);
    if (found == first_ref.end()) return err("node vanished");
    const NodeRef* ref = found->second;
    const fs::path node_dir = root / ref->path;
    // Read again just before the node runs, so an edit made during the run takes effect. The
    // pointer difference is the index of `ref` in graph.nodes, and so in `seeded`.
    auto loaded_decl =
        read_node_decl_text(node_dir, &seeded[static_cast<std::size_t>(ref - package.graph.nodes.data())]);
    if (!loaded_decl) return err(std::move(loaded_decl).error().text);
    const NodeDecl* decl = &loaded_decl->decl;
    // A skipped node adds no NodeRun and no outputs; its successors still run, without its value.
    if (ref->no_autorun) continue;
    if (run_cancelled()) break;  // a cancelled run starts no further node

    Json node_in = node_input(pending, id, *decl, package, context);
    // The position counts recorded runs, but `total` includes skipped nodes: with one of three
    // skipped, the last shows 2 of 3.
    progress::set(progress::ProgressEvent{package.id, id, decl->label, runs.size() + 1, total, "running",
                                          progress::now_seconds()});

    NodeRun run{id, Json::object(), std::nullopt};
    if (decl->kind == "local" && decl->code) {
      fs::path code = fs::path(*decl->code).is_absolute() ? fs::path(*decl->code) : node_dir / *decl->code;
      // Valid JSON that is not an object, such as [1,2], leaves outputs empty without an error.
      auto out = runner_->run(code, json::compact(node_in));
      if (!out) {
        run.error = std::move(out).error();
      } else if (auto parsed = json::parse(*out); !parsed) {
        run.error = std::move(parsed).error();
      } else if (parsed->is_object()) {
        run.outputs = std::move(parsed).value();
      }
    } else if (decl->kind == "cloud") {
      run.error = "cloud node execution arrives with the marketplace layer";
    } else {
      run.error = "node " + id + ": no executable code";
    }

    // A failed node passes nothing on, and a port missing from its outputs is passed over; the
    // successor runs all the same. A value that is passed replaces an entry value seeded for that
    // port.
    if (auto out_edges = leaving.find(id); !run.error && out_edges != leaving.end()) {
      for (const EdgeDecl* edge : out_edges->second)
        if (auto it = run.outputs.find(edge->from[1]); it != run.outputs.end())
          pending[edge->to[0]][edge->to[1]] = *it;
    }
    runs.push_back(std::move(run));
  }
  // After a cancel this holds just the nodes that were started, returned as a normal result.
  return runs;
}

}  // namespace pexa::runtime
