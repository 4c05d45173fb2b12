/*
 * Runs the window: a GTK loop around one WebKit view whose pages call the commands of the Desk.
 * run() builds the Desk on a separate thread, publishes the Shell through g_shell, creates the
 * window and stays in the loop until it is destroyed. Pages come from the assets inside the
 * program through a custom scheme. A page's message goes through on_bridge_message() to
 * dispatch(), and the result returns through on_main(), because replies and dialogs have to be
 * handled on the loop's thread.
 */
#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "desk/assets.hpp"
#include "desk/commands.hpp"
#include "desk/desk.hpp"
#include "shell/bridge_script.hpp"
#include "shell/icon.hpp"
#include "shell/smoke.hpp"

namespace pexa::desk::shell {

namespace {

constexpr std::string_view kNoDisplay =
    "quorvane-desk: no display: the window needs a graphical session (set DISPLAY or WAYLAND_DISPLAY); "
    "`quorvane-desk mcp` serves agents without one\n";

// Shown when the program was built without the web front end.
constexpr std::string_view kNoFrontEnd =
    "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\"><title>Quorvane PEXA</title></head>"
    "<body style=\"font-family:sans-serif;background:#6e6a65;color:#eee;padding:24px\">"
    "<h1>Quorvane PEXA</h1><p>Веб-интерфейс не был собран в эту программу (ui/dist).</p></body></html>";

// What the callbacks share. The widget pointers stay null until create_window() fills them in;
// smoke may stay empty, so test it before use.
struct Shell {
  std::unique_ptr<Desk> desk;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::unique_ptr<Smoke> smoke;
};

// Set in run() before the window exists. The GTK and WebKit callbacks find the Shell here because
// they are connected without user data.
Shell* g_shell = nullptr;

// The slash after the origin keeps out a longer host name that merely begins like kOrigin. A query
// or fragment directly after the origin does not match.
bool own_origin(std::string_view uri) {
  const std::string origin(kOrigin);
  return uri == origin || uri.rfind(origin + "/", 0) == 0;
}

// Runs `f` on the thread of the event loop: at once when called there, else as soon as the loop
// gets to it.
void on_main(std::function<void()> f) {
  // The function is copied to the heap because it may run after the caller has returned; the last
  // callback deletes it once GLib is done with it.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        // Makes the source run once; otherwise the loop would call the function again and again.
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(f)),
      [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// ---- facilities the commands use, from worker threads ----

Status open_in_browser(const std::string& url) {
  // std::function needs a copyable lambda and a promise can only be moved, hence the shared
  // pointer. A worker blocks in get() until the loop has run the launch; on the loop's own thread
  // on_main() has already run it by then, so on_decide_policy() can call this without a deadlock.
  auto done = std::make_shared<std::promise<Status>>();
  auto answer = done->get_future();
  on_main([url, done] {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      done->set_value(Status());
    } else {
      done->set_value(err(error != nullptr ? std::string(error->message) : "cannot open " + url));
    }
    if (error != nullptr) g_error_free(error);
  });
  return answer.get();
}

using Picked = Result<std::optional<std::string>>;

// A modal native picker; the worker waits on a one-slot channel for the user's answer.
Picked pick(bool folder) {
  // Call this from a worker only. The dialog's response arrives in a later turn of the loop, and
  // get() on the loop's thread would block the very loop that has to deliver it.
  auto slot = std::make_shared<std::promise<Picked>>();
  auto answer = slot->get_future();
  on_main([folder, slot] {
    GtkWindow* parent =
        g_shell != nullptr && g_shell->window != nullptr ? GTK_WINDOW(g_shell->window) : nullptr;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        nullptr, parent, folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    if (!folder) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, "Quorvane Agent Canvas");
      gtk_file_filter_add_pattern(filter, "*.qac");
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
    // A signal handler takes a plain pointer, so a heap copy of the shared pointer carries the
    // promise to it. The handler deletes that copy and drops the dialog's reference, which ends
    // both after one response.
    auto* held = new std::shared_ptr<std::promise<Picked>>(slot);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                       auto* s = static_cast<std::shared_ptr<std::promise<Picked>>*>(p);
                       // Stays empty when the user cancels or no file name can be had; the worker
                       // then gets a successful result without a path, not an error.
                       std::optional<std::string> chosen;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                           chosen = name;
                           g_free(name);
                         }
                       }
                       (*s)->set_value(std::move(chosen));
                       delete s;
                       g_object_unref(d);
                     }),
                     held);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  return answer.get();
}

