/*
 * Signs the desktop in to the account server and passes marketplace commands on to the shared
 * account client. Sign-in has two steps: device_start obtains the codes, then device_poll is
 * called with the device code, again after each null answer, and on success stores the tokens
 * through the client. The client learns the token folder through a callback, so the folder can be
 * set after construction. Marketplace paths and product ids are checked here before the client
 * gets them.
 */
#include "desk/account.hpp"

#include <cstdlib>

#include "pexa/build_config.hpp"

namespace pexa::desk {

namespace {

json::OrderedJson market_answer(const account::MarketAnswer& a) {
  return json::OrderedJson::array({a.status, a.body});
}

Result<json::OrderedJson> as_answer(Result<account::MarketAnswer> r) {
  if (!r) return err(std::move(r).error());
  return market_answer(*r);
}

std::optional<std::string> string_member(const json::Json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// The callback captures `this`, so the object must keep its address; the deleted copy operations
// rule out moves too. client_ is declared last, so the mutex and the folder it reaches through the
// callback are built before it and destroyed after it.
DeskAccount::DeskAccount(std::function<std::string()> base, account::LogFn log)
    : client_(account::ClientConfig{
          .base = std::move(base),
          .token_dir = [this]() { return token_dir(); },
          .log = std::move(log),
      }) {}

std::string DeskAccount::default_base() {
  // No warning line here: the desktop application never takes the base from the environment in a
  // release build, and says nothing about it.
  return account::resolve_account_base(build::kAccountBase, std::getenv("PEXA_ACCOUNT_BASE"),
                                       build::kDevOverrides, [](std::string_view) {});
}

void DeskAccount::set_token_dir(const fs::path& dir) {
  std::lock_guard lock(mu_);
  // A later call with another folder is silently ignored, so the token file's place cannot change
  // once it is set.
  if (!token_dir_) token_dir_ = dir;
}

Result<fs::path> DeskAccount::token_dir() const {
  std::lock_guard lock(mu_);
  if (!token_dir_) return err("token dir not initialized");
  return *token_dir_;
}

json::OrderedJson DeskAccount::status() const {
  account::SignInStatus s = client_.status();
  json::OrderedJson out;
  out["logged_in"] = s.logged_in;
  out["email"] = s.email ? json::OrderedJson(*s.email) : json::OrderedJson(nullptr);
  return out;
}

void DeskAccount::logout() const { client_.logout(); }

Result<std::pair<std::uint16_t, std::string>> DeskAccount::http_post_json(std::string_view path,
                                                                          std::string_view body) const {
  auto answer =
      account::fetch_text(account::FetchRequest("POST", client_.address(path), account::kAccountTimeout)
                              .json_body(std::string(body)));
  // A transport failure is a value here, not an error: callers see status 0 and, as they do for
  // other unexpected statuses, report it as "start failed: 0 ..." with the transport's text.
  if (!answer) return std::make_pair(std::uint16_t{0}, answer.error().message());
  auto status = static_cast<std::uint16_t>(answer->head.status);
  // A body that broke off matters only below 400, where the caller needs its content; from 400 up
  // the status alone settles the outcome and whatever text arrived is passed on.
  if (answer->head.status < 400 && answer->read_error) return err(answer->read_error->message());
  return std::make_pair(status, answer->body.value_or(""));
}

Result<json::OrderedJson> DeskAccount::device_start() const {
  auto answer = http_post_json("/device/start", "{}");
  if (!answer) return err(answer.error());
  const auto& [status, body] = *answer;
  if (status != 200) return err("start failed: " + std::to_string(status) + " " + body);
  auto v = json::parse(body);
  if (!v) return err(v.error());
  auto user_code = string_member(*v, "user_code");
  if (!user_code) return err("no user_code");
  auto url = string_member(*v, "verification_url");
  if (!url) return err("no verification_url");
  auto device_code = string_member(*v, "device_code");
  if (!device_code) return err("no device_code");
  // The default of 5 stays when the member is missing, negative, fractional or not a number: -1
  // and 2.5 both give 5, while 0 is accepted as sent.
  std::uint64_t interval = 5;
  if (auto it = v->find("interval"); it != v->end()) {
    if (it->is_number_unsigned())
      interval = it->get<std::uint64_t>();
    else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
      interval = it->get<std::uint64_t>();
  }
  json::OrderedJson out;
  out["user_code"] = *user_code;
  out["verification_url"] = *url;
  out["device_code"] = *device_code;
  out["interval"] = interval;
  return out;
}

Result<json::OrderedJson> DeskAccount::device_poll(std::string_view device_code) const {
  json::OrderedJson req;
  req["deviceCode"] = std::string(device_code);
  auto answer = http_post_json("/device/poll", json::compact(req));
  if (!answer) return err(answer.error());
  const auto& [status, body] = *answer;
  // The body is never logged: on success it holds the tokens.
  log("[account] poll -> " + std::to_string(status) + "\n");
  // Null tells the caller to poll again and false ends the attempt, so both must be sorted out
  // before the general test for 200. A transport failure has status 0 and becomes an error, not
  // null.
  if (status == 202) return json::OrderedJson(nullptr);
  if (status == 403) return json::OrderedJson(false);
  if (status != 200) return err("poll failed: " + std::to_string(status) + " " + body);
  auto v = json::parse(body);
  if (!v) return err(v.error());
  auto access = string_member(*v, "accessToken");
  if (!access) return err("no accessToken");
  auto refresh = string_member(*v, "refreshToken");
  if (!refresh) return err("no refreshToken");
  json::OrderedJson file;
  file["access"] = *access;
  file["refresh"] = *refresh;
  const std::string text = json::compact(file);
  // Both tokens were found before this write, so an incomplete answer never replaces the stored
  // pair. True is answered only once the write has succeeded.
  if (Status s = client_.write_stored(text); !s) return err(s.error());
  log("[account] token saved to file (0600, " + std::to_string(text.size()) + " bytes)\n");
  return json::OrderedJson(true);
}

Status DeskAccount::check_browser_url(std::string_view url) {
  if (url.rfind("https://", 0) != 0) return err("only https urls allowed");
  return {};
}

Status DeskAccount::check_market_path(std::string_view path) {
  if (path.rfind("/market/", 0) != 0) return err("only /market/* paths allowed");
  // The search runs on a lower-case copy so that "%2E" is caught as "%2e"; the caller's path
  // itself is not changed. The match is on substrings, so "/market/a..b" is refused as well.
  std::string lower(path);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  for (std::string_view bad : {"..", "//", "%2e"})
    if (lower.find(bad) != std::string::npos) return err("path contains invalid components");
  return {};
}

Status DeskAccount::check_product_id(std::string_view id) {
  if (id.empty()) return err("bad product id");
  for (char c : id) {
    // The id becomes part of a file name, so only ASCII letters, digits and "-" pass: "ab-1" is
    // accepted, while "a/b" and "a.b" are refused.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return err("bad product id");
  }
  return {};
}

Result<json::OrderedJson> DeskAccount::market_get(std::string_view path) const {
  if (Status s = check_market_path(path); !s) return err(s.error());
  return as_answer(client_.market_get(path));
}

Result<json::OrderedJson> DeskAccount::market_post(std::string_view path, std::string_view body) const {
  if (Status s = check_market_path(path); !s) return err(s.error());
  return as_answer(client_.market_post(path, body));
}

Result<json::OrderedJson> DeskAccount::market_delete(std::string_view path) const {
  if (Status s = check_market_path(path); !s) return err(s.error());
  return as_answer(client_.bearer_request("DELETE", path, std::nullopt, account::kAccountTimeout,
                                          /*refresh_on_401=*/false));
}

Result<std::string> DeskAccount::market_download(std::string_view product_id,
                                                 const fs::path& data_root) const {
  if (Status s = check_product_id(product_id); !s) return err(s.error());
  return client_.market_download(product_id, data_root);
}

}  // namespace pexa::desk
