// The window: GTK 3 with a WebKitGTK view showing the embedded page from the
// app:// scheme, and the tray icon through ayatana-appindicator. GTK and
// WebKit are touched on the main thread only; calls from other threads are
// queued to it. Built as a module that RunShell loads only where there is a
// display, so that the web UI does not carry GTK and WebKit in memory.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/thread_annotations.h"
#include "shell/browser.h"
#include "shell/shell_core.h"

namespace orv::shell {
namespace {

constexpr char kScheme[] = "app";
constexpr std::string_view kOrigin = "app://app/";
constexpr char kStartPage[] = "app://app/index.html";
constexpr char kMiniPage[] = "app://app/index.html#mini";
constexpr char kMiniTitle[] = "Orvane — Mini meter";
constexpr int kMiniWidth = 340, kMiniHeight = 260;
constexpr char kMessageHandler[] = "orv";
constexpr int kCallThreads = 4;
constexpr int kIconSize = 256;
constexpr int kTrayIconSize = 64;
// A web process that keeps crashing is not restarted for ever.
constexpr int kMaxPageRestarts = 5;

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Runs functions on the GTK main thread in the order they were posted. After
// Close, posts are dropped.
class UiQueue : public std::enable_shared_from_this<UiQueue> {
 public:
  void Post(std::function<void()> fn) {
    MutexLock lk(mu_);
    if (closed_) return;
    tasks_.push_back(std::move(fn));
    if (scheduled_) return;
    scheduled_ = true;
    GSource* src = g_idle_source_new();
    g_source_set_priority(src, G_PRIORITY_DEFAULT);
    g_source_set_callback(src, &UiQueue::drain, new std::shared_ptr<UiQueue>(shared_from_this()),
                          [](gpointer p) { delete static_cast<std::shared_ptr<UiQueue>*>(p); });
    g_source_attach(src, nullptr);
    g_source_unref(src);
  }
  void Close() {
    MutexLock lk(mu_);
    closed_ = true;
    tasks_.clear();
  }

 private:
  static gboolean drain(gpointer p) {
    auto& self = **static_cast<std::shared_ptr<UiQueue>*>(p);
    std::deque<std::function<void()>> batch;
    {
      MutexLock lk(self.mu_);
      batch.swap(self.tasks_);
      self.scheduled_ = false;
    }
    for (auto& fn : batch) fn();
    return G_SOURCE_REMOVE;
  }

  Mutex mu_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  bool scheduled_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
};

// Whether a tray host takes status notifier items: the watcher's name has
// an owner and a host has registered with it. No session bus: no.
bool notifierHostPresent() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  constexpr int kTimeoutMs = 1000;
  bool present = false;
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      kTimeoutMs, nullptr, nullptr);
  if (owned != nullptr) {
    gboolean has = FALSE;
    g_variant_get(owned, "(b)", &has);
    g_variant_unref(owned);
    if (has) {
      GVariant* reg = g_dbus_connection_call_sync(
          bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
          g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
          G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, nullptr);
      if (reg != nullptr) {
        GVariant* v = nullptr;
        g_variant_get(reg, "(v)", &v);
        present = v != nullptr && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
        if (v != nullptr) g_variant_unref(v);
        g_variant_unref(reg);
      }
    }
  }
  g_object_unref(bus);
  return present;
}

// Whether an X system tray (the XEmbed kind, where the indicator's fallback
// icon docks) runs on the window's screen. Main thread.
bool xembedTrayPresent() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  return XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != None;
}

// A tray icon's GTK side; main thread only, but for `notifier` and `xembed`.
struct TrayState {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  WorkerPool* pool = nullptr;
  std::vector<std::function<void()>> actions;  // one per menu entry
  std::atomic<bool> notifier{false};  // the indicator is registered with a tray host
  std::atomic<bool> xembed{false};    // an X system tray runs (seen at start and on indicator changes)

  void remove() {
    if (indicator != nullptr) {
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator);
      indicator = nullptr;
    }
    if (menu != nullptr) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
      menu = nullptr;
    }
  }
};

class GtkTray final : public Tray {
 public:
  GtkTray(std::shared_ptr<UiQueue> ui, std::shared_ptr<TrayState> state) : ui_(std::move(ui)), state_(std::move(state)) {}
  void Quit() override {
    ui_->Post([state = state_] { state->remove(); });
  }
  bool Shown() const override { return state_->notifier.load() || state_->xembed.load(); }

 private:
  std::shared_ptr<UiQueue> ui_;
  std::shared_ptr<TrayState> state_;
};

