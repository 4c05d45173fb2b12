/*
 * Drives a development run of the desktop window as one chain of asynchronous steps on the GTK
 * main loop. The first loaded page starts the script; its callback takes the snapshot, whose
 * callback starts on the links. Each link is placed, clicked and settled either by the window's
 * decision or by a timeout, and then the page is sent to the outside addresses in turn until the
 * results are written and the loop is stopped. The position in the chain is kept in link_,
 * clicking_, leaving_ and the length of refused_. The callbacks carry a bare pointer to the Smoke
 * object, so it must outlive the loop.
 */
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

// Takes over the error: the message is copied out before the GError is freed, so the caller must
// not use or free it afterwards.
std::string error_text(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown failure";
  if (error != nullptr) g_error_free(error);
  return text;
}

const char* name_of(Navigation what) {
  switch (what) {
    case Navigation::kFollow:
      return "follow";
    case Navigation::kOpener:
      return "opener";
    case Navigation::kBrowser:
      return "browser";
    case Navigation::kRefuse:
      return "refuse";
  }
  return "?";
}

// Where the links are put, and clicked: well inside the view.
constexpr int kLinkX = 60, kLinkY = 40;

// A pointer event of the view's own window at the link, as the display server would deliver it.
void pointer_event(GtkWidget* view, GdkEventType type, guint button, guint state) {
  // The view must already be realized, because a GTK widget has no GdkWindow before that.
  GdkWindow* window = gtk_widget_get_window(view);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(view)));
  GdkEvent* event = gdk_event_new(type);
  int root_x = 0, root_y = 0;
  gdk_window_get_root_coords(window, kLinkX, kLinkY, &root_x, &root_y);
  auto place = [&](auto& e) {
    // The event owns a reference to its window, which gdk_event_free drops again; without the
    // extra reference the view's own one would be lost.
    e.window = GDK_WINDOW(g_object_ref(window));
    e.time = GDK_CURRENT_TIME;
    e.x = kLinkX;
    e.y = kLinkY;
    e.x_root = root_x;
    e.y_root = root_y;
    e.state = state;
  };
  if (type == GDK_MOTION_NOTIFY) {
    place(event->motion);
  } else {
    place(event->button);
    event->button.button = button;
  }
  gdk_event_set_device(event, pointer);
  // Handlers run inside this call, so a navigation decision may arrive before it returns.
  gtk_main_do_event(event);
  gdk_event_free(event);
}

}  // namespace

std::unique_ptr<Smoke> Smoke::from_env(std::string daemon_page) {
  if (!build::kDevOverrides) return nullptr;
  const char* dir = std::getenv("PEXA_DESK_SMOKE_DIR");
  const char* script = std::getenv("PEXA_DESK_SMOKE_SCRIPT");
  // A null result means that no smoke run takes place. An unreadable script or a links file that
  // is not a JSON array also ends here, rather than starting a run with part of its input.
  if (dir == nullptr || *dir == '\0' || script == nullptr) return nullptr;
  auto text = files::read(script);
  if (!text) return nullptr;
  json::Json links = json::Json::array();
  if (const char* file = std::getenv("PEXA_DESK_SMOKE_LINKS"); file != nullptr && *file != '\0') {
    auto listed = files::read(file);
    if (!listed) return nullptr;
    auto parsed = json::parse(*listed);
    if (!parsed || !parsed->is_array()) return nullptr;
    links = std::move(*parsed);
  }
  // An outside web page must open in the system browser, the daemon's own pages nowhere.
  std::vector<std::string> outside = {"https://example.invalid/away", std::move(daemon_page)};
  return std::unique_ptr<Smoke>(new Smoke(dir, std::move(*text), std::move(links), std::move(outside)));
}

void Smoke::write(const std::string& name, const std::string& text) const {
  std::ofstream(dir_ / name, std::ios::binary) << text;
}

