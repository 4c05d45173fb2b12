// A test seam of development builds: with PEXA_DESK_SMOKE_DIR set, the window runs the script named
// by PEXA_DESK_SMOKE_SCRIPT in its first own page (as a page script, through the bridge like any other),
// writes the script's result to bridge.json, a picture of the window to window.png and its icon to
// icon.png. Then it clicks the links listed in the JSON file PEXA_DESK_SMOKE_LINKS (each {href, target,
// button, modifiers: ["ctrl", "shift", "alt", "meta"]}) one after the other with real pointer events,
// sends the page to outside addresses one after the other (a web page, then the daemon's own web
// interface), records in navigation.json what became of each, and quits. Release builds ignore the
// variables.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "desk/window.hpp"

namespace pexa::desk::shell {

class Smoke {
 public:
  // `daemon_page`: the daemon's web interface, the last address the page is sent to.
  static std::unique_ptr<Smoke> from_env(std::string daemon_page);

  void page_loaded(WebKitWebView* view);
  // What the window decided about a navigation, and whether the system browser was given it.
  void navigation_decided(const std::string& uri, Navigation what, bool opened);
  // The program's exit status once the loop ended: 0 when every step was taken.
  int status() const { return status_; }

 private:
  Smoke(std::filesystem::path dir, std::string script, json::Json links, std::vector<std::string> outside)
      : dir_(std::move(dir)),
        script_(std::move(script)),
        links_(std::move(links)),
        outside_(std::move(outside)) {}
  void write(const std::string& name, const std::string& text) const;
  void snapshot();
  void save_icon() const;
  void next_link();
  void click_link();
  void link_done(json::Json outcome);
  void leave();
  void finish();

  std::filesystem::path dir_;
  std::string script_;
  json::Json links_;                          // the links to click, in order
  json::Json clicked_ = json::Json::array();  // what became of each
  std::vector<std::string> outside_;          // sent to in this order
  std::vector<std::string> refused_;
  WebKitWebView* view_ = nullptr;
  bool started_ = false;
  bool leaving_ = false;
  std::size_t link_ = 0;     // the link being clicked
  bool clicking_ = false;    // waiting for the decision about links_[link_]
  guint click_timeout_ = 0;  // gives up waiting for a decision
  int status_ = 1;
};

}  // namespace pexa::desk::shell