// ---- the custom scheme ----

void finish_with(WebKitURISchemeRequest* request, std::string bytes, std::string_view mime) {
  // g_bytes_new() copies the data, so WebKit can go on reading the stream after `bytes` is gone.
  // The response and the request take their own references, and those made here are dropped at the
  // end.
  const gsize size = bytes.size();
  GBytes* data = g_bytes_new(bytes.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, std::string(mime).c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  const std::string path = raw_path != nullptr && *raw_path != '\0' ? raw_path : "/";
  // Another host under the same scheme gets the "not found" error below, as does a missing asset.
  if (own_origin(uri)) {
    if (auto asset = load_asset(path)) return finish_with(request, std::move(asset->bytes), asset->mime);
    // The substitute page appears only if no assets were built in at all. With a filled table, an
    // index page that fails to load is reported as an error instead.
    if (asset_table().empty() && (path == "/" || path == "/index.html"))
      return finish_with(request, std::string(kNoFrontEnd), mime_type("/index.html"));
  }
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// ---- the bridge ----

void answer(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
  JSCValue* value = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// The window's key, which only the bridge script in its own top frame holds: 128 random bits.
const std::string& bridge_key() {
  // Made at the first call and then kept for the life of the process, so the script built in
  // create_window() and the check in same_key() use the same key.
  static const std::string key = [] {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
      ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
      // A signal may interrupt the call before it delivers anything; try again with the bytes
      // gathered so far.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) std::abort();  // no randomness: no bridge anyone could use
      got += static_cast<std::size_t>(n);
    }
    std::string hex;
    for (unsigned char b : bytes) {
      // High half first: 0x2f becomes "2f". The 16 bytes give 32 characters from 0-9 and a-f,
      // which meet the rule of bridge_script() that the key needs no quoting.
      hex += "0123456789abcdef"[b >> 4];
      hex += "0123456789abcdef"[b & 15];
    }
    return hex;
  }();
  return key;
}

// Compares in a time that does not depend on where the texts differ.
bool same_key(std::string_view given) {
  const std::string& key = bridge_key();
  // The early return reveals only the length, which is 32 in every run.
  if (given.size() != key.size()) return false;
  unsigned char diff = 0;
  // Collects the differing bits of all positions instead of stopping at the first mismatch.
  for (std::size_t i = 0; i < key.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ key[i]);
  return diff == 0;
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer) {
  std::optional<json::Json> parsed;
  // A message that is not a string, or not valid JSON, leaves `parsed` empty and is refused below
  // like one without a key.
  if (jsc_value_is_string(message)) {
    char* text = jsc_value_to_string(message);
    if (auto v = json::parse(text)) parsed = std::move(*v);
    g_free(text);
  }
  // Only the window's own top frame holds the key: frames inside it (sandboxed, of other origins)
  // reach the same handler but are refused, and so is everything while another page is shown.
  const char* page =
      g_shell != nullptr && g_shell->view != nullptr ? webkit_web_view_get_uri(g_shell->view) : nullptr;
  // The order matters: each test makes the next one valid, from a parsed value to an object, a
  // "key" member and its string type.
  const bool keyed = parsed && parsed->is_object() && parsed->contains("key") && (*parsed)["key"].is_string() &&
                     same_key((*parsed)["key"].get<std::string>());
  // `page` is the address of the view's top page, not of the frame that sent the message; the key
  // has to tell the frames apart. A non-null `page` also proves that g_shell is set, which the
  // dispatch below relies on.
  if (page == nullptr || !own_origin(page) || !keyed) {
    webkit_script_message_reply_return_error_message(reply, "the desktop bridge answers only its own pages");
    return TRUE;
  }
  std::string command;
  json::Json args;
  if (parsed->contains("command") && (*parsed)["command"].is_string()) {
    command = (*parsed)["command"].get<std::string>();
    args = parsed->contains("args") ? (*parsed)["args"] : json::Json();
  }
  // Reached with an empty name when "command" is absent, is not a string or is the empty string.
  if (command.empty()) {
    webkit_script_message_reply_return_error_message(reply, "bad bridge message");
    return TRUE;
  }
  JSCContext* context = jsc_value_get_context(message);
  // The result may come after this handler has returned, so context and reply each get a reference
  // here. The function given to on_main() drops both once the answer is sent; a new way out after
  // this point has to do the same.
  g_object_ref(context);
  webkit_script_message_reply_ref(reply);
  dispatch(*g_shell->desk, command, args, [reply, context](Result<std::string> result) {
    std::string text;
    if (result) {
      // The result is inserted as it stands, so a command must deliver JSON text: 5 becomes
      // {"ok":true,"value":5}. The error text is plain and goes through the JSON writer, which
      // escapes it.
      text = "{\"ok\":true,\"value\":" + *result + "}";
    } else {
      text = json::compact(json::Json{{"ok", false}, {"error", result.error()}});
    }
    // The callback may run on a worker thread, while the JavaScript context and the reply belong
    // to the loop's thread.
    on_main([reply, context, text = std::move(text)] {
      answer(reply, context, text);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  });
  // TRUE tells WebKit that the message is taken care of, even though the reply may follow later.
  return TRUE;
}

// ---- navigation ----

// Pages of other origins never load in the window: https addresses open in the system browser.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  // FALSE leaves other decisions, such as those about responses, to WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw != nullptr ? raw : "";
  const bool inside = own_origin(uri) || uri == "about:blank" || uri == "about:srcdoc";
  // One of the window's own pages may load in place. If it asks for a new window, it goes on to be
  // ignored, and the test for `inside` below keeps it out of the browser too.
  if (inside && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  webkit_policy_decision_ignore(decision);
  // Foreign addresses with another scheme, http or mailto for instance, are dropped without a
  // message.
  if (!inside && uri.rfind("https://", 0) == 0) {
    if (Status s = open_in_browser(uri); !s)
      std::fprintf(stderr, "quorvane-desk: cannot open %s: %s\n", uri.c_str(), s.error().c_str());
  }
  // Told about each navigation ignored here, including one just handed to the browser.
  if (g_shell != nullptr && g_shell->smoke) g_shell->smoke->navigation_refused(uri);
  return TRUE;
}

// Reports a finished load to the smoke object, and only for the window's own pages; about:blank,
// for example, is passed over.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || g_shell == nullptr || !g_shell->smoke) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (uri != nullptr && own_origin(uri)) g_shell->smoke->page_loaded(view);
}

// Order matters here: the scheme, the bridge script and the message handler must be in place
// before the first page is loaded at the end, because that page needs them from its start.
void create_window(Shell& shell) {
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, std::string(kScheme).c_str(), on_scheme_request, nullptr,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Lets WebKit treat the scheme's pages like https ones, as a secure context; the next call lets
  // CORS requests use the scheme.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string own_pages = std::string(kOrigin) + "/*";
  // The list ends with a null pointer. It limits the script, and with it the key, to addresses
  // under kOrigin; the top-frame setting below keeps it out of embedded frames.
  const gchar* allow[] = {own_pages.c_str(), nullptr};
  const std::string bridge = bridge_script(bridge_key());
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  const std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
  // Connected before the handler is registered, so that no message can arrive without a receiver.
  // The part after "::" has to be the name registered in the next line and used inside the script.
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_bridge_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler, nullptr);

  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  // The view holds its own references to both objects.
  g_object_unref(content);
  g_object_unref(context);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window, "main");
  gtk_window_set_role(GTK_WINDOW(window), "main");
  gtk_window_set_title(GTK_WINDOW(window), std::string(shell.desk->variant.window_title()).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), kWindowWidth, kWindowHeight);
  GList* icons = nullptr;
  // A size that cannot be drawn is left out; the window then has fewer icons.
  for (int size : {256, 128, 64, 32, 16})
    if (GdkPixbuf* icon = icon_pixbuf(size)) icons = g_list_append(icons, icon);
  gtk_window_set_icon_list(GTK_WINDOW(window), icons);
  // GTK keeps its own references to the icons, so the list and those made by icon_pixbuf() are
  // released.
  g_list_free_full(icons, g_object_unref);
  gtk_container_add(GTK_CONTAINER(window), view);
  // Closing the window destroys it, which ends gtk_main() in run().
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // Stored before the load starts, since on_bridge_message() refuses messages while `view` is
  // null.
  shell.window = window;
  shell.view = WEBKIT_WEB_VIEW(view);
  webkit_web_view_load_uri(shell.view, (std::string(kOrigin) + "/index.html").c_str());
  gtk_widget_show_all(window);
}

