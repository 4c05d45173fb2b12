/*
 * Loads, changes and rewrites the JSON files behind the settings and the activity switches. An
 * update locks the file, loads it, edits the value in memory and replaces the whole file, holding
 * the lock until it returns. Plain reads take no lock and rely on that replacement being whole.
 */
#include "daemon/settings_store.hpp"

#include "common/files.hpp"
#include "common/paths.hpp"
#include "daemon/file_locks.hpp"

namespace pexa::daemon {

fs::path settings_file() { return paths::app_data() / "settings.json"; }

json::Json load_json_or_empty(const fs::path& file) {
  auto text = files::read(file);
  if (!text) return json::Json::object();
  auto value = json::parse(*text);
  if (!value) return json::Json::object();
  return std::move(*value);
}

Result<json::Json> merge_settings(const fs::path& file, const json::Json& patch) {
  // Taken before the load: two updates that both started from the same old content would otherwise
  // lose the first one's keys.
  auto lock = lock_file(file);
  json::Json settings = load_json_or_empty(file);
  // The merge is one level deep: {"a":{"x":1}} over {"a":{"y":2}} stores {"a":{"x":1}}, and `y` is
  // gone.
  if (settings.is_object() && patch.is_object() && !patch.empty())
    for (const auto& [key, value] : patch.items()) settings[key] = value;
  if (auto s = files::replace(file, json::pretty(settings), files::Access::owner_only); !s)
    return err(std::move(s).error());
  return settings;
}

Status set_activity(const fs::path& file, const std::string& qac_id, const std::string& canvas, bool on) {
  auto lock = lock_file(file);
  json::Json activities = load_json_or_empty(file);
  if (!activities.is_object()) return err("bad activities");
  auto entry = activities.find(qac_id);
  if (entry == activities.end()) entry = activities.emplace(qac_id, json::Json::object()).first;
  if (!entry->is_object()) return err("bad activities[qac]");
  (*entry)[canvas] = on;
  return files::replace(file, json::pretty(activities), files::Access::owner_only);
}

bool any_activity_on(const fs::path& file, std::string_view qac_id) {
  json::Json activities = load_json_or_empty(file);
  if (!activities.is_object()) return false;
  auto entry = activities.find(std::string(qac_id));
  if (entry == activities.end() || !entry->is_object()) return false;
  for (const auto& [canvas, on] : entry->items())
    if (on == json::Json(true)) return true;
  return false;
}

}  // namespace pexa::daemon
