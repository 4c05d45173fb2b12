// What the window "main" lets its pages do, decided without a display: which origins are its own pages
// (they get the bridge), where it starts, and what becomes of a navigation or a link click.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pexa::desk {

// The front end's development server (`npm run dev` in ui/) that a development build loads its pages
// from when it answers.
inline constexpr std::string_view kDevFrontEnd = "http://localhost:5199/";

// The window's own pages: the front end carried inside the program, and in a development build the
// development server's origin while one runs there.
struct PageOrigins {
  std::optional<std::string> dev;  // "http://localhost:5199" when the window loads from the dev server

  // The address the window opens.
  std::string start_page() const;
  // `uri` is a page of one of these origins (exact scheme, host and port).
  bool own(std::string_view uri) const;

  // Development builds: the dev server's origin when something accepts connections at its address
  // (kDevFrontEnd; PEXA_DESK_DEV_SERVER names another for tests, none when empty). Release builds never
  // use one.
  static PageOrigins find(bool dev_build);
};

// What led to a navigation the window is asked about.
struct NavigationRequest {
  std::string uri;
  bool new_window = false;  // it would open a new window (a "_blank" target, window.open)
  bool link = false;        // a click on a link, not a script, form or reload
  unsigned button = 0;      // mouse button: 1 left, 2 middle, 3 right, 0 none
  bool ctrl = false, shift = false, alt = false, meta = false;
};

enum class Navigation {
  kFollow,   // one of the window's own pages: it loads in the window
  kOpener,   // handed to the opener, which opens it in the system browser when opener_allows() it
  kBrowser,  // a foreign page the window does not load; it opens in the system browser instead
  kRefuse,   // nothing happens
};

// A left click without Meta or Alt, on a link whose target is a new window or with Ctrl or Shift held,
// to an http, https, mailto or tel address goes to the opener. Other new windows are never opened.
// Any other navigation to a foreign page leaves the window where it is; an https page then opens in the
// system browser.
Navigation decide_navigation(const PageOrigins& origins, const NavigationRequest& request);

// The opener opens only https addresses in the system browser.
bool opener_allows(std::string_view uri);

}  // namespace pexa::desk
