// The desktop form of the window and its web view: GTK 3 + WebKitGTK 4.1.
// The page is served from the assets compiled into the executable ("velloran://app/…"), local
// media over loopback HTTP (MediaServer: scope-checked, with Range answers; the view's media
// player cannot fetch an app scheme), page calls arrive through the "vlInvoke" script message
// handler and events go back by evaluation.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <fmt/core.h>

#include "platform/json_nesting.h"
#include "platform/event_script.h"
#include "platform/home_dir.h"
#include "platform/chooser_folder.h"
#include "platform/ui_assets.h"
#include "platform/asset_scope.h"
#include "platform/media_server.h"
#include "platform/desktop_forms.h"

namespace vl::platform {
namespace {

// The closing slash belongs to the test, so a host that merely begins with "app" does not match.
// on_app_scheme keeps that slash as the first character of the asset path.
constexpr const char* kAppPrefix = "velloran://app/";
// Local media come from the loopback origin of the media server ("{0}").
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' {0} blob: data:; media-src 'self' {0} blob:; "
    "style-src 'self' 'unsafe-inline'; script-src 'self'";
constexpr const char* kNotFromPage = "Commands are only accepted from the Velloran page.";

// window.__VL_BRIDGE__, injected at document start into the top frame.
constexpr const char* kBridgeScript = R"JS((function () {
  "use strict";
  if (window.__VL_BRIDGE__) return;
  const MEDIA_PREFIX = @MEDIA_PREFIX@;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vlInvoke;
  const listeners = new Map();
  let nextListener = 1;
  function errorText(error) {
    if (typeof error === "string") return error;
    if (error && typeof error.message === "string") return error.message;
    return String(error);
  }
  function invoke(cmd, args) {
    if (!channel) return Promise.reject("The desktop bridge is not available.");
    let sent;
    try {
      sent = channel.postMessage({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(errorText(error));
    }
    return Promise.resolve(sent).then(
      (value) => (value === undefined ? null : value),
      (error) => { throw errorText(error); });
  }
  function listen(name, handler) {
    const key = String(name);
    const id = nextListener++;
    if (!listeners.has(key)) listeners.set(key, []);
    listeners.get(key).push({ id, handler });
    return Promise.resolve(function unlisten() {
      const list = listeners.get(key);
      if (!list) return;
      const at = list.findIndex((entry) => entry.id === id);
      if (at >= 0) list.splice(at, 1);
    });
  }
  function dispatch(name, payload) {
    const list = (listeners.get(String(name)) || []).slice();
    for (const entry of list) {
      try {
        entry.handler({ event: name, payload });
      } catch (error) {
        console.error(error);
      }
    }
  }
  const currentWindow = Object.freeze({
    innerSize: () => invoke("plugin:window|inner_size", {}),
    outerSize: () => invoke("plugin:window|outer_size", {}),
    scaleFactor: () => invoke("plugin:window|scale_factor", {}),
    setSize: (size) => invoke("plugin:window|set_size", size),
    setMinSize: (size) => invoke("plugin:window|set_min_size", size),
    setResizable: (resizable) => invoke("plugin:window|set_resizable", resizable),
  });
  const bridge = Object.freeze({
    invoke,
    listen,
    convertFileSrc: (path) => MEDIA_PREFIX + encodeURIComponent(String(path)),
    currentWindow,
    __dispatch: dispatch,
  });
  Object.defineProperty(window, "__VL_BRIDGE__", { value: bridge, writable: false, configurable: false });
})();)JS";

// A null text counts as no match, so callers can pass the result of a WebKit getter without
// checking it first.
bool starts_with(const char* text, const char* prefix) {
  return text && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// A page call waiting for its answer. The reply object is kept alive until answered, so an
// answer that comes after the view is gone finds it still valid (and is then dropped).
struct PendingReply {
  // A reference of its own, taken in on_script_message and released by the destructor.
  WebKitScriptMessageReply* reply = nullptr;
  // Also an owned reference; answer() needs the context to turn JSON text into a script value.
  JSCContext* context = nullptr;
  // Shared with the desktop, whose on_view_destroy sets it to false. The flag is read before the
  // reply object is used to send something to the page.
  std::shared_ptr<bool> view_alive;
  // Set by the first answer() and never reset. It is a plain bool because answers and destruction
  // both happen on the main thread.
  bool answered = false;

  // With ok set, text is JSON and resolves the page's promise; otherwise text is the plain error
  // message that rejects it. Call it on the main thread.
  void answer(bool ok, const std::string& text) {
    if (answered) return;
    answered = true;
    if (!*view_alive) return;
    if (ok) {
      JSCValue* value = jsc_value_new_from_json(context, text.c_str());
      if (value) {
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
        return;
      }
      // No value could be made from the text. The call has to be rejected here, because answered
      // is already set and the destructor would therefore stay silent.
      webkit_script_message_reply_return_error_message(reply, "The answer to this call could not be read.");
      return;
    }
    webkit_script_message_reply_return_error_message(reply, text.c_str());
  }
  ~PendingReply() {
    // A call whose answer was dropped somewhere must still settle in the page.
    if (!answered && *view_alive) webkit_script_message_reply_return_error_message(reply, "The call ended without an answer.");
    // The references are given back even when the view is gone; only the sending of an answer
    // depends on view_alive.
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

// The window, its web view and the GTK main loop behind the Desktop interface. The order is init,
// create_window, run_loop. Toolkit calls belong on the thread that ran init; post_to_main is the
// way in from other threads. The signal handlers are static functions that receive the object as
// their data pointer, so the object must outlive the widgets and sources it is connected to.
class GtkDesktop final : public Desktop {
 public:
  // The calling thread becomes the main thread that on_main_thread() compares against.
  // gtk_init_check reports a missing display by returning false, where gtk_init would end the
  // process, so the caller can still handle the error.
  bool init(std::string* error) override {
    main_thread_ = std::this_thread::get_id();
    if (!gtk_init_check(nullptr, nullptr)) {
      if (error) *error = "cannot open display";
      return false;
    }
    initialised_ = true;
    // GLib delivers these signals from the main loop, not in signal context, so on_signal may run
    // hooks and take locks like an ordinary callback.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, &GtkDesktop::on_signal, this);
    return true;
  }

  // Does nothing before a successful init or while a window exists. The media server must start
  // before the policy and the bridge script are built, because both contain its address, and the
  // page is loaded last, when its handlers are connected. The window is built hidden; show_window
  // makes it appear.
  void create_window(const WindowConfig& config, DesktopHooks hooks) override {
    if (!initialised_ || window_) return;
    hooks_ = std::move(hooks);
    auto home = vl::home_dir();
    // The folder need not exist yet: the scope keeps such an entry pending and resolves it once it
    // appears.
    if (home) scope_.allow_folder(*home + "/Library/Caches/com.dorwen.velloran.standalone/proxies");

    WebKitWebContext* context = webkit_web_context_get_default();
    // The default web context outlasts a window, so the scheme, the media server and the policy
    // text are set up for the first window and reused for later ones.
    if (!schemes_registered_) {
      schemes_registered_ = true;
      webkit_web_context_register_uri_scheme(context, "velloran", &GtkDesktop::on_app_scheme, this, nullptr);
      WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
      webkit_security_manager_register_uri_scheme_as_secure(security, "velloran");
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "velloran");
      std::string cause;
      // A media server that fails to start is reported but does not stop the window from opening;
      // the page itself comes from the app scheme and does not depend on it.
      if (!media_.start(&cause)) std::fprintf(stderr, "Velloran: local media cannot be shown: %s\n", cause.c_str());
      // The origin fills both places marked {0}, for images and for media. on_app_scheme sends the
      // finished text along with index.html, so it must be ready before the page is loaded.
      content_security_policy_ = fmt::format(kContentSecurityPolicy, media_.origin());
    }
    // Automation has to be allowed on the context, and the view has to be created as controlled by
    // automation further down; on_automation_view then hands that same view to the session.
    if (config.automation) {
      webkit_web_context_set_automation_allowed(context, TRUE);
      g_signal_connect(context, "automation-started", G_CALLBACK(&GtkDesktop::on_automation_started), this);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string bridge = kBridgeScript;
    // dump() adds the quotes and escapes, so the placeholder turns into a complete JavaScript
    // string literal. The script text contains the placeholder, which is why the result of find()
    // is used without a check.
    bridge.replace(bridge.find("@MEDIA_PREFIX@"), std::strlen("@MEDIA_PREFIX@"), nlohmann::json(media_.url_prefix()).dump());
    WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // The signal is connected before the handler is registered, so that no message can arrive
    // while nobody listens. The detail after "::" must equal the registered name and the name the
    // bridge script looks up.
    g_signal_connect(content, "script-message-with-reply-received::vlInvoke", G_CALLBACK(&GtkDesktop::on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "vlInvoke", nullptr);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, config.title.c_str());
    gtk_window_set_default_size(window_, config.width, config.height);
    gtk_window_set_resizable(window_, TRUE);
    gtk_window_set_position(window_, GTK_WIN_POS_NONE);
    min_width_ = config.min_width;
    min_height_ = config.min_height;
    apply_min_size();

    // This colour stays in force when the configured one does not parse. Parsing goes into a
    // separate variable so that a failed attempt cannot disturb it. The result is used for the
    // window's CSS and for the web view, which keeps both the same before the page paints.
    GdkRGBA background{13.0 / 255, 13.0 / 255, 17.0 / 255, 1.0};
    GdkRGBA parsed;
    if (gdk_rgba_parse(&parsed, config.background.c_str())) background = parsed;
    gchar* colour = gdk_rgba_to_string(&background);
    std::string css = fmt::format("window {{ background-color: {}; }}", colour);
    g_free(colour);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The style context holds its own reference to the provider, so the one from creation can be
    // dropped.
    g_object_unref(provider);

    // The context, the content manager and the automation flag can be set only while the view is
    // being constructed, hence g_object_new with properties instead of later setters.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                         "is-controlled-by-automation", config.automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);  // the view holds it
    webkit_web_view_set_background_color(view_, &background);
    // Each view gets a fresh flag. Calls still pending from an earlier view keep that view's flag,
    // which stays false, and so cannot answer into the new one.
    view_alive_ = std::make_shared<bool>(true);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkDesktop::on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkDesktop::on_load_changed), this);
    g_signal_connect(view_, "destroy", G_CALLBACK(&GtkDesktop::on_view_destroy), this);
    // Adds the URI targets to what the view accepts as a drop destination; the four handlers below
    // decide which drags are taken from WebKit.
    gtk_drag_dest_add_uri_targets(GTK_WIDGET(view_));
    g_signal_connect(view_, "drag-motion", G_CALLBACK(&GtkDesktop::on_drag_motion), this);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(&GtkDesktop::on_drag_leave), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(&GtkDesktop::on_drag_drop), this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(&GtkDesktop::on_drag_data_received), this);

    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkDesktop::on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkDesktop::on_window_destroy), this);