// The logo of the page as a pixbuf of about `size` pixels, or nullptr.
GdkPixbuf* loadLogo(Assets assets, int size) {
  for (const char* path : {"assets/logo.png", "assets/logo.svg", "logo.png", "logo.svg"}) {
    const Asset* a = FindAsset(assets, path);
    if (a == nullptr) continue;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    g_signal_connect(loader, "size-prepared", G_CALLBACK(+[](GdkPixbufLoader* l, int w, int h, gpointer sz) {
                       int s = GPOINTER_TO_INT(sz);
                       if (w <= 0 || h <= 0) return;
                       if (w >= h)
                         gdk_pixbuf_loader_set_size(l, s, std::max(1, h * s / w));
                       else
                         gdk_pixbuf_loader_set_size(l, std::max(1, w * s / h), s);
                     }),
                     GINT_TO_POINTER(size));
    GdkPixbuf* pixbuf = nullptr;
    if (gdk_pixbuf_loader_write(loader, a->bytes.data(), a->bytes.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
      if (pixbuf != nullptr) g_object_ref(pixbuf);
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    if (pixbuf != nullptr) return pixbuf;
  }
  return nullptr;
}

class GtkShell final : public Shell {
 public:
  GtkShell(const ShellOptions& options, const Bindings& bindings, const ShellHooks& hooks, InstanceLock& lock)
      : options_(options), bindings_(bindings), hooks_(hooks), lock_(lock), pool_(kCallThreads) {}

  Result<void> Run();

  void Emit(const std::string& event, const nlohmann::json& payload) override {
    evaluate(emitScript(event, payload));
  }
  // Kept, and sent again each time a page has loaded: one emitted before the
  // page has subscribed (at start, or while the page is reloaded) is not lost.
  void EmitSticky(const std::string& event, const nlohmann::json& payload) override {
    onMain([this, event, script = emitScript(event, payload)] {
      std::erase_if(sticky_, [&](const auto& kept) { return kept.first == event; });
      sticky_.emplace_back(event, script);
    });
    Emit(event, payload);
  }
  void ClearSticky(const std::string& event) override {
    onMain([this, event] { std::erase_if(sticky_, [&](const auto& kept) { return kept.first == event; }); });
  }
  void Show() override {
    onMain([this] {
      startHidden_ = false;
      if (window_ == nullptr || ending_) return;
      gtk_widget_show(window_);
      gtk_window_present(GTK_WINDOW(window_));
    });
  }
  void Hide() override {
    onMain([this] {
      startHidden_ = true;
      if (window_ != nullptr) gtk_widget_hide(window_);
    });
  }
  void Minimise() override {
    onMain([this] {
      if (window_ != nullptr && !ending_) gtk_window_iconify(GTK_WINDOW(window_));
    });
  }
  void Unminimise() override {
    onMain([this] {
      if (window_ != nullptr && !ending_) gtk_window_deiconify(GTK_WINDOW(window_));
    });
  }
  void SetAlwaysOnTop(bool on) override {
    onMain([this, on] {
      if (window_ != nullptr) gtk_window_set_keep_above(GTK_WINDOW(window_), on ? TRUE : FALSE);
    });
  }
  void Quit() override {
    onMain([this] { requestClose(); });
  }
  void OpenURL(const std::string& url) override {
    if (IsWebAddress(url)) (void)shell::OpenURL(url);
  }
  std::shared_ptr<Tray> StartTray(TrayMenu menu) override;
  bool OpenMiniMeter() override {
    onMain([this] { openMiniNow(); });
    return true;
  }

 private:
  bool isMain() const { return std::this_thread::get_id() == mainThread_; }
  // Runs fn now on the main thread, else queues it there.
  void onMain(std::function<void()> fn) {
    if (isMain())
      fn();
    else
      ui_->Post(std::move(fn));
  }
  static std::string emitScript(const std::string& event, const nlohmann::json& payload) {
    return "window.__orvEmit&&window.__orvEmit(" + DumpJson(event) + "," + DumpJson(payload) + ")";
  }
  // Scripts for the page are joined and sent in one evaluation, in order:
  // each evaluation is a message to the web process and a script compiled
  // there, and the status loop alone sends three events a second. Each runs
  // in its own try, so one that throws does not stop those after it.
  void evaluate(const std::string& script) {
    bool first = false;
    {
      MutexLock lk(scriptsMu_);
      first = scripts_.empty();
      scripts_ += "try{";
      scripts_ += script;
      scripts_ += "}catch(e){}\n";
    }
    if (first) ui_->Post([this] { flushScripts(); });
  }
  void flushScripts() {
    std::string batch;
    {
      MutexLock lk(scriptsMu_);
      batch.swap(scripts_);
    }
    if (ending_ || batch.empty()) return;
    // Events go to every page shown: the main view and the mini meter.
    for (WebKitWebView* v : {view_, miniView_}) {
      if (v != nullptr)
        webkit_web_view_evaluate_javascript(v, batch.c_str(), static_cast<gssize>(batch.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }
  }
  // An answer goes to the page that asked, if it is still there.
  void evaluateOn(WebKitWebView* target, std::string script) {
    onMain([this, target, script = std::move(script)] {
      if (ending_ || target == nullptr || (target != view_ && target != miniView_)) return;
      webkit_web_view_evaluate_javascript(target, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  }

  // A view of the embedded page on the shared context, its calls answered to it.
  WebKitWebView* makeView();
  void openMiniNow();
  void buildWindow();
  void requestClose();
  void end();
  void startTrayNow(const std::shared_ptr<TrayState>& state, TrayMenu menu);

  static void serveAsset(WebKitURISchemeRequest* request, gpointer self);
  static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self);
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static void onWebProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer self);
  static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self);

  const ShellOptions& options_;
  const Bindings& bindings_;
  const ShellHooks& hooks_;
  InstanceLock& lock_;
  std::shared_ptr<UiQueue> ui_ = std::make_shared<UiQueue>();
  WorkerPool pool_;
  std::thread::id mainThread_ = std::this_thread::get_id();

  // Main thread only.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* miniWindow_ = nullptr;  // the mini meter, while it is open
  WebKitWebView* miniView_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  GdkPixbuf* icon_ = nullptr;
  bool startHidden_ = false;
  bool ending_ = false;
  int pageRestarts_ = 0;
  std::vector<std::pair<std::string, std::string>> sticky_;  // event name, emit script; in emit order

  Mutex scriptsMu_;
  std::string scripts_ GUARDED_BY(scriptsMu_);  // not yet sent; a flush is queued while not empty
  std::vector<std::shared_ptr<TrayState>> trays_;
  std::thread shutdownThread_;
};

void GtkShell::serveAsset(WebKitURISchemeRequest* request, gpointer p) {
  auto* self = static_cast<GtkShell*>(p);
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const char* rawPath = webkit_uri_scheme_request_get_path(request);
  std::string_view path = rawPath != nullptr ? rawPath : "";
  const Asset* asset = nullptr;
  if (startsWith(uri, kOrigin) && startsWith(path, "/")) {
    path.remove_prefix(1);
    asset = FindAsset(self->options_.assets, path.empty() ? std::string_view("index.html") : path);
  }
  if (asset == nullptr) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->bytes.data(),
                                                              static_cast<gssize>(asset->bytes.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  // The response's MIME type is the bare type; the charset goes in the
  // header.
  std::string contentType(asset->mime);
  std::string mime = contentType.substr(0, contentType.find(';'));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  static const std::string csp(kContentSecurityPolicy);
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(headers, "Content-Type", contentType.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// A call from the page: {"id": n, "method": "Name", "args": [...]}. The method
// runs on the worker pool; the answer goes back through window.__orvResolve.
void GtkShell::onScriptMessage(WebKitUserContentManager* content, WebKitJavascriptResult* result, gpointer p) {
  auto* self = static_cast<GtkShell*>(p);
  auto* from = static_cast<WebKitWebView*>(g_object_get_data(G_OBJECT(content), "orv-view"));
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  auto msg = nlohmann::json::parse(text, nullptr, false);
  g_free(text);
  if (!msg.is_object() || !msg.contains("id") || !msg["id"].is_number_integer() || !msg.contains("method") ||
      !msg["method"].is_string())
    return;
  auto id = msg["id"].get<std::int64_t>();
  auto method = msg["method"].get<std::string>();
  nlohmann::json args = msg.contains("args") ? msg["args"] : nlohmann::json::array();
  self->pool_.Submit([self, from, id, method = std::move(method), args = std::move(args)] {
    auto out = CallBinding(self->bindings_, method, args);
    bool ok = out.status == 200;
    self->evaluateOn(from, "window.__orvResolve&&window.__orvResolve(" + std::to_string(id) + "," + (ok ? "true" : "false") +
                   "," + (ok ? out.body : DumpJson(out.body)) + ")");
  });
}

// The view stays on the embedded page; links to web sites open in the
// user's browser.
gboolean GtkShell::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer p) {
  auto* self = static_cast<GtkShell*>(p);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && startsWith(uri, kOrigin)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (IsWebAddress(uri) && webkit_navigation_action_is_user_gesture(action))
    self->OpenURL(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean GtkShell::onDelete(GtkWidget*, GdkEvent*, gpointer p) {
  static_cast<GtkShell*>(p)->requestClose();
  return TRUE;  // the window is destroyed by Run, never by GTK
}

void GtkShell::onWebProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer p) {
  auto* self = static_cast<GtkShell*>(p);
  if (self->ending_ || ++self->pageRestarts_ > kMaxPageRestarts) return;
  webkit_web_view_load_uri(view, kStartPage);
}

// The page has run its scripts (and subscribed to its events) by the time
// its load finishes.
void GtkShell::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer p) {
  auto* self = static_cast<GtkShell*>(p);
  if (event != WEBKIT_LOAD_FINISHED) return;
  for (const auto& kept : self->sticky_) self->evaluate(kept.second);
}

WebKitWebView* GtkShell::makeView() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string signal = std::string("script-message-received::") + kMessageHandler;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(&GtkShell::onScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  // Software drawing: the page is simple, and the compositor's own process
  // memory is the larger cost.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                            content, "settings", settings, nullptr));
  // The content manager lives as long as its view; it names the view its
  // calls come from.
  g_object_set_data(G_OBJECT(content), "orv-view", view);
  g_object_unref(content);
  g_object_unref(settings);
  GdkRGBA bg{options_.bgR / 255.0, options_.bgG / 255.0, options_.bgB / 255.0, options_.bgA / 255.0};
  webkit_web_view_set_background_color(view, &bg);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkShell::onDecidePolicy), this);
  g_signal_connect(view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                        WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  return view;
}

// The mini meter: a small window of its own over the game, closed with its
// own close button (the program keeps running).
void GtkShell::openMiniNow() {
  if (ending_) return;
  if (miniWindow_ != nullptr) {
    gtk_window_present(GTK_WINDOW(miniWindow_));
    return;
  }
  miniView_ = makeView();
  miniWindow_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(miniWindow_), kMiniTitle);
  gtk_window_set_default_size(GTK_WINDOW(miniWindow_), kMiniWidth, kMiniHeight);
  gtk_window_set_keep_above(GTK_WINDOW(miniWindow_), TRUE);
  gtk_window_set_type_hint(GTK_WINDOW(miniWindow_), GDK_WINDOW_TYPE_HINT_UTILITY);
  if (icon_ != nullptr) gtk_window_set_icon(GTK_WINDOW(miniWindow_), icon_);
  gtk_container_add(GTK_CONTAINER(miniWindow_), GTK_WIDGET(miniView_));
  g_signal_connect(miniWindow_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     auto* self = static_cast<GtkShell*>(p);
                     self->miniWindow_ = nullptr;
                     self->miniView_ = nullptr;
                   }),
                   this);
  webkit_web_view_load_uri(miniView_, kMiniPage);
  gtk_widget_show_all(miniWindow_);
  gtk_window_present(GTK_WINDOW(miniWindow_));
}

void GtkShell::buildWindow() {
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context_, kScheme, &GtkShell::serveAsset, this, nullptr);
  // The page's module scripts come from its own origin on the scheme, which
  // needs no CORS registration for them.
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context_), kScheme);

  view_ = makeView();
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkShell::onWebProcessGone), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShell::onLoadChanged), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window_);
  gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), options_.width, options_.height);
  GdkGeometry geometry{};
  geometry.min_width = options_.minWidth;
  geometry.min_height = options_.minHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  icon_ = loadLogo(options_.assets, kIconSize);
  if (icon_ != nullptr) gtk_window_set_icon(GTK_WINDOW(window_), icon_);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShell::onDelete), this);
}

