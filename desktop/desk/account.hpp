// The desktop's client of the account server: the daemon's account client over the desktop's token
// folder (set once, during window set-up), the device sign-in, and the checks in front of the
// marketplace commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "account/client.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace pexa::desk {

namespace fs = std::filesystem;

class DeskAccount {
 public:
  // `base`: the account server's base address; `log`: diagnostic lines (standard error when empty).
  DeskAccount(std::function<std::string()> base, account::LogFn log = {});
  DeskAccount(const DeskAccount&) = delete;
  DeskAccount& operator=(const DeskAccount&) = delete;

  // The build's account server; a development build takes PEXA_ACCOUNT_BASE when it is set.
  static std::string default_base();

  // The first setting wins; before it, locating the token file fails with "token dir not initialized".
  void set_token_dir(const fs::path& dir);

  const account::Client& client() const { return client_; }

  // {"logged_in", "email"}
  json::OrderedJson status() const;
  void logout() const;
  // {"user_code", "verification_url", "device_code", "interval"}
  Result<json::OrderedJson> device_start() const;
  // true (signed in: tokens stored), false (refused) or null (not confirmed yet).
  Result<json::OrderedJson> device_poll(std::string_view device_code) const;

  // [status, body]
  Result<json::OrderedJson> market_get(std::string_view path) const;
  Result<json::OrderedJson> market_post(std::string_view path, std::string_view body) const;
  Result<json::OrderedJson> market_delete(std::string_view path) const;
  // Downloads into <data_root>/downloads/{id}.qac; answers the file's path.
  Result<std::string> market_download(std::string_view product_id, const fs::path& data_root) const;

  // POST {base}{path} with a JSON body and no bearer: (status, body); a transport failure is (0, its text).
  Result<std::pair<std::uint16_t, std::string>> http_post_json(std::string_view path,
                                                               std::string_view body) const;

  // The command checks.
  static Status check_browser_url(std::string_view url);
  static Status check_market_path(std::string_view path);
  static Status check_product_id(std::string_view id);

 private:
  Result<fs::path> token_dir() const;
  void log(std::string_view line) const { client_.log(line); }

  mutable std::mutex mu_;
  std::optional<fs::path> token_dir_;
  account::Client client_;
};

}  // namespace pexa::desk
