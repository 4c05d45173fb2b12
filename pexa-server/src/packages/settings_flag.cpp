/*
 * Reads settings.json anew on each call, so an edited switch counts from the next question on. The
 * spellings are tried in turn and the first true wins: a false under one does not cancel a true
 * under another.
 */
#include "packages/settings_flag.hpp"

#include <string>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"

namespace pexa::packages {

namespace {

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The type check comes first because get<bool> throws on a non-boolean; the string "true" or the
// number 1 therefore counts as off.
bool is_true(const json::Json& settings, const std::string& key) {
  auto it = settings.find(key);
  return it != settings.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

bool settings_flag(const std::filesystem::path& data_dir, std::string_view key) {
  json::Json settings = json::Json::object();
  if (auto text = files::read(data_dir / "settings.json")) {
    if (auto parsed = json::parse(*text); parsed && parsed->is_object()) settings = std::move(*parsed);
  }
  const std::string plain(key);
  if (is_true(settings, plain)) return true;
  std::string upper = plain;
  for (char& c : upper) c = ascii_upper(c);
  if (is_true(settings, upper)) return true;

  if (plain.find('_') == std::string::npos) return false;
  std::string camel;
  bool first_part = true, at_part_start = false;
  // Underscores are dropped and only mark the next letter for upper case, so a_b and a__b both
  // give aB.
  for (char c : plain) {
    if (c == '_') {
      first_part = false;
      at_part_start = true;
      continue;
    }
    camel += at_part_start && !first_part ? ascii_upper(c) : c;
    at_part_start = false;
  }
  return is_true(settings, camel);
}

bool settings_flag(std::string_view key) { return settings_flag(paths::app_data(), key); }

}  // namespace pexa::packages
