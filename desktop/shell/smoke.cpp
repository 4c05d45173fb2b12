#include "shell/smoke.hpp"

#include <cairo.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <fstream>

#include "common/files.hpp"
#include "common/json.hpp"
#include "pexa/build_config.hpp"
#include "shell/icon.hpp"

namespace pexa::desk::shell {

namespace {

std::string error_text(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown failure";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace

std::unique_ptr<Smoke> Smoke::from_env(std::string daemon_page) {
  if (!build::kDevOverrides) return nullptr;
  const char* dir = std::getenv("PEXA_DESK_SMOKE_DIR");
  const char* script = std::getenv("PEXA_DESK_SMOKE_SCRIPT");
  if (dir == nullptr || *dir == '\0' || script == nullptr) return nullptr;
  auto text = files::read(script);
  if (!text) return nullptr;
  // An outside web page must open in the system browser, the daemon's own pages nowhere.
  std::vector<std::string> outside = {"https://example.invalid/away", std::move(daemon_page)};
  return std::unique_ptr<Smoke>(new Smoke(dir, std::move(*text), std::move(outside)));
}

void Smoke::write(const std::string& name, const std::string& text) const {
  std::ofstream(dir_ / name, std::ios::binary) << text;
}

void Smoke::page_loaded(WebKitWebView* view) {
  if (started_) return;
  started_ = true;
  view_ = view;
  webkit_web_view_call_async_javascript_function(
      view, script_.c_str(), static_cast<gssize>(script_.size()), nullptr, nullptr, "quorvane-desk-smoke.js",
      nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer self) {
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        auto* smoke = static_cast<Smoke*>(self);
        if (value == nullptr) {
          smoke->write("bridge.json", json::compact(json::Json{{"script_error", error_text(error)}}));
        } else {
          char* text = jsc_value_to_json(value, 0);
          smoke->write("bridge.json", text != nullptr ? text : "null");
          g_free(text);
          g_object_unref(value);
        }
        smoke->snapshot();
      },
      this);
}

void Smoke::snapshot() {
  webkit_web_view_get_snapshot(
      view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer self) {
        auto* smoke = static_cast<Smoke*>(self);
        GError* error = nullptr;
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (surface != nullptr) {
          cairo_surface_write_to_png(surface, (smoke->dir_ / "window.png").c_str());
          cairo_surface_destroy(surface);
          smoke->save_icon();
        } else {
          smoke->write("snapshot_error.txt", error_text(error));
        }
        smoke->leave();
      },
      this);
}

// The window's icon as the desktop draws it, to be looked at beside the window.
void Smoke::save_icon() const {
  if (GdkPixbuf* icon = icon_pixbuf(128)) {
    gdk_pixbuf_save(icon, (dir_ / "icon.png").c_str(), "png", nullptr, nullptr);
    g_object_unref(icon);
  }
}

void Smoke::leave() {
  leaving_ = true;
  const std::string js = "location.href = " + json::compact(json::Json(outside_[refused_.size()])) + "; true";
  webkit_web_view_evaluate_javascript(view_, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void Smoke::navigation_refused(const std::string& uri) {
  if (!leaving_ || refused_.size() >= outside_.size() || uri != outside_[refused_.size()]) return;
  leaving_ = false;
  refused_.push_back(uri);
  // Looked at once the refusal has taken effect.
  g_idle_add(
      +[](gpointer self) -> gboolean {
        auto* smoke = static_cast<Smoke*>(self);
        if (smoke->refused_.size() < smoke->outside_.size()) {
          smoke->leave();
          return G_SOURCE_REMOVE;
        }
        const char* page = webkit_web_view_get_uri(smoke->view_);
        smoke->write("navigation.json", json::compact(json::Json{{"refused", smoke->refused_},
                                                                 {"page", page != nullptr ? page : ""}}));
        smoke->status_ = 0;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      this);
}

}  // namespace pexa::desk::shell