    // Until the page has loaded (the web process starts first, seconds on a busy machine) the
    // window shows a still of the shell drawn here: the header bar with the title and a line
    // saying the app is starting, never an empty rectangle.
    GtkWidget* overlay = gtk_overlay_new();
    // The view is the overlay's main child and the still lies on top of it, so removing the still
    // uncovers the page without a change of layout.
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view_));
    splash_ = gtk_drawing_area_new();
    splash_title_ = config.title;
    g_signal_connect(splash_, "draw", G_CALLBACK(&GtkDesktop::on_splash_draw), this);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), splash_);
    g_signal_connect(window_, "map-event", G_CALLBACK(&GtkDesktop::on_window_mapped), this);
    // Connected to run after the default drawing, so that the report of the first paint comes when
    // the children have been drawn.
    g_signal_connect_after(window_, "draw", G_CALLBACK(&GtkDesktop::on_window_drawn), this);
    gtk_container_add(GTK_CONTAINER(window_), overlay);
    // Shows the overlay and what it contains but not the window itself, which stays hidden until
    // show_window is called.
    gtk_widget_show_all(overlay);
    // Loading starts last, so the bridge, the policy decision and the load signals are in place
    // for the very first request.
    webkit_web_view_load_uri(view_, config.page_url.c_str());
  }

  bool has_window() const override { return window_ != nullptr; }
  void show_window() override {
    if (window_) gtk_widget_show(GTK_WIDGET(window_));
  }
  void hide_window() override {
    if (window_) gtk_widget_hide(GTK_WIDGET(window_));
  }
  void unminimize_window() override {
    if (window_) gtk_window_deiconify(window_);
  }
  void focus_window() override {
    if (window_) gtk_window_present(window_);
  }
  // Tells whether the window is shown or hidden in GTK's sense: a minimised window still counts as
  // visible.
  bool window_visible() const override { return window_ && gtk_widget_get_visible(GTK_WIDGET(window_)); }
  bool window_focused() const override { return window_ && gtk_window_is_active(window_); }
  // The accessory policy is expressed as a request to leave the window out of the task bar; the
  // window manager decides whether to follow it.
  void set_activation_policy(ActivationPolicy policy) override {
    if (window_) gtk_window_set_skip_taskbar_hint(window_, policy == ActivationPolicy::accessory);
  }
  // Presenting also shows a window that was hidden, so this covers the hidden and the minimised
  // state alike.
  void unhide_app() override {
    if (!window_) return;
    gtk_window_deiconify(window_);
    gtk_window_present(window_);
  }

  // True means that the script was handed to the view, not that it ran without error: the outcome
  // arrives later in on_evaluated and is dropped there. Without a view the call fails and fills
  // error when one was given. Call it on the main thread.
  bool evaluate(const std::string& script, std::string* error) override {
    if (!view_) {
      if (error) *error = "the main window is gone";
      return false;
    }
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, &GtkDesktop::on_evaluated, nullptr);
    return true;
  }

  // The events travel in one script, so a batch costs a single evaluation. An empty batch succeeds
  // even when the view is gone.
  bool deliver_events(const std::vector<std::pair<std::string, std::string>>& events, std::string* error) override {
    if (events.empty()) return true;
    return evaluate(vl::event_dispatch_script(events), error);
  }

  // May be called from any thread. Functions run in the order they were queued. Only the call that
  // finds no drain scheduled adds a source: three posts before the loop gets round to it give one
  // drain that runs three functions.
  void post_to_main(std::function<void()> fn) override {
    bool schedule = false;
    {
      std::lock_guard<std::mutex> lock(posted_mutex_);
      posted_.push_back(std::move(fn));
      if (!drain_scheduled_) {
        drain_scheduled_ = true;
        schedule = true;
      }
    }
    // Added after the lock is released. Default priority, unlike the usual idle priority, keeps
    // posted work from waiting behind redraws.
    if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, &GtkDesktop::drain_posted, this, nullptr);
  }

  // A quit() that came before the loop started is honoured: after quit(3) this returns 3 at once
  // without running a loop.
  int run_loop() override {
    if (quit_called_) return status_;
    loop_ = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    return status_;
  }

  // The status is stored before the loop is told to stop, because run_loop returns it as soon as
  // the loop ends. With no loop running, only the flag and the status are left for run_loop to
  // find.
  void quit(int status) override {
    status_ = status;
    quit_called_ = true;
    if (loop_) g_main_loop_quit(loop_);
  }

  // Returns at once and replies later from the response handler, so the main loop keeps running
  // while the dialog is open. A kind other than message, open and save is answered with an error
  // straight away.
  void show_dialog(const std::string& kind, const nlohmann::json& options, ReplyFn reply) override {
    if (kind == "message") return show_message(options, std::move(reply));
    if (kind != "open" && kind != "save") return reply(false, fmt::format("command plugin:dialog|{} not found", kind));
    bool save = kind == "save";
    // A missing key, a value of another type, or options that are no object read as an empty
    // string, so a sloppy call gets defaults instead of an exception.
    auto text = [&](const char* key) -> std::string {
      auto it = options.is_object() ? options.find(key) : options.end();
      return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // Reads as false under the same conditions: only a real JSON true switches an option on, not 1
    // or "true".
    auto flag = [&](const char* key) {
      auto it = options.is_object() ? options.find(key) : options.end();
      return it != options.end() && it->is_boolean() && it->get<bool>();
    };
    // Both options apply to open dialogs; a save dialog ignores them and names a single file.
    bool directory = !save && flag("directory");
    bool multiple = !save && flag("multiple");
    GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = text("title");
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), window_, action,
                                                               save ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    gtk_file_chooser_set_create_folders(chooser, save || flag("canCreateDirectories"));
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    // The chooser opens on the caller's folder, else the last folder used, else home (never on
    // GTK's "Recent" list, where a folder chooser cannot accept anything).
    std::string default_path = text("defaultPath");
    auto home = vl::home_dir();
    std::string start = chooser_start_folder(default_path, last_chooser_folder_, home ? *home : std::string());
    if (!start.empty()) gtk_file_chooser_set_current_folder(chooser, start.c_str());
    // Only the last component is proposed as the name. For "/a/b/cut.mov", with "/a/b" an existing
    // folder, the chooser opens on "/a/b" and suggests "cut.mov"; for a bare "cut.mov" it opens on
    // the remembered or home folder with the same suggestion.
    if (save && !default_path.empty()) {
      gchar* base = g_path_get_basename(default_path.c_str());
      gtk_file_chooser_set_current_name(chooser, base);
      g_free(base);
    }
    auto filters = options.is_object() ? options.find("filters") : options.end();
    if (filters != options.end() && filters->is_array()) {
      for (const auto& entry : *filters) {
        // An entry of the wrong shape is passed over before a filter is created for it, so nothing
        // has to be released.
        if (!entry.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        auto name = entry.find("name");
        if (name != entry.end() && name->is_string()) gtk_file_filter_set_name(filter, name->get<std::string>().c_str());
        auto extensions = entry.find("extensions");
        if (extensions != entry.end() && extensions->is_array()) {
          for (const auto& ext : *extensions) {
            // Extensions come without the dot: "mov" becomes the pattern "*.mov".
            if (ext.is_string()) gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
          }
        }
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
      }
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // Carries the reply to on_file_response, which deletes it. The desktop pointer lets that
    // handler store the folder used.
    auto* pending = new DialogReply{std::move(reply), multiple, this, directory};
    g_signal_connect(dialog, "response", G_CALLBACK(&GtkDesktop::on_file_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  void allow_asset_folder(const std::string& folder) override { scope_.allow_folder(folder); }
  void allow_asset_file(const std::string& file) override { scope_.allow_file(file); }
  // This form has no progress display, so the value is accepted and ignored.
  void set_progress(std::optional<unsigned>) override {}

 private:
  // What a dialog's response handler needs to answer the caller. It is allocated when the dialog
  // is shown and deleted by the handler after its one reply.
  struct DialogReply {
    ReplyFn reply;
    bool multiple;
    GtkDesktop* desktop = nullptr;  // the chooser's owner, which remembers the folder used
    bool folders = false;
  };

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  // Uses the stored minimum, so create_window and the page's set_min_size go through the same
  // path. The hints are in logical pixels.
  void apply_min_size() {
    if (!window_) return;
    GdkGeometry hints{};
    hints.min_width = min_width_;
    hints.min_height = min_height_;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }

  // Shows the box without a nested loop and replies from on_message_response. "Ok" gives a single
  // button; another value, or none, gives OK and Cancel.
  void show_message(const nlohmann::json& options, ReplyFn reply) {
    auto text = [&](const char* key) -> std::string {
      auto it = options.is_object() ? options.find(key) : options.end();
      return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string buttons = text("buttons");
    GtkButtonsType type = buttons == "Ok" ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL;
    // The message is passed as an argument of "%s", never as the format itself.
    GtkWidget* dialog = gtk_message_dialog_new(window_, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               GTK_MESSAGE_QUESTION, type, "%s", text("message").c_str());
    std::string title = text("title");
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    // The desktop pointer stays null here, since a message box has no folder to remember.
    auto* pending = new DialogReply{std::move(reply), false};
    g_signal_connect(dialog, "response", G_CALLBACK(&GtkDesktop::on_message_response), pending);
    gtk_widget_show(dialog);
  }

  static void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<DialogReply*>(data);
    // The reply text is JSON, hence the inner quotes. Every response other than OK counts as
    // Cancel, including the one GTK sends when the box is closed or dismissed with Escape.
    pending->reply(true, response == GTK_RESPONSE_OK ? "\"Ok\"" : "\"Cancel\"");
    delete pending;
    gtk_widget_destroy(GTK_WIDGET(dialog));
  }

  static void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<DialogReply*>(data);
    // Stays null when the user cancels. A cancelled chooser is thus a successful call with the
    // answer null, not an error.
    nlohmann::json answer = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
      GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
      nlohmann::json list = nlohmann::json::array();
      for (GSList* it = names; it; it = it->next) {
        list.push_back(static_cast<const char*>(it->data));
      }
      g_slist_free_full(names, g_free);
      // The first name decides the folder to remember: "/a/b/c.mov" leaves "/a/b", while a folder
      // chooser that returned "/a/b" leaves "/a/b" itself. An empty list leaves the remembered
      // folder as it was.
      if (pending->desktop && !list.empty()) {
        pending->desktop->last_chooser_folder_ = chooser_used_folder(list.front().get<std::string>(), pending->folders);
      }
      // The shape follows the request, not the number chosen: with multiple set, one file still
      // gives an array of one; without it the answer is a plain string.
      if (pending->multiple) answer = list;
      else if (!list.empty()) answer = list.front();
    }
    // File names need not be valid UTF-8, and a strict dump would throw inside a GTK callback.
    // Invalid bytes are replaced instead.
    pending->reply(true, answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    delete pending;
    // A native chooser is no widget that its parent window would destroy, so the reference
    // obtained in show_dialog is dropped here.
    g_object_unref(dialog);
  }

  // --- page calls -------------------------------------------------------------------------

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    // A call passes through fixed stages: wrap the reply, limit the nesting, parse, check the
    // command name, check the page's address, then dispatch. Each refusal goes through reply_fn,
    // so the page's promise is settled whichever stage stops the call.
    auto* self = static_cast<GtkDesktop*>(data);
    // The reply function may be called, copied and dropped on any thread; the answer and the
    // release of the reply object (which settles a call nobody answered) happen on the main
    // thread, and only the first answer counts.
    auto* raw = new PendingReply{};
    raw->reply = webkit_script_message_reply_ref(reply);
    raw->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    // Without a view the flag starts out false, so the answer is dropped instead of being sent.
    raw->view_alive = self->view_alive_ ? self->view_alive_ : std::make_shared<bool>(false);
    // Runs when the last copy of the reply function is gone. From another thread the deletion is
    // queued on the main loop, because the destructor may still send an error and releases WebKit
    // objects. Capturing self relies on the desktop being the static object in gtk_desktop().
    std::shared_ptr<PendingReply> pending(raw, [self](PendingReply* p) {
      if (self->on_main_thread()) {
        delete p;
        return;
      }
      g_idle_add(
          [](gpointer q) -> gboolean {
            delete static_cast<PendingReply*>(q);
            return G_SOURCE_REMOVE;
          },
          p);
    });
    // Shared by the copies of the reply function. The exchange is atomic because two threads may
    // try to answer at once; the loser returns without touching the pending reply.
    auto claimed = std::make_shared<std::atomic<bool>>(false);
    ReplyFn reply_fn = [self, pending, claimed](bool ok, const std::string& text) {
      if (claimed->exchange(true)) return;
      // An answer from another thread travels with its own reference to the pending reply, which
      // keeps it alive until the queue is drained.
      if (self->on_main_thread()) pending->answer(ok, text);
      else self->post_to_main([pending, ok, text] { pending->answer(ok, text); });
    };
    // Gives up the local reference so that the reply function and its copies are the sole owners.
    // Once the last of them is dropped unanswered, the page gets the destructor's error.
    pending.reset();

    gchar* json_text = jsc_value_to_json(value, 0);
    // A call nested deeper than the app ever nests is refused before anything copies or walks it.
    if (auto deep = json_text ? json_nesting_error(json_text) : std::nullopt) {
      g_free(json_text);
      reply_fn(false, *deep);
      return TRUE;
    }
    // The last argument turns exceptions off: bad text, or the empty string used when the value
    // has no JSON form, gives a discarded value. That is not an object, so the next check refuses
    // it.
    nlohmann::json message = nlohmann::json::parse(json_text ? json_text : "", nullptr, false);
    g_free(json_text);
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
      reply_fn(false, "The page sent a call without a command name.");
      return TRUE;
    }
    // Commands are tied to the address the view shows at the moment of the call. A null address,
    // as when the view is gone, fails the test as well.
    const char* uri = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
    if (!starts_with(uri, kAppPrefix)) {
      reply_fn(false, kNotFromPage);
      return TRUE;
    }
    std::string cmd = message["cmd"].get<std::string>();
    // A call without args is treated as one with an empty object, which is also what the bridge
    // sends for undefined.
    nlohmann::json args = message.contains("args") ? message["args"] : nlohmann::json::object();
    // "plugin:window|set_size" matches at position 0 and passes "set_size" on as the operation.
    if (cmd.rfind(kWindowPrefix, 0) == 0) {
      self->window_call(cmd.substr(kWindowPrefix.size()), args, std::move(reply_fn));
      return TRUE;
    }
    // The hook receives the reply function itself and may answer after this handler has returned.
    if (self->hooks_.on_invoke) {
      self->hooks_.on_invoke(cmd, args, std::move(reply_fn));
    } else {
      reply_fn(false, fmt::format("command {} not found", cmd));
    }
    // True tells WebKit that the message was taken and that the reply may come later through the
    // referenced reply object.
    return TRUE;
  }

  // The page's window calls ("plugin:window|<op>"), answered here; every other call, the native
  // dialogs among them, goes to the core's command table.
  static constexpr std::string_view kWindowPrefix = "plugin:window|";

  // Turns the result into a reply: a value is sent as JSON, and an empty optional sends the error
  // text. Operations without a result return JSON null, which is still a success.
  void window_call(const std::string& op, const nlohmann::json& args, ReplyFn reply) {
    std::string error;
    auto answer = window_operation(op, args, &error);
    if (answer) return reply(true, answer->dump());
    reply(false, error);
  }

  // The window operations of the page's currentWindow. Sizes the page gives are logical pixels;
  // the sizes it reads are physical.
  std::optional<nlohmann::json> window_operation(const std::string& op, const nlohmann::json& args, std::string* error) {
    // The operations below use window_ without a further check, so a destroyed window is refused
    // here first.
    if (!window_) {
      *error = "The main window is gone.";
      return std::nullopt;
    }
    // GTK 3 scale factors are whole numbers, so the physical sizes below stay integers.
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    // Reads width and height for the two size setters and fills error when it refuses them. The
    // outputs are written only on success.
    auto size_arg = [&](int* width, int* height) {
      if (!args.is_object() || !args.contains("width") || !args.contains("height") || !args["width"].is_number() ||
          !args["height"].is_number()) {
        *error = fmt::format("plugin:window|{} needs a width and a height.", op);
        return false;
      }
      double w = args["width"].get<double>(), h = args["height"].get<double>();
      // The range is tested before rounding, so the conversion to int cannot overflow. 1279.6
      // becomes 1280, 0.9 is refused although it would round to 1, and 100000 is the largest size
      // accepted.
      if (!std::isfinite(w) || !std::isfinite(h) || w < 1 || h < 1 || w > 100000 || h > 100000) {
        *error = fmt::format("plugin:window|{} needs a positive width and height.", op);
        return false;
      }
      *width = static_cast<int>(std::lround(w));
      *height = static_cast<int>(std::lround(h));
      return true;
    };
    if (op == "inner_size" || op == "outer_size") {
      int width = 0, height = 0;
      gtk_window_get_size(window_, &width, &height);
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
      // The inner size leaves out decorations added by the window manager, while the frame extents
      // include them. Taking the larger value keeps the outer size from falling below the inner
      // one. Before the window is realised there is no GDK window, and both operations return the
      // same size.
      if (op == "outer_size" && gdk) {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk, &frame);
        width = std::max(width, frame.width);
        height = std::max(height, frame.height);
      }
      // GTK works in logical pixels and the page expects physical ones: 800 by 600 at scale 2 is
      // reported as 1600 by 1200.
      return nlohmann::json{{"width", width * scale}, {"height", height * scale}};
    }
    if (op == "scale_factor") return nlohmann::json(scale);
    if (op == "set_size") {
      int width = 0, height = 0;
      if (!size_arg(&width, &height)) return std::nullopt;
      gtk_window_resize(window_, width, height);
      return nlohmann::json(nullptr);
    }
    if (op == "set_min_size") {
      int width = 0, height = 0;
      if (!size_arg(&width, &height)) return std::nullopt;
      // Kept in the fields as well as applied, because apply_min_size reads its values from there.
      min_width_ = width;
      min_height_ = height;
      apply_min_size();
      return nlohmann::json(nullptr);
    }
    if (op == "set_resizable") {
      // Accepts a bare boolean, which is what the bridge's setResizable sends, or an object with a
      // "resizable" member.
      const nlohmann::json* value = &args;
      if (args.is_object() && args.contains("resizable")) value = &args["resizable"];
      if (!value->is_boolean()) {
        *error = "plugin:window|set_resizable needs true or false.";
        return std::nullopt;
      }
      gtk_window_set_resizable(window_, value->get<bool>());
      return nlohmann::json(nullptr);
    }
    *error = fmt::format("command plugin:window|{} not found", op);
    return std::nullopt;
  }

  // --- schemes ----------------------------------------------------------------------------

  static void finish_status(WebKitURISchemeRequest* request, guint status, const char* reason,
                            SoupMessageHeaders* headers = nullptr) {
    // Finishes a request with the given status and an empty body of declared length 0. The request
    // takes its own references, so the local ones are released at the end.
    GInputStream* empty = g_memory_input_stream_new();
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
    webkit_uri_scheme_response_set_status(response, status, reason);
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
    if (headers) webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(empty);
  }

  // Serves the page and its parts from the compiled-in assets. An address outside the app prefix
  // and a path without an asset both end in 404; the file system is not consulted.
  static void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkDesktop*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!starts_with(uri, kAppPrefix)) return finish_status(request, 404, "Not Found");
    std::string path(uri + std::strlen(kAppPrefix) - 1);
    size_t cut = path.find_first_of("?#");
    if (cut != std::string::npos) path.resize(cut);
    const vl::assets::Asset* asset = vl::assets::find_asset(path);
    if (!asset) return finish_status(request, 404, "Not Found");
    // The stream reads the asset's bytes in place. The null destroy function means that nothing is
    // freed, which fits data compiled into the executable.
    GInputStream* stream = g_memory_input_stream_new_from_data(asset->data, static_cast<gssize>(asset->size), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->size));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, asset->mime);
    // The policy is needed on the document alone: the browser engine applies it to whatever that
    // document then loads.
    if (path == "/index.html") {
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      soup_message_headers_append(headers, "Content-Security-Policy", self->content_security_policy_.c_str());
      // The response takes over the headers, so they are not released here.
      webkit_uri_scheme_response_set_http_headers(response, headers);
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // --- view and window signals -------------------------------------------------------------

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // Returning false leaves other decisions, such as those about responses, to WebKit's default.
    // Navigations and new windows are decided below.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (starts_with(uri, kAppPrefix)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // Refuses whatever lies outside the app prefix, including a request without an address, so a
    // link cannot replace the page that holds the bridge.
    webkit_policy_decision_ignore(decision);
    // The feedback form's "Email instead" link goes to the user's mail program, never the view.
    if (starts_with(uri, "mailto:")) (void)g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
    return TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkDesktop*>(data);
    // The still goes with the first finished load; later loads find the pointer cleared. WebKit
    // reports a failed load as finished too, so the still does not stay up forever.
    if (event == WEBKIT_LOAD_FINISHED && self->splash_) {
      gtk_widget_destroy(self->splash_);
      self->splash_ = nullptr;
      std::fputs("startup-native: splash-removed\n", stderr);
    }
    // Runs after each finished load, so a reload calls the hook again. The still has been removed
    // by then.
    if (event == WEBKIT_LOAD_FINISHED && self->hooks_.on_page_finished) self->hooks_.on_page_finished();
  }

  static gboolean on_window_mapped(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkDesktop*>(data);
    // Reported for the first mapping only; hiding and showing the window again adds no line. The
    // flag also lets on_window_drawn begin to report.
    if (!self->mapped_once_) std::fputs("startup-native: window-mapped\n", stderr);
    self->mapped_once_ = true;
    return FALSE;
  }

  // The shell's still, in the page's own colours: frame, header bar and rule, title, a status line.
  static gboolean on_splash_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto* self = static_cast<GtkDesktop*>(data);
    const double width = gtk_widget_get_allocated_width(widget);
    const double height = gtk_widget_get_allocated_height(widget);
    // Splits a 0xRRGGBB value into the 0 to 1 range cairo expects: each channel of 0x1a1a1a is 26,
    // giving 26/255.
    auto rgb = [cr](unsigned hex) { cairo_set_source_rgb(cr, ((hex >> 16) & 255) / 255.0, ((hex >> 8) & 255) / 255.0, (hex & 255) / 255.0); };
    rgb(0x0c0c0c);
    cairo_paint(cr);
    rgb(0x1a1a1a);
    // The header bar takes the top 40 pixels and the rule below it the next one. The text
    // positions further down are worked out from the same 40.
    cairo_rectangle(cr, 0, 0, width, 40);
    cairo_fill(cr);
    rgb(0x262626);
    cairo_rectangle(cr, 0, 40, width, 1);
    cairo_fill(cr);
    PangoLayout* layout = gtk_widget_create_pango_layout(widget, nullptr);
    // Here y is the middle of the line, not its top, and x is ignored when the text is centred.
    // One layout serves both lines, so each call replaces the previous text.
    auto text = [&](const std::string& markup, double x, double y, bool centred) {
      pango_layout_set_markup(layout, markup.c_str(), -1);
      int w = 0, h = 0;
      pango_layout_get_pixel_size(layout, &w, &h);
      cairo_move_to(cr, centred ? (width - w) / 2 : x, y - h / 2.0);
      pango_cairo_show_layout(cr, layout);
    };
    // The title is placed inside markup, so characters such as "&" and "<" must be escaped or
    // Pango would reject the string.
    gchar* title = g_markup_escape_text(self->splash_title_.c_str(), -1);
    rgb(0xf0f0f0);
    text(fmt::format("<span font_weight=\"bold\" font_size=\"10pt\">{}</span>", title), 12, 20, false);
    g_free(title);
    rgb(0x9c9c9c);
    // Centred in the area below the header bar: at a height of 640 the middle lies at 40 + 300 =
    // 340.
    text("<span font_size=\"10pt\">Starting…</span>", 0, 40 + (height - 40) / 2, true);
    g_object_unref(layout);
    // True ends the drawing of this widget here; the still has covered its whole area.
    return TRUE;
  }

  // The window's first paint after it mapped, whatever it drew: the still or the page.
  static gboolean on_window_drawn(GtkWidget*, cairo_t*, gpointer data) {
    auto* self = static_cast<GtkDesktop*>(data);
    // Prints once, for the first paint that follows a mapping; a draw before the window is mapped
    // does not use up the flag.
    if (!self->painted_once_ && self->mapped_once_) {
      self->painted_once_ = true;
      std::fputs("startup-native: window-painted\n", stderr);
    }
    return FALSE;
  }

  static void on_evaluated(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    // The finish call collects the result of evaluate(). The value and a possible error are
    // released unread, since evaluate() has long returned and has nobody to tell.
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value) g_object_unref(value);
    if (error) g_error_free(error);
  }

  // A WebDriver session drives the one main view; it never opens windows of its own.
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Velloran");
    webkit_automation_session_set_application_info(session, info);
    // The session keeps its own reference to the application info.
    webkit_application_info_unref(info);
    // Passes the desktop on as data, so that on_automation_view can find the window and its view.
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkDesktop::on_automation_view), data);
  }
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<GtkDesktop*>(data);
    if (self->window_) gtk_window_present(self->window_);
    return self->view_;
  }

  static void on_view_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkDesktop*>(data);
    // Set before the pointer is cleared: from here on, pending replies are dropped instead of
    // being sent to a view that is being torn down.
    if (self->view_alive_) *self->view_alive_ = false;
    self->view_ = nullptr;
  }

  static void on_window_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkDesktop*>(data);
    // With both pointers null, evaluate() reports failure, the window methods do nothing, and
    // create_window would accept a new window.
    self->window_ = nullptr;
    self->view_ = nullptr;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkDesktop*>(data);
    // Without a hook the window closes. A hook that returns false keeps it.
    bool close = self->hooks_.on_close_request ? self->hooks_.on_close_request() : true;
    if (!close) return TRUE;  // kept; the core has hidden it
    // Destroying runs on_window_destroy at once, so has_window() is already false when the exit
    // hook is asked below.
    gtk_widget_destroy(GTK_WIDGET(self->window_));
    // The main window closing normally is an exit request.
    if (!self->hooks_.on_exit_requested || self->hooks_.on_exit_requested()) self->quit(0);
    // True also after closing: the window has been destroyed here, so GTK's default handler must
    // not do it again.
    return TRUE;
  }

  static gboolean on_signal(gpointer data) {
    auto* self = static_cast<GtkDesktop*>(data);
    // The exit hook may refuse, in which case the process keeps running. The source stays
    // installed, so a later signal asks again.
    if (!self->hooks_.on_exit_requested || self->hooks_.on_exit_requested()) self->quit(0);
    return G_SOURCE_CONTINUE;
  }

  static gboolean drain_posted(gpointer data) {
    auto* self = static_cast<GtkDesktop*>(data);
    std::deque<std::function<void()>> batch;
    {
      // The queue is emptied in one swap and its functions run without the lock, so they may call
      // post_to_main themselves. Since the flag is cleared in the same step, such a call schedules
      // a new drain instead of being lost.
      std::lock_guard<std::mutex> lock(self->posted_mutex_);
      batch.swap(self->posted_);
      self->drain_scheduled_ = false;
    }
    for (auto& fn : batch) fn();
    return G_SOURCE_REMOVE;
  }

  // --- drag and drop of files --------------------------------------------------------------
  // Drags that offer file URIs are taken from the web view and reported to the page as the
  // internal event "vl://drag-drop"; every other drag is left to WebKit.

  static GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

  // Looks at the types a drag offers without fetching its data, so it can answer immediately
  // during a motion event.
  static bool offers_uris(GdkDragContext* context) {
    for (GList* it = gdk_drag_context_list_targets(context); it; it = it->next) {
      if (GDK_POINTER_TO_ATOM(it->data) == uri_list_atom()) return true;
    }
    return false;
  }

  // Reports one step of a drag as a type ("over", "leave" or "drop") and a list of paths. Invalid
  // UTF-8 in file names is replaced, and a failure is ignored because without a view there is no
  // page to tell.
  void emit_drag(const char* type, const nlohmann::json& paths) {
    nlohmann::json payload = {{"type", type}, {"paths", paths}};
    std::string error;
    deliver_events({{kDragDropEvent, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)}}, &error);
  }

  static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    auto* self = static_cast<GtkDesktop*>(data);
    // The first motion of a drag claims it and asks for its data once; further motions with the
    // same context just renew the status. The new generation number cancels a leave still queued
    // from an earlier drag.
    if (context != self->drag_context_) {
      if (!offers_uris(context)) return FALSE;
      self->drag_context_ = context;
      self->drag_dropping_ = false;
      self->drag_generation_++;
      gtk_drag_get_data(widget, context, uri_list_atom(), time);  // the paths for "over"
    }
    // Each motion has to be answered with a status, or the source would not learn that a drop is
    // accepted here.
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
  }

  static void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
    auto* self = static_cast<GtkDesktop*>(data);
    if (context != self->drag_context_) return;
    // Handlers that would run after this one do not see the leave of a drag that was claimed here.
    g_signal_stop_emission_by_name(widget, "drag-leave");
    // GTK also sends a leave just before a drop: report it only when no drop follows.
    auto* pending = new std::pair<GtkDesktop*, unsigned>(self, self->drag_generation_);
    // Deferring the report lets a drop that follows directly set its flag first. The current
    // generation travels along, so the callback can tell whether the drag it was queued for is
    // still the latest.
    g_idle_add(
        [](gpointer p) -> gboolean {
          auto* args = static_cast<std::pair<GtkDesktop*, unsigned>*>(p);
          GtkDesktop* desktop = args->first;
          // If the leave was queued at generation 4 and a drop has completed since, the counter
          // stands at 5 and nothing is sent. If the drop still waits for its data, the counter is
          // still 4 but the dropping flag holds the leave back.
          if (desktop->drag_generation_ == args->second && !desktop->drag_dropping_) {
            // Forgetting the context makes a return of the same drag count as a new one, which
            // fetches the paths and reports "over" again.
            desktop->drag_context_ = nullptr;
            desktop->emit_drag("leave", nlohmann::json::array());
          }
          delete args;
          return G_SOURCE_REMOVE;
        },
        pending);
  }

  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    auto* self = static_cast<GtkDesktop*>(data);
    // A drop is accepted without a claimed motion as long as it offers URIs; otherwise it is left
    // to WebKit.
    if (context != self->drag_context_ && !offers_uris(context)) return FALSE;
    self->drag_context_ = context;
    // Must be set before the data is requested: the receiving handler uses it to tell a drop from
    // a motion, and the queued leave checks it too.
    self->drag_dropping_ = true;
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
    return TRUE;
  }

  static void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                                    guint, guint time, gpointer data) {
    auto* self = static_cast<GtkDesktop*>(data);
    // Data for a drag that was not claimed here, or that has already been finished, is left to
    // other handlers.
    if (context != self->drag_context_) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    nlohmann::json paths = nlohmann::json::array();
    // Null when the data holds no URIs; the loop and g_strfreev both cope with that, and the event
    // then carries an empty list.
    gchar** uris = gtk_selection_data_get_uris(selection);
    for (gchar** it = uris; it && *it; ++it) {
      // Undoes the percent escapes, so "%20" becomes a space. A URI that names no local file gives
      // null and is skipped.
      gchar* path = g_filename_from_uri(*it, nullptr, nullptr);
      if (path) paths.push_back(path);
      g_free(path);
    }
    g_strfreev(uris);
    if (self->drag_dropping_) {
      // Tells the source that the drop succeeded and, through the FALSE, that it must not delete
      // the originals.
      gtk_drag_finish(context, TRUE, FALSE, time);
      self->drag_context_ = nullptr;
      self->drag_dropping_ = false;
      // Cancels the leave GTK sent just before this drop. The drag state is reset before the page
      // is told.
      self->drag_generation_++;
      self->emit_drag("drop", paths);
    } else {
      // Sent once per claimed drag, because on_drag_motion requests the data only when it claims
      // the context.
      self->emit_drag("over", paths);
    }
  }

  bool initialised_ = false;
  bool schemes_registered_ = false;
  // Set by init and compared by on_main_thread to decide whether work runs directly or is queued.
  std::thread::id main_thread_;
  DesktopHooks hooks_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // The current view's flag, shared with the calls waiting for an answer so that they can outlive
  // the view.
  std::shared_ptr<bool> view_alive_;
  int min_width_ = 0, min_height_ = 0;
  AssetScope scope_;
  // Declared after scope_, from which it is built, so the scope is constructed first and destroyed
  // last.
  MediaServer media_{scope_};
  std::string content_security_policy_;
  std::string last_chooser_folder_;  // where the last file chooser's choice lay
  GtkWidget* splash_ = nullptr;  // the shell's still, until the page has loaded
  std::string splash_title_;
  bool mapped_once_ = false, painted_once_ = false;
  // Set only while run_loop is running; quit() uses that to tell whether there is a loop to stop.
  GMainLoop* loop_ = nullptr;
  int status_ = 0;
  bool quit_called_ = false;
  // Guards posted_ and drain_scheduled_, which other threads reach through post_to_main.
  std::mutex posted_mutex_;
  std::deque<std::function<void()>> posted_;
  // True from the moment a drain is queued until it has taken the functions, so at most one drain
  // is waiting at a time.
  bool drain_scheduled_ = false;
  // The drag claimed from the web view, or null. It is compared with the context a signal delivers
  // but never used to reach the drag itself.
  GdkDragContext* drag_context_ = nullptr;
  bool drag_dropping_ = false;
  // Goes up when a drag is claimed and when a drop completes, which makes a leave queued earlier
  // out of date.
  unsigned drag_generation_ = 0;
};

}  // namespace

// The object is built on the first call and shared from then on. GTK is not started until init()
// is called on it.
Desktop& gtk_desktop() {
  static GtkDesktop desktop;
  return desktop;
}

}  // namespace vl::platform