// A close of the window or a Quit: the before-close hook may keep the
// program running.
void GtkShell::requestClose() {
  if (ending_) return;
  if (hooks_.beforeClose && hooks_.beforeClose()) return;
  end();
}

// The program ends: the window goes away at once, the shutdown hook runs on
// a thread of its own while the main loop keeps serving the calls it makes,
// then the loop ends.
void GtkShell::end() {
  if (ending_) return;
  ending_ = true;
  if (window_ != nullptr) gtk_widget_hide(window_);
  if (miniWindow_ != nullptr) gtk_widget_destroy(miniWindow_);  // clears miniWindow_
  lock_.StopServing();
  shutdownThread_ = std::thread([this] {
    if (hooks_.shutdown) hooks_.shutdown();
    ui_->Post([] { gtk_main_quit(); });
  });
}

std::shared_ptr<Tray> GtkShell::StartTray(TrayMenu menu) {
  auto state = std::make_shared<TrayState>();
  onMain([this, state, menu = std::move(menu)]() mutable { startTrayNow(state, std::move(menu)); });
  return std::make_shared<GtkTray>(ui_, state);
}

void GtkShell::startTrayNow(const std::shared_ptr<TrayState>& state, TrayMenu menu) {
  if (ending_) return;
  // The indicator takes its icon from a file: the logo, written once into
  // the private runtime folder.
  std::string iconDir = lock_.Dir();
  std::string iconName = "orvane-tray";
  if (GdkPixbuf* small = loadLogo(options_.assets, kTrayIconSize)) {
    gdk_pixbuf_save(small, (iconDir + "/" + iconName + ".png").c_str(), "png", nullptr, nullptr);
    g_object_unref(small);
  }
  state->pool = &pool_;
  state->indicator = app_indicator_new_with_path(options_.singleInstanceId.c_str(), iconName.c_str(),
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS, iconDir.c_str());
  app_indicator_set_title(state->indicator, menu.tooltip.c_str());
  // Known at once, so that a start to the tray can tell; kept current as the
  // indicator finds a tray host or loses it.
  state->notifier = notifierHostPresent();
  state->xembed = xembedTrayPresent();
  g_signal_connect(state->indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                   G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer st) {
                     auto* s = static_cast<TrayState*>(st);
                     s->notifier = connected != FALSE;
                     s->xembed = xembedTrayPresent();
                   }),
                   state.get());
  state->menu = gtk_menu_new();
  g_object_ref_sink(state->menu);
  state->actions.reserve(menu.items.size());
  for (std::size_t i = 0; i < menu.items.size(); ++i) {
    auto& item = menu.items[i];
    state->actions.push_back(item.action);
    GtkWidget* w = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.label.c_str());
    if (!item.tooltip.empty()) gtk_widget_set_tooltip_text(w, item.tooltip.c_str());
    if (!item.separator) {
      // The entry's index is its action's; the state outlives the menu.
      g_object_set_data(G_OBJECT(w), "orv-index", GSIZE_TO_POINTER(i));
      g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer st) {
                         auto* s = static_cast<TrayState*>(st);
                         auto index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(mi), "orv-index"));
                         if (index < s->actions.size() && s->actions[index] && s->pool != nullptr)
                           s->pool->Submit(s->actions[index]);
                       }),
                       state.get());
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(state->menu), w);
    if (static_cast<int>(i) == menu.activateItem && !item.separator)
      app_indicator_set_secondary_activate_target(state->indicator, w);
  }
  gtk_widget_show_all(state->menu);
  app_indicator_set_menu(state->indicator, GTK_MENU(state->menu));
  app_indicator_set_status(state->indicator, APP_INDICATOR_STATUS_ACTIVE);
  trays_.push_back(state);
}