// The application context, built on a start-up thread with an 8 MiB stack.
struct StartUp {
  // run() needs this set and `failure` empty. Both can be set at once: damaged assets are found
  // after the Desk has been built.
  std::unique_ptr<Desk> desk;
  std::string failure;
};

// Writes to the StartUp on the stack of run(), which reads it only after pthread_join(), so no
// lock is needed. Exceptions are turned into text here, because one that left a thread function
// would end the process.
void* build_context(void* p) {
  auto* out = static_cast<StartUp*>(p);
  try {
    Platform platform;
    platform.open_url = open_in_browser;
    platform.pick_folder = [] { return pick(true); };
    platform.pick_qac_file = [] { return pick(false); };
    out->desk = Desk::from_env(std::move(platform));
    // An empty table is accepted, as on_scheme_request() has a substitute page for it; a filled
    // one must yield its index page.
    if (!asset_table().empty() && !load_asset("/index.html"))
      out->failure = "the front end carried inside is damaged";
  } catch (const std::exception& e) {
    out->failure = e.what();
  }
  return nullptr;
}

}  // namespace

// Returns 1 without a display or a start-up thread and 101 if the Desk cannot be built. Once the
// window has been shown it does not return: the process ends here with the smoke object's status,
// or 0 without one.
int run(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs(std::string(kNoDisplay).c_str(), stderr);
    return 1;
  }
  StartUp context;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context, &context);
  pthread_attr_destroy(&attr);
  // pthread_create() returns the error number and does not set errno, hence strerror(rc).
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    return 1;
  }
  pthread_join(thread, nullptr);
  if (!context.desk || !context.failure.empty()) {
    std::fprintf(stderr, "quorvane-desk: cannot build the application context: %s\n",
                 context.failure.c_str());
    return 101;
  }

  static Shell shell;  // lives until the process ends
  shell.desk = std::move(context.desk);
  shell.smoke =
      Smoke::from_env("http://127.0.0.1:" + std::to_string(shell.desk->supervisor.daemon_port()) + "/");
  // Must precede create_window(), whose callbacks look up the Shell here.
  g_shell = &shell;
  // The window set-up: the token folder, a running daemon (up to about 10 s), then the window.
  shell.desk->window_setup();
  create_window(shell);
  gtk_main();
  // The daemon keeps running; commands still at work are not waited for.
  std::fflush(stdout);
  // _exit() skips the flushing of stdio as well as static destructors, so output is flushed by
  // hand, and the Desk is not destroyed under commands that still run on other threads.
  std::fflush(stderr);
  ::_exit(shell.smoke ? shell.smoke->status() : 0);
}

}  // namespace pexa::desk::shell
