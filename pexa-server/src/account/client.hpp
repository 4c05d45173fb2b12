// The client of the account server: the stored tokens (account-token.json, owner-only), bearer
// requests with one token refresh on 401, the sign-in status, sign-out and package downloads into
// <data>/downloads with progress and cancel. Every call blocks its thread.
//
// The daemon uses `daemon_client()` (or the free functions below, which call it); the desktop
// application builds a Client of its own over its token folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "account/http_fetch.hpp"
#include "common/result.hpp"

namespace pexa::account {

namespace fs = std::filesystem;

// An answer of the account server, success or error: (HTTP status, body text).
struct MarketAnswer {
  std::uint16_t status = 0;
  std::string body;
};

struct SignInStatus {
  bool logged_in = false;
  std::optional<std::string> email;
};

// Why a call failed, where callers answer by it: no usable access token ("not logged in"), a token
// refresh the account server refused or could not be asked for ("refresh failed: {status}", 0 when it
// gave no answer), or another failure with its text.
struct ClientError {
  enum class Kind { NotLoggedIn, RefreshRefused, Other };
  Kind kind = Kind::Other;
  std::uint16_t status = 0;  // for RefreshRefused
  std::string text;          // for Other

  static ClientError not_logged_in() { return {Kind::NotLoggedIn, 0, {}}; }
  static ClientError refresh_refused(std::uint16_t status) { return {Kind::RefreshRefused, status, {}}; }
  static ClientError other(std::string t) { return {Kind::Other, 0, std::move(t)}; }

  std::string message() const;
};

using ProgressFn = std::function<void(std::uint64_t bytes, std::optional<std::uint64_t> total)>;
using CancelFn = std::function<bool()>;
using LogFn = std::function<void(std::string_view line)>;

struct ClientConfig {
  // The account server's base address (no trailing "/"); asked each time an address is built.
  std::function<std::string()> base;
  // The folder of account-token.json; created when missing. An error reads as "not logged in".
  std::function<Result<fs::path>()> token_dir;
  // Diagnostic lines, each ending in "\n"; standard error when empty.
  LogFn log;
};

// Whole-request time-outs.
inline constexpr std::chrono::milliseconds kAccountTimeout{15000};
inline constexpr std::chrono::milliseconds kMarketWriteTimeout{20000};
inline constexpr std::chrono::milliseconds kDownloadTimeout{1200000};

class Client {
 public:
  explicit Client(ClientConfig config);

  // Path of account-token.json, after creating its folder.
  Result<fs::path> token_file() const;
  // The file's text; none when it cannot be located or read or holds only white space.
  std::optional<std::string> read_stored() const;
  // Replaces the file in place; it is owner-only before anything is written.
  Status write_stored(std::string_view text) const;

  // "not logged in" / "token payload: {}".
  Result<std::string> access_token() const;
  // The refresh token is the stored one when none is given.
  Status store_tokens(std::string_view access, std::optional<std::string_view> refresh) const;
  // Trades the stored refresh token for a new access token and stores both. `stale` is the access
  // token the caller saw refused: when another thread has stored a newer one meanwhile, that one is
  // answered without a second refresh (the refresh token it used is already spent).
  Result<std::string> refresh_access(std::optional<std::string_view> stale = std::nullopt) const;

  // GET /api/me with `token`: the body of a success answer; none for an error answer or a transport
  // failure; an error when a success answer's body cannot be read.
  Result<std::optional<std::string>> http_get_bearer(std::string_view token) const;
  std::optional<std::string> me_with_token(std::string_view token) const;
  SignInStatus status() const;
  void logout() const;

  Result<MarketAnswer> market_get(std::string_view path) const;
  Result<MarketAnswer> market_post(std::string_view path, std::string_view body) const;
  Result<MarketAnswer> market_delete(std::string_view path) const;
  // One request with the bearer header; a 401 refreshes the token and sends it once more unless
  // `refresh_on_401` is false, when the 401 is the answer.
  Result<MarketAnswer> bearer_request(std::string_view method, std::string_view path,
                                      std::optional<std::string_view> body, std::chrono::milliseconds timeout,
                                      bool refresh_on_401 = true) const;

  // Downloads a product into <base_folder>/downloads/{id}.qac; answers the file's path.
  Result<std::string> market_download(std::string_view product_id, const fs::path& base_folder) const;
  Result<std::string> market_download_with_progress(std::string_view product_id, const fs::path& base_folder,
                                                    const ProgressFn& progress, const CancelFn& cancel) const;
  // market_download with the failure's kind, for callers that answer by it.
  Result<std::string, ClientError> download_product(std::string_view product_id,
                                                    const fs::path& base_folder) const;

  // The address of `path` (beginning with "/") on the account server.
  std::string address(std::string_view path) const;
  void log(std::string_view line) const;

 private:
  Result<std::string, ClientError> stored_access() const;
  Result<std::string, ClientError> refreshed(std::optional<std::string_view> stale) const;
  Result<std::string, ClientError> download(std::string_view product_id, const fs::path& base_folder,
                                            const ProgressFn* progress, const CancelFn* cancel) const;

  ClientConfig config_;
};

// A new temporary download file ".{id}.{pid}.{seq}.tmp" in `folder`, created exclusively.
struct TempDownload {
  fs::path path;
  int fd = -1;
};
Result<TempDownload> create_unique_download_tmp(const fs::path& folder, std::string_view product_id);

// The product id may name a file: not empty, not ".", no "..", "/" or "\".
bool usable_product_id(std::string_view id);

// ---- the daemon's client ----

// Base addresses of the account server and the marketplace server: build settings; development
// builds take PEXA_ACCOUNT_BASE / PEXA_MARKET_BASE when set. A release build writes its warning line
// whenever PEXA_ACCOUNT_BASE is set and an account address is built.
std::string account_base();
std::string market_server_base();
// The rule behind account_base(), for tests.
std::string resolve_account_base(std::string_view built_in, const char* env_value, bool dev_overrides,
                                 const LogFn& log);

// Token file in the data directory (paths::app_data), diagnostics to standard error.
const Client& daemon_client();

inline Result<std::string> access_token() { return daemon_client().access_token(); }
inline Status store_tokens(std::string_view access, std::optional<std::string_view> refresh) {
  return daemon_client().store_tokens(access, refresh);
}
inline std::optional<std::string> me_with_token(std::string_view token) {
  return daemon_client().me_with_token(token);
}
inline SignInStatus status() { return daemon_client().status(); }
inline void logout() { daemon_client().logout(); }
inline Result<MarketAnswer> market_get(std::string_view path) { return daemon_client().market_get(path); }
inline Result<MarketAnswer> market_post(std::string_view path, std::string_view body) {
  return daemon_client().market_post(path, body);
}
inline Result<MarketAnswer> market_delete(std::string_view path) { return daemon_client().market_delete(path); }
inline Result<std::string> market_download(std::string_view id, const fs::path& base_folder) {
  return daemon_client().market_download(id, base_folder);
}
inline Result<std::string, ClientError> download_product(std::string_view id, const fs::path& base_folder) {
  return daemon_client().download_product(id, base_folder);
}
inline Result<std::string> market_download_with_progress(std::string_view id, const fs::path& base_folder,
                                                         const ProgressFn& progress, const CancelFn& cancel) {
  return daemon_client().market_download_with_progress(id, base_folder, progress, cancel);
}

}  // namespace pexa::account
