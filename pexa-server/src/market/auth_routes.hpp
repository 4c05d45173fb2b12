// Browser sign-in through the daemon: GET /api/auth/status, GET /api/auth/login-url, POST
// /api/auth/token, POST /api/auth/logout, and POST /api/auth/identify (the account of a token, which
// it does not store).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/router.hpp"

namespace pexa::market {

// Brings the library in line with the account after a sign-in; its outcome is not reported.
using LibrarySync = std::function<void(const std::filesystem::path& catalog_root)>;

http::Router auth_router(LibrarySync sync);

// The origin the sign-in page sends the browser back to: `given` when it is an http origin of this
// machine's loopback (127.0.0.1, localhost, [::1], any port, no path beyond "/"), else
// http://127.0.0.1:{default_port}. Trailing "/" removed.
std::string callback_origin(std::optional<std::string_view> given, std::uint16_t default_port);

// A sign-in's state as the front end makes it: 16 to 128 characters of the URL-safe Base64 alphabet.
bool sign_in_state(std::string_view state);

// {base}/login?next={origin}/auth/pexa-callback with ":" and "/" of the callback percent-encoded, then
// "&state={state}" when `state` is a sign-in state: the account server sends it back with the tokens,
// which ties them to the sign-in the front end started.
std::string login_url(std::string_view base, std::string_view origin, std::string_view state = {});

// The port named in daemon.lock of the daemon's folder; 50106 when there is none.
std::uint16_t lock_port();

}  // namespace pexa::market
