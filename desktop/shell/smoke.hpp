// A test seam of development builds: with PEXA_DESK_SMOKE_DIR set, the window runs the script named
// by PEXA_DESK_SMOKE_SCRIPT in its first own page (as a page script, through the bridge like any other),
// writes the script's result to bridge.json, a picture of the window to window.png and its icon to
// icon.png, then sends the page to outside addresses one after the other (a web page, then the
// daemon's own web interface) and records in navigation.json what became of them, and quits. Release
// builds ignore the variables.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace pexa::desk::shell {

class Smoke {
 public:
  // `daemon_page`: the daemon's web interface, the last address the page is sent to.
  static std::unique_ptr<Smoke> from_env(std::string daemon_page);

  void page_loaded(WebKitWebView* view);
  void navigation_refused(const std::string& uri);
  // The program's exit status once the loop ended: 0 when every step was taken.
  int status() const { return status_; }

 private:
  Smoke(std::filesystem::path dir, std::string script, std::vector<std::string> outside)
      : dir_(std::move(dir)), script_(std::move(script)), outside_(std::move(outside)) {}
  void write(const std::string& name, const std::string& text) const;
  void snapshot();
  void save_icon() const;
  void leave();

  std::filesystem::path dir_;
  std::string script_;
  std::vector<std::string> outside_;  // sent to in this order
  std::vector<std::string> refused_;
  WebKitWebView* view_ = nullptr;
  bool started_ = false;
  bool leaving_ = false;
  int status_ = 1;
};

}  // namespace pexa::desk::shell
