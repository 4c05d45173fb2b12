// What the window does with a navigation or a link click, and which origins are its own pages.
#include <algorithm>

#include "desk/app.hpp"
#include "desk/window.hpp"
#include "desk_fixture.hpp"
#include "http/guards.hpp"

namespace pexa::desk::testing {
namespace {

TEST(Navigation, LinkClicksAndNavigations) {
  const PageOrigins carried;
  PageOrigins dev;
  dev.dev = "http://localhost:5199";
  struct Case {
    const char* what;
    const PageOrigins& origins;
    NavigationRequest request;
    Navigation want;
  };
  auto link = [](std::string uri, bool new_window, unsigned button = 1) {
    NavigationRequest r;
    r.uri = std::move(uri);
    r.new_window = new_window;
    r.link = true;
    r.button = button;
    return r;
  };
  auto with = [](NavigationRequest r, const char* keys) {
    for (const char* k = keys; *k != '\0'; ++k) {
      if (*k == 'c') r.ctrl = true;
      if (*k == 's') r.shift = true;
      if (*k == 'a') r.alt = true;
      if (*k == 'm') r.meta = true;
    }
    return r;
  };
  NavigationRequest script;
  script.uri = "https://example.invalid/away";
  NavigationRequest popup = script;
  popup.new_window = true;
  const Case cases[] = {
      // A left click for another window, or with Ctrl or Shift, on the four schemes: the opener's.
      {"_blank https", carried, link("https://example.invalid/", true), Navigation::kOpener},
      {"_blank http", carried, link("http://example.invalid/", true), Navigation::kOpener},
      {"_blank mailto", carried, link("mailto:a@example.invalid", true), Navigation::kOpener},
      {"_blank tel", carried, link("tel:+100", true), Navigation::kOpener},
      {"ctrl", carried, with(link("https://example.invalid/", false), "c"), Navigation::kOpener},
      {"shift", carried, with(link("http://example.invalid/", false), "s"), Navigation::kOpener},
      {"ctrl on a page of the dev server", dev, with(link("http://localhost:5199/x", false), "c"),
       Navigation::kOpener},
      // Meta or Alt held, another button, another scheme: no window is opened at all.
      {"_blank with alt", carried, with(link("https://example.invalid/", true), "a"), Navigation::kRefuse},
      {"ctrl with meta", carried, with(link("https://example.invalid/", false), "cm"), Navigation::kBrowser},
      {"middle button", carried, link("https://example.invalid/", true, 2), Navigation::kRefuse},
      {"_blank ftp", carried, link("ftp://example.invalid/", true), Navigation::kRefuse},
      {"window.open", carried, popup, Navigation::kRefuse},
      {"_blank own page", carried, link("quorvane://localhost/index.html", true, 2), Navigation::kRefuse},
      // The window keeps its own pages; a foreign https page opens in the system browser instead.
      {"own page", carried, link("quorvane://localhost/index.html", false), Navigation::kFollow},
      {"about:blank", carried, link("about:blank", false), Navigation::kFollow},
      {"plain https", carried, link("https://example.invalid/", false), Navigation::kBrowser},
      {"script to https", carried, script, Navigation::kBrowser},
      {"plain http", carried, link("http://example.invalid/", false), Navigation::kRefuse},
      {"plain mailto", carried, link("mailto:a@example.invalid", false), Navigation::kRefuse},
      {"the daemon's pages", carried, link("http://127.0.0.1:50106/", false), Navigation::kRefuse},
      {"the dev server without one", carried, link("http://localhost:5199/", false), Navigation::kRefuse},
      {"the dev server", dev, link("http://localhost:5199/", false), Navigation::kFollow},
      {"the dev server's host at another port", dev, link("http://localhost:5198/", false),
       Navigation::kRefuse},
      {"the dev server's port on another name", dev, link("http://127.0.0.1:5199/", false),
       Navigation::kRefuse},
  };
  for (const Case& c : cases)
    EXPECT_EQ(static_cast<int>(decide_navigation(c.origins, c.request)), static_cast<int>(c.want)) << c.what;

  // The opener opens https alone.
  for (const char* uri : {"https://example.invalid/", "https://x"}) EXPECT_TRUE(opener_allows(uri)) << uri;
  for (const char* uri :
       {"http://example.invalid/", "mailto:a@example.invalid", "tel:+100", "HTTPS://x", "ftp://x"})
    EXPECT_FALSE(opener_allows(uri)) << uri;
}

TEST(Navigation, OwnPagesAreThoseOfTheExactOrigin) {
  PageOrigins o;
  EXPECT_EQ(o.start_page(), "quorvane://localhost/index.html");
  // The window's own origin is one the daemon gives the user's rights to.
  auto shell = http::shell_origins();
  EXPECT_NE(std::find(shell.begin(), shell.end(), kOrigin), shell.end());
  for (const char* uri : {"quorvane://localhost", "quorvane://localhost/", "quorvane://localhost/a?b#c"})
    EXPECT_TRUE(o.own(uri)) << uri;
  for (const char* uri : {"quorvane://localhost.evil/", "quorvane://localhostx", "http://localhost:5199/"})
    EXPECT_FALSE(o.own(uri)) << uri;
  o.dev = "http://localhost:5199";
  EXPECT_EQ(o.start_page(), "http://localhost:5199/");
  for (const char* uri :
       {"http://localhost:5199/", "http://localhost:5199/index.html", "http://localhost:5199?x"})
    EXPECT_TRUE(o.own(uri)) << uri;
  for (const char* uri : {"http://localhost:51990/", "http://localhost:5199.evil/",
                          "http://localhost:5199@evil/", "https://localhost:5199/", "http://localhost/"})
    EXPECT_FALSE(o.own(uri)) << uri;
}

TEST(Navigation, ADevelopmentBuildTakesTheDevServerOnlyWhileOneAnswers) {
  ScopedEnv env;
  HeldPort listening(true);
  HeldPort refusing;
  const std::string up = "http://localhost:" + std::to_string(listening.port()) + "/";
  env.set("PEXA_DESK_DEV_SERVER", up);
  EXPECT_EQ(PageOrigins::find(true).dev, "http://localhost:" + std::to_string(listening.port()));
  EXPECT_EQ(PageOrigins::find(false).dev, std::nullopt) << "release builds never load one";
  env.set("PEXA_DESK_DEV_SERVER", "http://localhost:" + std::to_string(refusing.port()) + "/");
  EXPECT_EQ(PageOrigins::find(true).dev, std::nullopt);
  env.set("PEXA_DESK_DEV_SERVER", "");
  EXPECT_EQ(PageOrigins::find(true).dev, std::nullopt);
  EXPECT_EQ(kDevFrontEnd, "http://localhost:5199/");
}

}  // namespace
}  // namespace pexa::desk::testing
