/*
 * Orders version texts and reads the version of an installed package. A comparison drops the
 * prefix, splits both texts into parts and walks them in pairs until one pair decides. The lookup
 * tries two manifest files in turn and treats every failure as no version.
 */
#include "packages/versions.hpp"

#include <cstdint>
#include <system_error>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"

namespace pexa::packages {

namespace {

// The parts are views into the caller's text, which must outlive them. Empty text still yields one
// empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

std::optional<std::uint64_t> number(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so v cannot wrap: at 1844674407370955161 a digit 5 still fits and
    // gives the 64-bit maximum, while a 6 is refused.
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

std::optional<std::string> version_of(const std::filesystem::path& manifest) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(manifest, ec)) return std::nullopt;
  auto text = files::read(manifest);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("version");
  if (it == value->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::strong_ordering compare_qac_versions(std::string_view a, std::string_view b) {
  if (!a.empty() && a.front() == 'v') a.remove_prefix(1);
  if (!b.empty() && b.front() == 'v') b.remove_prefix(1);
  const auto pa = split_dots(a), pb = split_dots(b);
  for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    auto na = number(pa[i]), nb = number(pb[i]);
    if (!na || !nb) return pa[i].compare(pb[i]) <=> 0;
    if (*na != *nb) return *na <=> *nb;
  }
  // Reached only when all shared parts are equal: 1.0 has two parts and 1.0.0 has three, so 1.0 is
  // less.
  return pa.size() <=> pb.size();
}

std::optional<std::string> get_installed_version(const std::filesystem::path& catalog_root,
                                                 std::string_view id) {
  const std::filesystem::path dir = catalog_root / std::string(id);
  // A qac.json without a usable text version does not end the search.
  if (auto v = version_of(dir / "qac.json")) return v;
  return version_of(dir / "manifest.json");
}

}  // namespace pexa::packages