void Smoke::page_loaded(WebKitWebView* view) {
  // Later page loads, such as one caused by a followed link, must not start the chain a second
  // time.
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
        // A null value means the script failed and error is set. Both outcomes are written to
        // bridge.json and both go on to the snapshot, so a failing script does not stall the run.
        if (value == nullptr) {
          smoke->write("bridge.json", json::compact(json::Json{{"script_error", error_text(error)}}));
        } else {
          char* text = jsc_value_to_json(value, 0);
          // A result without a JSON form is recorded as null, which keeps the file parsable.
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
        // Reached with or without a picture, so the links are tried even when the snapshot failed.
        smoke->next_link();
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

// Puts the next link of the list at a known place on the page, then clicks it.
void Smoke::next_link() {
  // An empty list, or the end of it, leads straight on to the outside addresses.
  if (link_ >= links_.size()) return leave();
  const json::Json& l = links_[link_];
  // Compact JSON text doubles as a quoted JavaScript literal, so quotes inside an address cannot
  // end the string early. A target of _blank, for example, yields: if ("_blank") a.target =
  // "_blank".
  const std::string href = json::compact(json::Json(l.value("href", ""))),
                    target = json::compact(json::Json(l.value("target", "")));
  // The previous link is removed first, so one smoke link at most is on the page. The new one
  // covers 240 by 120 pixels from the top left corner, which takes in the click point at 60, 40,
  // and its z-index lifts it above the page's content.
  const std::string js =
      "(() => { document.querySelectorAll('a.smoke-link').forEach((a) => a.remove());"
      "const a = document.createElement('a');"
      "a.className = 'smoke-link'; a.textContent = 'link'; a.href = " +
      href + "; if (" + target + ") a.target = " + target +
      ";"
      "a.style.cssText = 'position:fixed;left:0;top:0;width:240px;height:120px;display:block;"
      "z-index:2147483647;background:#fff';"
      "document.body.appendChild(a); return true; })()";
  webkit_web_view_evaluate_javascript(
      view_, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
      +[](GObject*, GAsyncResult*, gpointer self) {
        // A moment for the page to lay the link out before the pointer reaches it.
        g_timeout_add(
            100,
            +[](gpointer smoke) -> gboolean {
              static_cast<Smoke*>(smoke)->click_link();
              return G_SOURCE_REMOVE;
            },
            self);
      },
      this);
}

void Smoke::click_link() {
  const json::Json& l = links_[link_];
  guint state = 0;
  // Names add up to one mask: ["ctrl", "shift"] gives GDK_CONTROL_MASK | GDK_SHIFT_MASK. Entries
  // that are not strings, and unknown names, add nothing.
  for (const auto& m : l.value("modifiers", json::Json::array())) {
    const std::string name = m.is_string() ? m.get<std::string>() : "";
    if (name == "ctrl") state |= GDK_CONTROL_MASK;
    if (name == "shift") state |= GDK_SHIFT_MASK;
    if (name == "alt") state |= GDK_MOD1_MASK;
    if (name == "meta") state |= GDK_META_MASK;
  }
  const guint button = l.value("button", 1u);
  // A release event reports the button as still held, so its mask is added to the release alone
  // and not to the press.
  const guint held = button == 1 ? GDK_BUTTON1_MASK : button == 2 ? GDK_BUTTON2_MASK : GDK_BUTTON3_MASK;
  // Set, like the timeout, before the events are sent, because the decision can come while they
  // are still being dispatched.
  clicking_ = true;
  // A click that leads nowhere gets no decision at all.
  click_timeout_ = g_timeout_add_seconds(
      5,
      +[](gpointer self) -> gboolean {
        auto* smoke = static_cast<Smoke*>(self);
        // This source ends by its own return value; clearing the id keeps link_done from removing
        // it as well.
        smoke->click_timeout_ = 0;
        smoke->link_done(json::Json{{"decision", "none"}, {"opened", false}});
        return G_SOURCE_REMOVE;
      },
      this);
  GtkWidget* view = GTK_WIDGET(view_);
  // The pointer moves onto the link first, as it would with a real mouse, and is then pressed and
  // released there.
  pointer_event(view, GDK_MOTION_NOTIFY, 0, state);
  pointer_event(view, GDK_BUTTON_PRESS, button, state);
  pointer_event(view, GDK_BUTTON_RELEASE, button, state | held);
}

// Reached from the decision or from the timeout, whichever comes first; clicking_ turns the later
// one away, so link_ advances once for each click.
void Smoke::link_done(json::Json outcome) {
  if (!clicking_) return;
  clicking_ = false;
  if (click_timeout_ != 0) g_source_remove(click_timeout_);
  click_timeout_ = 0;
  outcome["href"] = links_[link_].value("href", "");
  clicked_.push_back(std::move(outcome));
  ++link_;
  // The next link waits for an idle moment, so that the caller, possibly still handling a
  // navigation, returns first.
  g_idle_add(
      +[](gpointer self) -> gboolean {
        static_cast<Smoke*>(self)->next_link();
        return G_SOURCE_REMOVE;
      },
      this);
}

// The number of refusals so far is the index of the next address: none refused means outside_[0],
// one refused means outside_[1]. The chain goes on from navigation_decided.
void Smoke::leave() {
  leaving_ = true;
  const std::string js = "location.href = " + json::compact(json::Json(outside_[refused_.size()])) + "; true";
  webkit_web_view_evaluate_javascript(view_, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void Smoke::navigation_decided(const std::string& uri, Navigation what, bool opened) {
  // The comparison is by exact text, so the links file must spell an address the way the
  // navigation reports it; otherwise the click ends as "none" after five seconds.
  if (clicking_ && uri == links_[link_].value("href", "")) {
    link_done(json::Json{{"decision", name_of(what)}, {"opened", opened}});
    return;
  }
  if (what == Navigation::kFollow) return;
  // Counts just the address now being tried, and once: leaving_ is cleared below, so a repeated
  // report is ignored.
  if (!leaving_ || refused_.size() >= outside_.size() || uri != outside_[refused_.size()]) return;
  leaving_ = false;
  refused_.push_back(uri);
  // Looked at once the refusal has taken effect.
  g_idle_add(
      +[](gpointer self) -> gboolean {
        auto* smoke = static_cast<Smoke*>(self);
        // With two addresses, the first refusal makes the size 1 and leads to leave(); the second
        // makes it 2 and leads to finish().
        if (smoke->refused_.size() < smoke->outside_.size()) {
          smoke->leave();
          return G_SOURCE_REMOVE;
        }
        smoke->finish();
        return G_SOURCE_REMOVE;
      },
      this);
}

void Smoke::finish() {
  const char* page = webkit_web_view_get_uri(view_);
  write("navigation.json",
        json::compact(
            json::Json{{"refused", refused_}, {"page", page != nullptr ? page : ""}, {"links", clicked_}}));
  // The status stays 1 until this point, so a loop that ends earlier reports failure.
  status_ = 0;
  gtk_main_quit();
}

}  // namespace pexa::desk::shell
