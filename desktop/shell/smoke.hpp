// A test seam of development builds: with PEXA_DESK_SMOKE_DIR set, the window runs the script named
// by PEXA_DESK_SMOKE_SCRIPT in its first own page (as a page script, through the bridge like any other),
// writes the script's result to bridge.json and a picture of the window to window.png, then sends the
// page to an outside address and records in navigation.json what became of it, and quits. Release
// builds ignore the variables.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <string>

namespace pexa::desk::shell {

class Smoke {
 public:
  static std::unique_ptr<Smoke> from_env();

  void page_loaded(WebKitWebView* view);
  void navigation_refused(const std::string& uri);
  // The program's exit status once the loop ended: 0 when every step was taken.
  int status() const { return status_; }

 private:
  Smoke(std::filesystem::path dir, std::string script) : dir_(std::move(dir)), script_(std::move(script)) {}
  void write(const std::string& name, const std::string& text) const;
  void snapshot();
  void leave();

  std::filesystem::path dir_;
  std::string script_;
  WebKitWebView* view_ = nullptr;
  bool started_ = false;
  bool leaving_ = false;
  int status_ = 1;
};

}  // namespace pexa::desk::shell
