/*
 * Forwards a small set of marketplace calls and compares an installed package with the version its
 * online manifest names. A proxy request passes from the JSON body through a textual path screen
 * and a method-and-path allowlist before the account client sends it. The update check validates
 * the package id, reads the installed version, fetches the manifest and fills in one prepared
 * answer. Both report failures of the far side inside a JSON body under HTTP 200, so a caller has
 * to look at `code` or `error` and not at the HTTP status alone.
 */
#include "daemon/market_routes.hpp"

#include <exception>

#include "account/client.hpp"
#include "account/http_fetch.hpp"
#include "common/ascii.hpp"
#include "common/names.hpp"
#include "packages/versions.hpp"

namespace pexa::daemon {

namespace {

// substr clamps to the length of `s`, so a text shorter than the prefix compares unequal and
// nothing throws.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// A value of another type counts as absent: {"method": 5} yields the fallback, just as a missing
// key or a request that is no object does.
std::string text_or(const json::Json& obj, const char* key, std::string fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// "/market/products/{id}/{leaf}" with the product id one plain segment: a product's review or flag.
bool product_leaf(std::string_view path, std::string_view leaf) {
  // For "/market/products/p1/review" the rest is "p1/review", the slash is at 2 and the leaf is
  // "review". An empty id puts the slash at 0 and is refused; "p1/x/review" leaves "x/review",
  // which equals no leaf.
  constexpr std::string_view kProducts = "/market/products/";
  if (!starts_with(path, kProducts)) return false;
  std::string_view rest = path.substr(kProducts.size());
  std::size_t slash = rest.find('/');
  if (slash == 0 || slash == std::string_view::npos) return false;
  // A '?' or '#' before the slash would make the leaf part of a query or fragment, so
  // "p1?x/review" is refused.
  if (rest.substr(0, slash).find_first_of("?#") != std::string_view::npos) return false;
  return rest.substr(slash + 1) == leaf;
}

json::Json proxy_answer(int code, std::string body) { return {{"body", std::move(body)}, {"code", code}}; }

// Upper bound for the manifest fetch, which the update check waits for before it answers.
constexpr auto kManifestTimeout = std::chrono::seconds(5);

// The manifest fields read here; `id` and `version` are required, `source` may be absent or null.
struct QacManifest {
  std::string id;
  std::string version;
  std::optional<std::string> source;
};

// Stops at the first problem and returns its text, which the update check passes on in `error`.
// Unknown keys are ignored.
Result<QacManifest> read_manifest(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return err(v.error());
  if (!v->is_object()) return err("invalid type: " + json::describe(*v) + ", expected struct QacManifest");
  QacManifest m;
  // Each key is paired with the member it fills, so both get the same checks; `id` is tested
  // first, and a manifest lacking both reports `id`.
  for (auto [key, out] : {std::pair{"id", &m.id}, std::pair{"version", &m.version}}) {
    auto it = v->find(key);
    if (it == v->end()) return err(std::string("missing field `") + key + "`");
    if (!it->is_string())
      return err("invalid type: " + json::describe(*it) + " for `" + key + "`, expected a string");
    *out = it->get<std::string>();
  }
  if (auto it = v->find("source"); it != v->end() && !it->is_null()) {
    if (!it->is_string())
      return err("invalid type: " + json::describe(*it) + " for `source`, expected a string");
    m.source = it->get<std::string>();
  }
  return m;
}

}  // namespace

// Compares case-sensitively and expects the method already in upper case; a method other than
// these three is refused. The paths compared with == match only without a query, while the
// favorites prefix needs its trailing slash.
bool market_path_allowed(std::string_view method, std::string_view path) {
  const bool products = starts_with(path, "/market/products/");
  const bool favorites = starts_with(path, "/market/favorites/");
  if (method == "GET")
    return path == "/api/me" || path == "/market/products" || path == "/market/favorites" ||
           path == "/market/entitlements" ||
           (products && !contains(path, "/review") && !contains(path, "/flag"));
  // Writing goes only to a product's own review or flag, never to another path that merely holds
  // "/review" (a query, a longer name).
  if (method == "POST")
    return path == "/market/purchase" || favorites || product_leaf(path, "review") || product_leaf(path, "flag");
  // A review can be deleted but a flag cannot: the flag leaf is accepted for POST alone.
  if (method == "DELETE") return favorites || product_leaf(path, "review");
  return false;
}

// The screen runs before the allowlist because the allowlist matches prefixes:
// "/market/favorites/../x" would satisfy the favorites prefix and yet lead elsewhere.
json::Json market_proxy_answer(const json::Json& request) {
  const std::string method = ascii::upper(text_or(request, "method", "GET"));
  const std::string path = text_or(request, "path", "");
  const std::string body = text_or(request, "body", "");

  // The lower-case copy serves the screen only, so "%2E" is caught like "%2e"; the allowlist and
  // the forwarded call get the path as it was sent.
  const std::string lower = ascii::lower(path);
  if (contains(lower, "..") || contains(lower, "//") || contains(lower, "%2e"))
    return proxy_answer(400, "path contains invalid components");
  if (!market_path_allowed(method, path)) return proxy_answer(400, "path not allowed");

  try {
    // The last branch can only be GET, since the allowlist has refused other methods by now. The
    // body is passed on for POST alone.
    Result<account::MarketAnswer> a = method == "DELETE" ? account::market_delete(path)
                                      : method == "POST" ? account::market_post(path, body)
                                                         : account::market_get(path);
    // 502 stands for a call that gave no answer; an answer that did arrive, even an error status,
    // goes back with its own status and body.
    if (!a) return proxy_answer(502, a.error());
    return proxy_answer(a->status, std::move(a->body));
  } catch (const std::exception& e) {
    return proxy_answer(500, e.what());
  }
}

http::Response market_proxy(http::Request& req) {
  auto body = req.json();
  // Only a body that cannot be read as JSON yields a response other than 200.
  if (!body) return std::move(body).error();
  return http::json(http::Status::ok, market_proxy_answer(*body));
}

// `base` is joined as it is, so it must come without a trailing slash. Encoding the id keeps it
// from adding path segments or a query.
std::string package_manifest_url(std::string_view base, std::string_view id) {
  return std::string(base) + "/api/packages/" + account::encode_path_segment(id) + "/manifest.json";
}

http::Response qac_update_check(const UiState& state, http::Request& req) {
  auto id = names::package_id(req.param("qac_id"));
  if (!id) return http::text(http::Status::bad_request, "bad qac_id");
  // A package without a readable version has nothing to compare: no update is offered.
  std::optional<std::string> current = packages::get_installed_version(state.catalog.root, *id);

  // Starts out as the failure answer, so each early return needs to set only `error` and still
  // carries every key.
  json::Json answer = {{"current", current ? json::Json(*current) : json::Json(nullptr)},
                       {"error", nullptr},
                       {"latest", nullptr},
                       {"package_id", *id},
                       {"reachable", false},
                       {"update_available", false},
                       {"url", nullptr}};
  try {
    account::FetchRequest fr("GET", package_manifest_url(account::market_server_base(), *id),
                             kManifestTimeout);
    auto got = account::fetch_success_text(fr);
    if (!got) {
      answer["error"] = got.error();
      return http::json(http::Status::ok, answer);
    }
    auto manifest = read_manifest(*got);
    // An unreadable manifest leaves `reachable` false even though the server did answer.
    if (!manifest) {
      answer["error"] = "Failed to parse manifest: " + manifest.error();
      return http::json(http::Status::ok, answer);
    }
    answer["latest"] = manifest->version;
    answer["reachable"] = true;
    // True only for a strictly newer manifest version; an equal or older one, or an unknown
    // installed version, gives false.
    answer["update_available"] = current && packages::compare_qac_versions(manifest->version, *current) ==
                                                std::strong_ordering::greater;
    answer["url"] = manifest->source ? json::Json(*manifest->source) : json::Json(nullptr);
  } catch (const std::exception& e) {
    answer["error"] = std::string("Failed to spawn blocking task: ") + e.what();
  }
  return http::json(http::Status::ok, answer);
}

}  // namespace pexa::daemon
