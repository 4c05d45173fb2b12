/*
 * Turns a package that holds only a prompt preset, agent/canvas.json, into one with a runnable
 * canvas. assemble_agent() reads the preset, copies three template nodes into canvases/default,
 * writes the prompt and the model into their declarations and then writes a manifest that wires
 * the nodes together. agent_template_dir() looks for the template folder next to the executable.
 * Failures come back as a Status, and the first one ends the work.
 */
#include "packages/agent.hpp"

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"

namespace pexa::packages {

namespace {

using json::Json;
using files::is_file;

// The names serve as template folder, target folder and node id alike, and the edges of the
// manifest repeat them.
constexpr const char* kTemplateNodes[] = {"n_role", "n_chat", "n_history"};

// Treats a missing key, a value that is not a string and a parent that is not an object alike, so
// callers need only one fallback.
std::optional<std::string> text_member(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Status make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err(files::os_error(ec.value()));
  return {};
}

// The template folder's files, node.json last so that the declaration is edited in its final place.
Status copy_template(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  std::vector<fs::path> files_to_copy;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    // Separate from `ec`, so an entry whose type cannot be read is skipped and does not end the
    // listing.
    std::error_code fec;
    if (it->is_regular_file(fec) && it->path().filename() != "node.json") files_to_copy.push_back(it->path());
  }
  if (ec) return err(files::os_error(ec.value()));
  files_to_copy.push_back(from / "node.json");
  for (const fs::path& f : files_to_copy) {
    // Overwriting lets the copy succeed over files that are already there.
    fs::copy_file(f, to / f.filename(), fs::copy_options::overwrite_existing, ec);
    if (ec) return err(files::os_error(ec.value()));
  }
  return {};
}

// Sets config.<key> of the node declaration at `decl`, creating `config` when it is missing.
Status set_config(const fs::path& decl, const char* key, const std::string& value) {
  auto text = files::read(decl);
  if (!text) return err(std::move(text).error());
  auto parsed = json::parse(*text);
  if (!parsed) return err(std::move(parsed).error());
  if (!parsed->is_object()) return err(files::display(decl) + ": not a JSON object");
  // Indexing adds a null member when `config` is missing; the next line turns that, or any other
  // value that is not an object, into an empty object. Other keys of the declaration are kept.
  Json& config = (*parsed)["config"];
  if (!config.is_object()) config = Json::object();
  config[key] = value;
  return files::write_in_place(decl, json::pretty(*parsed));
}

}  // namespace

std::optional<fs::path> agent_template_dir() {
  auto exe = paths::executable_dir();
  if (!exe) return std::nullopt;
  // The first existing folder wins. For an executable in /a/MacOS these are
  // /a/Resources/agent-template/nodes, then /a/MacOS/agent-template/nodes.
  std::vector<fs::path> candidates;
  if (exe->has_parent_path())
    candidates.push_back(exe->parent_path() / "Resources" / "agent-template" / "nodes");
  candidates.push_back(*exe / "agent-template" / "nodes");
  for (const fs::path& c : candidates) {
    std::error_code ec;
    if (fs::is_directory(c, ec)) return c;
  }
  return std::nullopt;
}

Status assemble_agent(const fs::path& root, const fs::path& templates) {
  std::error_code ec;
  // Success without any work when the package already has canvases or brings no preset, so callers
  // need not check first.
  if (fs::is_directory(root / "canvases", ec) || !is_file(root / "agent" / "canvas.json")) return {};
  auto text = files::read(root / "agent" / "canvas.json");
  if (!text) return err(std::move(text).error());
  auto preset = json::parse(*text);
  if (!preset) return err("agent/canvas.json: " + preset.error());

  auto soul = text_member(*preset, "soulPrompt");
  // The prompt is the one member without a fallback, and it is checked before anything is created
  // on disk.
  if (!soul || soul->empty()) return err("заготовка без soulPrompt");
  const std::string model = text_member(*preset, "model").value_or(kDefaultAgentModel);
  std::optional<std::string> id = text_member(*preset, "id");
  // The id comes from the preset, else from the root manifest.json, else it is "agent". A manifest
  // that cannot be read or parsed is passed over silently.
  if (!id) {
    if (auto manifest_text = files::read(root / "manifest.json"))
      if (auto manifest = json::parse(*manifest_text)) id = text_member(*manifest, "id");
  }
  if (!id) id = "agent";

  // No template folder at all is a missing one, never a relative path into the current folder.
  if (templates.empty()) return err(files::os_error(ENOENT));
  const fs::path canvas = root / "canvases" / "default";
  if (auto s = make_dirs(canvas); !s) return s;
  for (const char* name : kTemplateNodes) {
    const fs::path node = canvas / "nodes" / name;
    if (auto s = make_dirs(node); !s) return s;
    if (auto s = copy_template(templates / name, node); !s) return s;
    Status set;
    // Runs after the copy, since it edits the copied declaration and leaves the template as it
    // was. n_history gets no setting, and its default Status counts as success.
    if (std::string_view(name) == "n_role") set = set_config(node / "node.json", "role_prompt", *soul);
    if (std::string_view(name) == "n_chat") set = set_config(node / "node.json", "model", model);
    if (!set) return set;
  }

  // A package with qac.json resolves node paths against its root, so they name the canvas's own folders.
  const std::string prefix = is_file(root / "qac.json") ? "canvases/default/nodes/" : "nodes/";
  Json nodes = Json::array();
  // With qac.json the path of n_chat is "canvases/default/nodes/n_chat/", without it
  // "nodes/n_chat/".
  for (const char* name : kTemplateNodes) nodes.push_back({{"id", name}, {"path", prefix + name + "/"}});
  const Json manifest = {
      {"entry_points",
       Json::array({{{"description", "Вопрос пользователя"}, {"port", "message"}, {"type", "string"}}})},
      {"format", "quorvane-canvas/1"},
      {"graph",
       {{"edges", Json::array({{{"from", {"n_role", "system_prompt"}}, {"to", {"n_chat", "system_prompt"}}},
                               {{"from", {"n_history", "context"}}, {"to", {"n_chat", "context"}}}})},
        {"nodes", std::move(nodes)}}},
      {"id", *id},
      {"title", text_member(*preset, "title").value_or("Агент")},
      {"version", text_member(*preset, "version").value_or("1.0.0")},
  };
  if (auto s = files::write_in_place(canvas / "manifest.json", json::pretty(manifest)); !s) return s;
  // Progress goes to standard error, which leaves standard output to the program's own data.
  std::fprintf(stderr, "[install] soulPrompt-заготовка собрана в канвас: %s\n", id->c_str());
  return {};
}

}  // namespace pexa::packages
