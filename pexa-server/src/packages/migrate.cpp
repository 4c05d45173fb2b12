#include "packages/migrate.hpp"

#include <sys/stat.h>

#include <optional>
#include <system_error>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "mcp/fs_util.hpp"

namespace pexa::packages {

namespace {

using mcp::exists_no_follow;
using mcp::is_dir;
using mcp::is_file;

constexpr std::string_view kCanvasItem = "canvas:";

// Folders (not links to folders) directly in `dir` whose names are UTF-8, in listing order.
std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> out;
  if (auto entries = mcp::list_dir(dir)) {
    for (auto& e : *entries)
      if (e.own_dir && utf8::valid(e.name)) out.push_back(std::move(e.name));
  }
  return out;
}

std::optional<timespec> mtime(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim;
}

bool later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

std::optional<json::Json> read_json(const fs::path& p) {
  auto text = files::read(p);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

bool empty_value(const json::Json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
         (v.is_array() && v.empty()) || (v.is_object() && v.empty());
}

}  // namespace

std::vector<std::string> migrate_user_data(const fs::path& old_package, const fs::path& new_root) {
  std::vector<std::string> items;
  const fs::path old_canvases = old_package / "canvases", new_canvases = new_root / "canvases";
  if (!exists_no_follow(old_canvases) || !exists_no_follow(new_canvases)) return items;

  for (const std::string& name : folder_names(old_canvases)) {
    const fs::path from = old_canvases / name, to = new_canvases / name;
    std::error_code ec;
    if (!exists_no_follow(to)) {
      fs::rename(from, to, ec);
      if (!ec) items.push_back(std::string(kCanvasItem) + name);
      continue;
    }
    auto old_time = mtime(from / "manifest.json"), new_time = mtime(to / "manifest.json");
    if (!old_time || !new_time || !later(*old_time, *new_time)) continue;
    fs::remove_all(to, ec);
    if (ec) continue;
    fs::rename(from, to, ec);
    if (!ec) items.push_back(std::string(kCanvasItem) + name);
  }

  for (const std::string& canvas : folder_names(old_canvases)) {
    const fs::path old_nodes = old_canvases / canvas / "nodes", new_nodes = new_canvases / canvas / "nodes";
    if (!exists_no_follow(new_canvases / canvas) || !is_dir(old_nodes) || !is_dir(new_nodes)) continue;
    for (const std::string& node : folder_names(old_nodes)) {
      const fs::path old_decl = old_nodes / node / "node.json", new_decl = new_nodes / node / "node.json";
      if (!exists_no_follow(new_nodes / node) || !is_file(old_decl) || !is_file(new_decl)) continue;
      auto old_value = read_json(old_decl);
      if (!old_value || !old_value->is_object()) continue;
      auto old_config = old_value->find("config");
      if (old_config == old_value->end() || !old_config->is_object()) continue;
      auto new_value = read_json(new_decl);
      if (!new_value) continue;
      if (new_value->is_object()) {
        auto new_config = new_value->find("config");
        if (new_config != new_value->end() && new_config->is_object()) {
          for (const auto& [key, value] : old_config->items()) {  // keys in sorted order
            if (empty_value(value)) continue;
            (*new_config)[key] = value;
            items.push_back("secret:" + node + ":" + key);
          }
        }
      }
      (void)files::write_in_place(new_decl, json::pretty(*new_value));
    }
  }
  return items;
}

void restore_moved_canvases(const fs::path& old_package, const fs::path& new_root,
                            const std::vector<std::string>& items) {
  for (const std::string& item : items) {
    if (item.rfind(kCanvasItem, 0) != 0) continue;
    const std::string name = item.substr(kCanvasItem.size());
    const fs::path back = old_package / "canvases" / name;
    if (exists_no_follow(back)) continue;
    std::error_code ec;
    fs::rename(new_root / "canvases" / name, back, ec);
  }
}

}  // namespace pexa::packages
