#include "account/client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/names.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"
#include "pexa/build_config.hpp"

namespace pexa::account {

namespace {

// Refreshes of one process take turns, so that a refresh token is traded once: whoever comes second
// finds the tokens already renewed.
std::mutex g_refresh_mu;

// The token file is rewritten in place (truncated, then written): readers of this process wait for a
// write under way, or a request starting beside a refresh would read an empty file as "not logged in".
std::shared_mutex g_token_file_mu;

std::atomic<std::uint64_t> g_tmp_seq{0};

std::optional<json::Json> parse_object(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

std::optional<std::string> string_member(const json::Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string token_file_text(std::string_view access, std::string_view refresh) {
  json::OrderedJson v;
  v["access"] = std::string(access);
  v["refresh"] = std::string(refresh);
  return json::compact(v);
}

std::uint16_t status16(long status) {
  return static_cast<std::uint16_t>(status < 0 ? 0 : status > 65535 ? 65535 : status);
}

Err<ClientError> failed(std::string text) { return err(ClientError::other(std::move(text))); }

// A call's outcome for callers that take a failure as its message.
template <class T>
Result<T> as_text(Result<T, ClientError> r) {
  if (!r) return err(r.error().message());
  return std::move(*r);
}

}  // namespace

std::string ClientError::message() const {
  switch (kind) {
    case Kind::NotLoggedIn:
      return "not logged in";
    case Kind::RefreshRefused:
      return "refresh failed: " + std::to_string(status);
    case Kind::Other:
      break;
  }
  return text;
}

Client::Client(ClientConfig config) : config_(std::move(config)) {}

void Client::log(std::string_view line) const {
  if (config_.log) {
    config_.log(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string Client::address(std::string_view path) const { return config_.base() + std::string(path); }

// ---- the token file ----

Result<fs::path> Client::token_file() const {
  auto dir = config_.token_dir();
  if (!dir) return err(dir.error());
  if (Status made = files::make_private_dirs(*dir, {}); !made) return err(std::move(made).error());
  return *dir / "account-token.json";
}

std::optional<std::string> Client::read_stored() const {
  auto path = token_file();
  if (!path) return std::nullopt;
  std::shared_lock lock(g_token_file_mu);
  auto text = files::read(*path);
  if (!text || names::trim(*text).empty()) return std::nullopt;
  return std::move(*text);
}

Status Client::write_stored(std::string_view text) const {
  auto path = token_file();
  if (!path) return err(path.error());
  std::unique_lock lock(g_token_file_mu);
  return files::write_in_place(*path, text, files::Access::owner_only);
}

Result<std::string> Client::access_token() const { return as_text(stored_access()); }

Result<std::string, ClientError> Client::stored_access() const {
  auto text = read_stored();
  if (!text) return err(ClientError::not_logged_in());
  auto v = json::parse(*text);
  if (!v) return failed("token payload: " + v.error());
  auto access = string_member(*v, "access");
  if (!access || access->empty()) return err(ClientError::not_logged_in());
  return std::move(*access);
}

Status Client::store_tokens(std::string_view access, std::optional<std::string_view> refresh) const {
  std::string keep;
  if (!refresh) {
    if (auto text = read_stored())
      if (auto v = json::parse(*text); v)
        if (auto r = string_member(*v, "refresh")) keep = std::move(*r);
  }
  return write_stored(token_file_text(access, refresh ? *refresh : std::string_view(keep)));
}

Result<std::string> Client::refresh_access(std::optional<std::string_view> stale) const {
  return as_text(refreshed(stale));
}

Result<std::string, ClientError> Client::refreshed(std::optional<std::string_view> stale) const {
  std::lock_guard lock(g_refresh_mu);
  auto text = read_stored();
  if (!text) return err(ClientError::not_logged_in());
  auto v = json::parse(*text);
  if (!v) return failed("token payload: " + v.error());
  if (stale) {
    auto current = string_member(*v, "access");
    if (current && !current->empty() && *current != *stale) return std::move(*current);
  }
  auto refresh = string_member(*v, "refresh");
  if (!refresh || refresh->empty()) return failed("no refresh token");

  json::OrderedJson req_body;
  req_body["refreshToken"] = *refresh;
  auto answer = fetch_text(FetchRequest("POST", address("/refresh"), kAccountTimeout).json_body(json::compact(req_body)));
  long status = answer ? answer->head.status : 0;
  if (answer && status < 400 && answer->read_error) return failed(answer->read_error->message());
  if (status != 200) return err(ClientError::refresh_refused(status16(status)));
  auto parsed = json::parse(*answer->body);
  if (!parsed) return failed(parsed.error());
  auto access = string_member(*parsed, "accessToken");
  if (!access) return failed("no accessToken in refresh");
  std::string next_refresh = string_member(*parsed, "refreshToken").value_or(*refresh);
  if (Status s = write_stored(token_file_text(*access, next_refresh)); !s) return failed(s.error());
  log("[account] access token refreshed\n");
  return std::move(*access);
}

// ---- the account ----

Result<std::optional<std::string>> Client::http_get_bearer(std::string_view token) const {
  auto answer = fetch_text(
      FetchRequest("GET", address("/api/me"), kAccountTimeout).header("Authorization", "Bearer " + std::string(token)));
  if (!answer || answer->head.status >= 400) return std::optional<std::string>();
  if (answer->read_error) return err(answer->read_error->message());
  return std::optional<std::string>(std::move(answer->body));
}

std::optional<std::string> Client::me_with_token(std::string_view token) const {
  auto body = http_get_bearer(token);
  if (!body || !*body) return std::nullopt;
  auto v = parse_object(**body);
  if (!v) return std::nullopt;
  return string_member(*v, "email");
}

SignInStatus Client::status() const {
  auto access = access_token();
  if (!access) return {};
  auto email_of = [](const Result<std::optional<std::string>>& body) -> std::optional<std::string> {
    if (!body || !*body) return std::nullopt;
    auto v = parse_object(**body);
    return v ? string_member(*v, "email") : std::nullopt;
  };
  auto body = http_get_bearer(*access);
  if (body && *body) {
    // The answer names the account (its e-mail): only its size reaches the log.
    log("[account] status: /api/me -> " + std::to_string((*body)->size()) + " bytes\n");
    if (auto email = email_of(body)) return {true, std::move(email)};
  }
  auto fresh = refresh_access(*access);
  if (!fresh) return {};
  if (auto email = email_of(http_get_bearer(*fresh))) return {true, std::move(email)};
  return {};
}

void Client::logout() const {
  auto path = token_file();
  if (!path) return;
  std::error_code ec;
  fs::remove(*path, ec);
}

// ---- marketplace requests ----

Result<MarketAnswer> Client::bearer_request(std::string_view method, std::string_view path,
                                            std::optional<std::string_view> body,
                                            std::chrono::milliseconds timeout, bool refresh_on_401) const {
  auto token = access_token();
  if (!token) return err(token.error());
  auto send = [&](const std::string& bearer) -> Result<TextAnswer, FetchError> {
    FetchRequest req(std::string(method), address(path), timeout);
    req.header("Authorization", "Bearer " + bearer);
    if (body) req.json_body(std::string(*body));
    return fetch_text(req);
  };
  auto outcome = [](Result<TextAnswer, FetchError> a) -> Result<MarketAnswer> {
    if (!a) return err(a.error().message());
    if (a->head.status < 400 && a->read_error) return err(a->read_error->message());
    return MarketAnswer{status16(a->head.status), a->body.value_or("")};
  };
  auto first = send(*token);
  if (!first || first->head.status != 401 || !refresh_on_401) return outcome(std::move(first));
  auto fresh = refresh_access(*token);
  if (!fresh) return err(fresh.error());
  return outcome(send(*fresh));
}

Result<MarketAnswer> Client::market_get(std::string_view path) const {
  return bearer_request("GET", path, std::nullopt, kAccountTimeout);
}

Result<MarketAnswer> Client::market_post(std::string_view path, std::string_view body) const {
  return bearer_request("POST", path, body, kMarketWriteTimeout);
}

Result<MarketAnswer> Client::market_delete(std::string_view path) const {
  return bearer_request("DELETE", path, std::nullopt, kMarketWriteTimeout);
}

// ---- downloads ----

bool usable_product_id(std::string_view id) {
  return !id.empty() && id != "." && id.find("..") == std::string_view::npos &&
         id.find('/') == std::string_view::npos && id.find('\\') == std::string_view::npos;
}

Result<TempDownload> create_unique_download_tmp(const fs::path& folder, std::string_view product_id) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::uint64_t seq = g_tmp_seq.fetch_add(1);
    fs::path p = folder / ("." + std::string(product_id) + "." + std::to_string(::getpid()) + "." +
                           std::to_string(seq) + ".tmp");
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return TempDownload{std::move(p), fd};
    if (errno != EEXIST) return err(files::os_error(errno));
  }
  return err("could not create unique download temp file");
}

namespace {

constexpr std::string_view kCancelled = "download cancelled";

// Streams a success answer's body into a new temporary file; an error answer's body is dropped.
class DownloadSink : public BodySink {
 public:
  DownloadSink(fs::path folder, std::string id, const ProgressFn* progress, const CancelFn* cancel)
      : folder_(std::move(folder)), id_(std::move(id)), progress_(progress), cancel_(cancel) {}
  ~DownloadSink() override { discard_file(); }

  Status begin(const FetchHead& head) override {
    if (head.status >= 400) {
      error_answer_ = true;
      return {};
    }
    total = head.content_length;
    auto tmp = create_unique_download_tmp(folder_, id_);
    if (!tmp) return err(tmp.error());
    tmp_ = std::move(*tmp);
    report();
    return cancelled() ? Status(err(std::string(kCancelled))) : Status();
  }

  Status write(std::string_view bytes) override {
    if (error_answer_) return {};
    if (cancelled()) return err(std::string(kCancelled));
    if (Status s = files::write_all(tmp_.fd, bytes); !s) return s;
    written += bytes.size();
    report();
    return cancelled() ? Status(err(std::string(kCancelled))) : Status();
  }

  bool cancelled() const { return cancel_ && *cancel_ && (*cancel_)(); }
  bool short_of_total() const { return total && *total != written; }
  std::string incomplete() const {
    return "download incomplete: expected " + std::to_string(*total) + " bytes, got " + std::to_string(written);
  }

  // Closes the file and moves it to `final_path`.
  Status finish(const fs::path& final_path) {
    int fd = std::exchange(tmp_.fd, -1);
    if (::close(fd) != 0) return err(files::os_error(errno));
    if (cancelled()) return err(std::string(kCancelled));
    if (::rename(tmp_.path.c_str(), final_path.c_str()) != 0) return err(files::os_error(errno));
    tmp_.path.clear();
    return {};
  }

  void discard_file() {
    if (tmp_.fd >= 0) ::close(std::exchange(tmp_.fd, -1));
    if (!tmp_.path.empty()) ::unlink(tmp_.path.c_str());
    tmp_.path.clear();
  }

  std::optional<std::uint64_t> total;
  std::uint64_t written = 0;

 private:
  void report() {
    if (progress_ && *progress_) (*progress_)(written, total);
  }

  fs::path folder_;
  std::string id_;
  const ProgressFn* progress_;
  const CancelFn* cancel_;
  TempDownload tmp_;
  bool error_answer_ = false;
};

}  // namespace

Result<std::string, ClientError> Client::download(std::string_view product_id, const fs::path& base_folder,
                                                  const ProgressFn* progress, const CancelFn* cancel) const {
  if (!usable_product_id(product_id)) return failed("bad product_id");
  fs::path folder = base_folder / "downloads";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return failed(files::os_error(ec.value()));
  fs::path final_path = folder / (std::string(product_id) + ".qac");
  // The id goes in as one path segment, whatever characters the server's ids hold.
  std::string url = address("/market/download/" + encode_path_segment(product_id));
  auto token = stored_access();
  if (!token) return err(std::move(token).error());

  std::string bearer = *token;
  for (int attempt = 0;; ++attempt) {
    DownloadSink sink(folder, std::string(product_id), progress, cancel);
    FetchOutcome out = fetch(FetchRequest("GET", url, kDownloadTimeout).header("Authorization", "Bearer " + bearer), sink);
    if (out.sink_error) return failed(*out.sink_error);
    if (out.head.status == 0)
      return failed("download: " + (out.transport_error ? out.transport_error->message() : url));
    if (out.head.status == 401 && attempt == 0) {
      auto fresh = refreshed(bearer);
      if (!fresh) return err(std::move(fresh).error());
      bearer = std::move(*fresh);
      continue;
    }
    if (out.head.status >= 400) return failed("download: " + status_error(out.head));
    if (out.transport_error)
      return failed(sink.short_of_total() ? sink.incomplete() : out.transport_error->message());
    if (sink.cancelled()) return failed(std::string(kCancelled));
    if (sink.short_of_total()) return failed(sink.incomplete());
    if (Status s = sink.finish(final_path); !s) return failed(s.error());
    return files::display(final_path);
  }
}

Result<std::string> Client::market_download(std::string_view product_id, const fs::path& base_folder) const {
  return as_text(download(product_id, base_folder, nullptr, nullptr));
}

Result<std::string> Client::market_download_with_progress(std::string_view product_id, const fs::path& base_folder,
                                                          const ProgressFn& progress,
                                                          const CancelFn& cancel) const {
  return as_text(download(product_id, base_folder, &progress, &cancel));
}

Result<std::string, ClientError> Client::download_product(std::string_view product_id,
                                                          const fs::path& base_folder) const {
  return download(product_id, base_folder, nullptr, nullptr);
}

// ---- the daemon's client ----

std::string resolve_account_base(std::string_view built_in, const char* env_value, bool dev_overrides,
                                 const LogFn& log) {
  if (env_value != nullptr && utf8::valid(env_value)) {
    if (dev_overrides) {
      if (*env_value != '\0') return env_value;
    } else {
      log("[account] WARNING: PEXA_ACCOUNT_BASE environment variable is ignored in release builds\n");
    }
  }
  return std::string(built_in);
}

std::string account_base() {
  return resolve_account_base(build::kAccountBase, std::getenv("PEXA_ACCOUNT_BASE"), build::kDevOverrides,
                              [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); });
}

std::string market_server_base() {
  if (build::kDevOverrides)
    if (const char* v = std::getenv("PEXA_MARKET_BASE"); v != nullptr && *v != '\0' && utf8::valid(v)) return v;
  return build::kMarketBase;
}

const Client& daemon_client() {
  static const Client client(ClientConfig{
      .base = [] { return account_base(); },
      .token_dir = []() -> Result<fs::path> { return paths::app_data(); },
      .log = {},
  });
  return client;
}

}  // namespace pexa::account