Result<void> GtkShell::Run() {
  buildWindow();
  QuitSignals signals([this] {
    // A signal ends the program without asking the before-close hook.
    ui_->Post([this] { end(); });
  });
  if (hooks_.startup) hooks_.startup(*this);
  webkit_web_view_load_uri(view_, kStartPage);
  if (!startHidden_ && !ending_) {
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }
  lock_.Serve(hooks_.secondInstance, "");
  gtk_main();

  if (shutdownThread_.joinable()) shutdownThread_.join();
  ui_->Close();
  pool_.Stop();
  for (auto& t : trays_) t->remove();
  trays_.clear();
  gtk_widget_destroy(window_);
  g_object_unref(window_);
  window_ = nullptr;
  view_ = nullptr;
  g_object_unref(context_);
  context_ = nullptr;
  if (icon_ != nullptr) g_object_unref(icon_);
  icon_ = nullptr;
  // Let the view's last messages to its web process go out.
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  return {};
}

class GtkBackend final : public WindowBackend {
 public:
  bool OpenDisplay() override { return gtk_init_check(nullptr, nullptr) != FALSE; }
  Result<void> Run(const ShellOptions& options, const Bindings& bindings, const ShellHooks& hooks,
                   InstanceLock& lock) override {
    GtkShell shell(options, bindings, hooks, lock);
    return shell.Run();
  }
};

}  // namespace
}  // namespace orv::shell

// The module's one entry point, found by RunShell with dlsym.
extern "C" __attribute__((visibility("default"))) orv::shell::WindowBackend* orv_shell_gtk_backend() {
  static orv::shell::GtkBackend backend;
  return &backend;
}
