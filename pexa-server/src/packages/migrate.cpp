#include "packages/migrate.hpp"

#include <sys/stat.h>

#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/pause_point.hpp"
#include "common/utf8.hpp"
#include "node_runtime/sandbox.hpp"
#include "packages/install_record.hpp"

namespace pexa::packages {

namespace {

using json::Json;
using files::exists_no_follow;
using files::is_own_dir;

constexpr std::string_view kCanvasItem = "canvas:";

// Folders (not links to folders) directly in `dir` whose names are UTF-8, in listing order; none when
// `dir` itself is not a folder of this user.
std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> out;
  if (!is_own_dir(dir)) return out;
  if (auto entries = files::list_dir(dir)) {
    for (auto& e : *entries)
      if (e.own_dir && utf8::valid(e.name)) out.push_back(std::move(e.name));
  }
  return out;
}

std::optional<timespec> mtime(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim;
}

bool later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// A JSON file that is a regular file itself; a link is never read through.
std::optional<Json> read_json(const fs::path& p) {
  auto text = files::read_no_follow(p, files::kMaxReadBytes);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

bool empty_value(const Json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
         (v.is_array() && v.empty()) || (v.is_object() && v.empty());
}

// A config key's state: its value, or none when the config lacks it.
std::optional<Json> state_of(const Json& config, const std::string& key) {
  auto it = config.find(key);
  return it == config.end() ? std::nullopt : std::optional<Json>(*it);
}

void set_state(Json& config, const std::string& key, const std::optional<Json>& state) {
  if (state)
    config[key] = *state;
  else
    config.erase(key);
}

std::string shown(const std::optional<Json>& state) { return state ? json::compact(*state) : "(absent)"; }

// What the old version shipped for its nodes, from its install record.
class ShippedPolicy {
 public:
  explicit ShippedPolicy(const fs::path& old_package) : policy_(recorded_policy(old_package)) {}

  // Whether the user changed `key` of node `canvas`/`node` (whose config is `config`) from what the old
  // version shipped. Without a record of that node nothing counts as changed: the maker's value wins.
  bool user_changed(const std::string& canvas, const std::string& node, const Json& config,
                    const std::string& key) const {
    if (!policy_) return false;
    auto shipped = policy_->find(canvas + "/" + node);
    if (shipped == policy_->end() || !shipped->is_object()) return false;
    return state_of(config, key) != state_of(*shipped, key);
  }

 private:
  std::optional<Json> policy_;
};

// Whether node `canvas`/`node` keeps the user's state of policy key `key` (from `user_config`) over the
// new version's `fresh`: only a change of the user's, and only one that admits no more than the new
// version ships. A change that would admit more is noted in `widenings`.
bool keep_users(const ShippedPolicy& shipped, const std::string& canvas, const std::string& node,
                const Json& user_config, const std::string& key, const std::optional<Json>& fresh,
                std::vector<std::string>& widenings) {
  if (!shipped.user_changed(canvas, node, user_config, key)) return false;
  const std::optional<Json> user = state_of(user_config, key);
  if (node_runtime::admits_no_more(key, user ? &*user : nullptr, fresh ? &*fresh : nullptr)) return true;
  widenings.push_back("policy: " + canvas + "/" + node + ": " + key + " stays " + shown(fresh) +
                      " as this version ships it; the user's " + shown(user) + " would admit more");
  return false;
}

// The config object of a node declaration, when it has one.
Json* config_of(Json& decl) {
  if (!decl.is_object()) return nullptr;
  auto it = decl.find("config");
  return it != decl.end() && it->is_object() ? &*it : nullptr;
}

// The policy states of every node of a canvas folder, by node name.
std::map<std::string, std::map<std::string, std::optional<Json>>> canvas_policy(const fs::path& canvas) {
  std::map<std::string, std::map<std::string, std::optional<Json>>> out;
  for (const std::string& node : folder_names(canvas / "nodes")) {
    auto decl = read_json(canvas / "nodes" / node / "node.json");
    Json* config = decl ? config_of(*decl) : nullptr;
    if (!config) continue;
    for (std::string_view key : kPolicyKeys) out[node][std::string(key)] = state_of(*config, std::string(key));
  }
  return out;
}

// The old canvas `canvas`, now carried over whole in place of the new version's: its nodes that the new
// version ships too take the new version's policy, key by key, unless the user's own is kept.
void apply_new_policy(const fs::path& moved, const std::string& canvas,
                      const std::map<std::string, std::map<std::string, std::optional<Json>>>& new_policy,
                      const ShippedPolicy& shipped, std::vector<std::string>& widenings) {
  for (const auto& [node, states] : new_policy) {
    const fs::path folder = moved / "nodes" / node, decl_path = folder / "node.json";
    if (!is_own_dir(moved / "nodes") || !is_own_dir(folder)) continue;
    auto decl = read_json(decl_path);
    Json* config = decl ? config_of(*decl) : nullptr;
    if (!config) continue;
    bool changed = false;
    for (const auto& [key, state] : states) {
      if (state_of(*config, key) == state || keep_users(shipped, canvas, node, *config, key, state, widenings))
        continue;
      set_state(*config, key, state);
      changed = true;
    }
    if (changed) (void)files::replace(decl_path, json::pretty(*decl), files::Access::owner_only);
  }
}

}  // namespace

Migration migrate_user_data(const fs::path& old_package, const fs::path& new_root) {
  Migration out;
  std::vector<std::string>& items = out.items;
  const fs::path old_canvases = old_package / "canvases", new_canvases = new_root / "canvases";
  // Only real folders of this user: a link planted where a package or its canvases should be would
  // have the user's canvases taken from, or put into, wherever it leads.
  if (!is_own_dir(old_package) || !is_own_dir(new_root) || !is_own_dir(old_canvases) || !is_own_dir(new_canvases))
    return out;
  const ShippedPolicy shipped(old_package);

  for (const std::string& name : folder_names(old_canvases)) {
    const fs::path from = old_canvases / name, to = new_canvases / name;
    std::error_code ec;
    if (!exists_no_follow(to)) {
      fs::rename(from, to, ec);
      if (!ec) items.push_back(std::string(kCanvasItem) + name);
      if (!ec) seams::pause_point("install:migrating");
      continue;
    }
    auto old_time = mtime(from / "manifest.json"), new_time = mtime(to / "manifest.json");
    if (!old_time || !new_time || !later(*old_time, *new_time)) continue;
    const auto new_policy = canvas_policy(to);
    fs::remove_all(to, ec);
    if (ec) continue;
    fs::rename(from, to, ec);
    if (ec) continue;
    items.push_back(std::string(kCanvasItem) + name);
    apply_new_policy(to, name, new_policy, shipped, out.widenings);
  }

  for (const std::string& canvas : folder_names(old_canvases)) {
    const fs::path old_nodes = old_canvases / canvas / "nodes", new_nodes = new_canvases / canvas / "nodes";
    if (!is_own_dir(new_canvases / canvas) || !is_own_dir(old_nodes) || !is_own_dir(new_nodes)) continue;
    for (const std::string& node : folder_names(old_nodes)) {
      const fs::path old_decl = old_nodes / node / "node.json", new_decl = new_nodes / node / "node.json";
      if (!is_own_dir(new_nodes / node)) continue;
      auto old_value = read_json(old_decl);
      const Json* old_config = old_value ? config_of(*old_value) : nullptr;
      if (!old_config) continue;
      auto new_value = read_json(new_decl);
      if (!new_value) continue;
      if (Json* new_config = config_of(*new_value)) {
        std::set<std::string> keys;  // in sorted order
        for (const auto& [key, value] : old_config->items()) keys.insert(key);
        for (std::string_view key : kPolicyKeys) keys.insert(std::string(key));
        for (const std::string& key : keys) {
          if (is_policy_key(key)) {
            if (!keep_users(shipped, canvas, node, *old_config, key, state_of(*new_config, key), out.widenings))
              continue;
            set_state(*new_config, key, state_of(*old_config, key));
          } else {
            const Json& value = (*old_config)[key];
            if (empty_value(value)) continue;
            (*new_config)[key] = value;
          }
          items.push_back("secret:" + node + ":" + key);
        }
      }
      // It carries the user's settings (keys among them) over: theirs alone, as set_node_config leaves it.
      (void)files::replace(new_decl, json::pretty(*new_value), files::Access::owner_only);
    }
  }
  return out;
}

}  // namespace pexa::packages
