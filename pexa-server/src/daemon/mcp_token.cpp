/*
 * Creates, stores and checks the bearer token kept in the `mcp_token` file of the app data folder.
 * ensure_mcp_token reuses the stored token or makes a random one, then caches it for the process.
 * require_mcp_token reads the file itself and compares it with the request's Authorization header.
 */
#include "daemon/mcp_token.hpp"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include "common/ascii.hpp"
#include "common/files.hpp"
#include "common/names.hpp"
#include "common/paths.hpp"

namespace pexa::daemon {

namespace {

// Held while the first token is read or made, so concurrent first calls agree on one.
std::mutex g_token_mu;
// Null until a token is settled, then set once and never freed, which lets readers dereference it
// without the lock.
std::atomic<const std::string*> g_token{nullptr};

// `bytes` random bytes (at most 64) as lower-case hex.
Result<std::string> random_hex(std::size_t bytes, RandomSource random) {
  unsigned char buf[64];
  if (pexa::Status s = random(buf, bytes); !s) return err(std::move(s).error());
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    // High half first: byte 175 (0xaf) becomes "af", so 20 bytes give 40 characters.
    out += kHex[buf[i] >> 4];
    out += kHex[buf[i] & 15];
  }
  return out;
}

}  // namespace

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
// continues from `got` until `n` are filled.
pexa::Status system_random(unsigned char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return err("no random source: " + files::os_error(errno));
    }
    got += static_cast<std::size_t>(r);
  }
  return {};
}

std::optional<std::string> read_mcp_token() {
  auto bytes = files::read(paths::app_data() / "mcp_token");
  if (!bytes) return std::nullopt;
  // Trimming lets a file that ends in a newline work; one holding only blanks counts as no token.
  std::string_view t = names::trim(*bytes);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

Result<std::string> ensure_mcp_token(RandomSource random) {
  if (const std::string* t = g_token.load(std::memory_order_acquire)) return *t;
  std::lock_guard lock(g_token_mu);
  // Another thread may have stored the token while this one waited for the lock.
  if (const std::string* t = g_token.load(std::memory_order_acquire)) return *t;
  std::string token;
  if (auto existing = read_mcp_token()) {
    token = std::move(*existing);
  } else {
    auto made = random_hex(20, random);
    if (!made) return err(std::move(made).error());  // nothing cached: the next call tries again
    token = std::move(*made);
    std::filesystem::path dir = paths::app_data();
    (void)files::make_private_dirs(dir, {});
    (void)files::write_in_place(dir / "mcp_token", token, files::Access::owner_only);
  }
  // The release store pairs with the acquire loads above, so a thread that sees the pointer also
  // sees the finished string.
  g_token.store(new std::string(std::move(token)), std::memory_order_release);  // lives for the process
  return *g_token.load();
}

// The scheme must be spelled exactly "Bearer " with one space; a second space would count as part
// of the given token.
bool bearer_matches(std::string_view authorization, const std::string& token) {
  if (!ascii::visible(authorization)) return false;
  std::string_view a = names::trim(authorization);
  constexpr std::string_view kPrefix = "Bearer ";
  if (a.substr(0, kPrefix.size()) != kPrefix) return false;
  std::string_view given = a.substr(kPrefix.size());
  // Equal time wherever the texts differ; the length is not secret.
  unsigned char diff = given.size() == token.size() ? 0 : 1;
  // The index wraps so that a longer input stays within the token: "abcabc" against "abc" finds no
  // differing byte, but `diff` already began at 1.
  for (std::size_t i = 0; i < given.size(); ++i)
    diff |= static_cast<unsigned char>(given[i]) ^
            static_cast<unsigned char>(token[i % (token.empty() ? 1 : token.size())]);
  return diff == 0 && !token.empty();
}

// An empty result means the request may go on; a missing token file, a missing header and a wrong
// token all get the same 401.
std::optional<http::Response> require_mcp_token(const http::Request& head) {
  auto token = read_mcp_token();
  if (!token || !head.has_header("Authorization") || !bearer_matches(head.header("Authorization"), *token))
    return http::json(http::Status::unauthorized,
                      json::Json{{"code", -32001}, {"message", "Missing or invalid MCP token"}});
  return std::nullopt;
}

}  // namespace pexa::daemon
