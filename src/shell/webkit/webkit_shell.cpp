// The WebKitGTK 4.1 backend of the application shell: GTK 3 windows with one web view each,
// the app's own pages on the custom scheme, the page-side API object injected into the top frame,
// invocations through a script message handler with reply, and the GTK main loop.
//
// Every GTK and WebKit call happens on the main thread; other threads reach the windows only
// through ShellCore::post.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/allow_list.hpp"
#include "config/allow_list_origin.hpp"
#include "os/random.hpp"
#include "shell/page_api.hpp"
#include "shell/shell_core.hpp"
#include "shell/webkit/renderer_environment.hpp"
#include "shell/webkit/x11_display.hpp"
#include "support/json.hpp"

namespace brenvo::shell {
namespace {

// The exit code when the display went away under the host: an end it did not choose.
constexpr int kLostDisplayExitCode = 1;

class WebKitShell;

struct WindowSlot {
  WebKitShell* shell = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // The address of the document last committed in the view.
  std::string committed_uri;
  // A load the host asked for is under way: the page it leaves is not asked whether to stay.
  bool host_load_pending = false;
};

std::string text_or_empty(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

class WebKitShell final : public ShellCore {
 public:
  WebKitShell(AppHandle app, Hooks hooks, ShellContext context)
      : ShellCore(std::move(app), std::move(hooks), std::move(context)), secret_(make_secret()) {}

  ~WebKitShell() override {
    close_windows();
    if (revoked_filter_ != nullptr) webkit_user_content_filter_unref(revoked_filter_);
    if (filter_store_ != nullptr) g_object_unref(filter_store_);
    if (web_context_ != nullptr) g_object_unref(web_context_);
  }

  std::expected<void, std::string> init() {
    // Before anything reads the environment from another thread (GLib's worker among them).
    default_renderer_environment();
    // An end asked of the process goes the way of closing the window. GLib's source only notes
    // the signal in its handler; the exit request runs on the main loop, which dispatches a
    // signal that came early as soon as it runs.
    for (EndSignal& end : end_signals_) {
      end.shell = this;
      g_unix_signal_add(end.signo, &WebKitShell::on_end_signal, &end);
    }
    // The host's start-up needs no window, only the certainty that one can be shown: with an X
    // display that answers, it begins before GTK's own start (which loads the GL stack) and
    // runs while GTK, the webview and the window are built. Otherwise it begins once GTK has
    // opened its display, so that a host without a display starts nothing.
    X11DisplayProbe display_probe = X11DisplayProbe::connect();
    const bool begun = display_probe.connected();
    StartupNotificationId startup_id;
    if (begun) {
      startup_id = StartupNotificationId::take();
      begin();
    }
    if (!gtk_init_check(nullptr, nullptr)) {
      const char* display = std::getenv("DISPLAY");
      const char* wayland = std::getenv("WAYLAND_DISPLAY");
      if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) {
        return std::unexpected(std::string("cannot open a display: neither DISPLAY nor WAYLAND_DISPLAY is set"));
      }
      return std::unexpected(fmt::format("cannot open the display {}", display != nullptr && *display != '\0'
                                                                            ? fmt::format("\"{}\"", display)
                                                                            : fmt::format("\"{}\"", wayland)));
    }
    display_probe.close();
    startup_id.give_to_display();
    on_x11_display_loss([this] { end_without_loop(kLostDisplayExitCode); });
    if (!begun) begin();
    WebKitWebsiteDataManager* data = nullptr;
    if (auto dir = app().app_local_data_dir()) {
      // The webview's own storage stays beside the host's files, apart from other programs.
      std::string base = (*dir / "webview").string();
      std::string cache = (*dir / "webview" / "cache").string();
      data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                             cache.c_str(), nullptr);
    } else {
      data = webkit_website_data_manager_new_ephemeral();
    }
    web_context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    std::string scheme(config::kAppScheme);
    // Registered before the first load: otherwise some loads skip the scheme's handler.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), &WebKitShell::on_scheme_request, this,
                                           nullptr);
    g_signal_connect(web_context_, "download-started", G_CALLBACK(&WebKitShell::on_download_started), this);
    std::string filters;
    if (auto dir = app().app_local_data_dir()) {
      filters = (*dir / "webview" / "content-filters").string();
    } else if (char* temporary = g_dir_make_tmp("brenvo-filters-XXXXXX", nullptr)) {
      filters = temporary;
      g_free(temporary);
    }
    if (!filters.empty()) filter_store_ = webkit_user_content_filter_store_new(filters.c_str());
    return {};
  }

  // The shell's window queries, from GTK's view of the windows. GDK measures in logical pixels;
  // the answers are physical, times the scale factor.
  std::string engine_version() override {
    return fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version());
  }

  std::optional<WindowInfo> window_info(std::string_view label) override {
    auto it = windows_.find(label);
    if (it == windows_.end() || it->second->window == nullptr) return std::nullopt;
    const WindowSlot& slot = *it->second;
    GtkWindow* window = GTK_WINDOW(slot.window);
    const int scale = std::max(gtk_widget_get_scale_factor(slot.window), 1);
    WindowInfo info;
    info.title = text_or_empty(gtk_window_get_title(window));
    info.scale_factor = scale;
    int width = 0;
    int height = 0;
    gtk_window_get_size(window, &width, &height);
    info.inner_size = physical_size(width, height, scale);
    info.outer_size = info.inner_size;
    if (GdkWindow* surface = gtk_widget_get_window(slot.window); surface != nullptr) {
      int x = 0;
      int y = 0;
      gdk_window_get_origin(surface, &x, &y);
      info.inner_position = physical_position(x, y, scale);
      GdkRectangle frame{};
      gdk_window_get_frame_extents(surface, &frame);
      info.outer_position = physical_position(frame.x, frame.y, scale);
      info.outer_size = physical_size(frame.width, frame.height, scale);
      GdkWindowState state = gdk_window_get_state(surface);
      info.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
      info.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
      info.always_on_top = (state & GDK_WINDOW_STATE_ABOVE) != 0;
      if (GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(surface), surface)) {
        info.monitor = monitor_info(monitor);
      }
    }
    info.maximized = gtk_window_is_maximized(window);
    info.focused = gtk_window_is_active(window);
    info.decorated = gtk_window_get_decorated(window);
    info.resizable = gtk_window_get_resizable(window);
    // GTK maximizes only a window that can be resized, and leaves minimizing to the window manager.
    info.maximizable = info.resizable;
    info.minimizable = true;
    info.closable = gtk_window_get_deletable(window);
    info.visible = gtk_widget_get_visible(slot.window);
    info.enabled = gtk_widget_is_sensitive(slot.window);
    info.theme = prefers_dark(slot.window) ? "dark" : "light";
    if (slot.view != nullptr) {
      GtkWidget* view = GTK_WIDGET(slot.view);
      int x = 0;
      int y = 0;
      if (gtk_widget_translate_coordinates(view, slot.window, 0, 0, &x, &y)) info.webview_position = physical_position(x, y, scale);
      info.webview_size = physical_size(gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view), scale);
    }
    return info;
  }

  std::vector<MonitorInfo> monitors() override {
    std::vector<MonitorInfo> out;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return out;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) out.push_back(monitor_info(monitor));
    }
    return out;
  }

  std::optional<MonitorInfo> primary_monitor() override {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
    if (monitor == nullptr) return std::nullopt;
    return monitor_info(monitor);
  }

  std::optional<PhysicalPosition> cursor_position() override {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return std::nullopt;
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
    int scale = monitor != nullptr ? std::max(gdk_monitor_get_scale_factor(monitor), 1) : 1;
    return physical_position(x, y, scale);
  }

  void toggle_maximize(std::string_view label) override {
    auto it = windows_.find(label);
    if (it == windows_.end() || it->second->window == nullptr) return;
    GtkWindow* window = GTK_WINDOW(it->second->window);
    if (!gtk_window_get_resizable(window)) return;
    if (gtk_window_is_maximized(window)) {
      gtk_window_unmaximize(window);
    } else {
      gtk_window_maximize(window);
    }
  }

 protected:
  std::expected<void, std::string> create_window(const WindowConfig& config) override {
    auto slot = std::make_unique<WindowSlot>();
    slot->shell = this;
    slot->label = config.label;

    slot->content = webkit_user_content_manager_new();
    std::string signal = fmt::format("script-message-with-reply-received::{}", kMessageHandlerName);
    // Connected before the handler is registered, so no message arrives unheard.
    g_signal_connect(slot->content, signal.c_str(), G_CALLBACK(&WebKitShell::on_script_message), slot.get());
    std::string handler_name(kMessageHandlerName);
    std::string world(kPageApiWorld);
    // In the API's own world only: no script of a page, and no frame, can post to it.
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(slot->content, handler_name.c_str(),
                                                                                world.c_str())) {
      g_object_unref(slot->content);
      return std::unexpected(std::string("cannot register the page message handler"));
    }
    install_page_api(*slot, page_api_origins(config.label));
    if (revoked_filter_ != nullptr) webkit_user_content_manager_add_filter(slot->content, revoked_filter_);

    slot->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                              "user-content-manager", slot->content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(slot->view);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(slot->view, "load-changed", G_CALLBACK(&WebKitShell::on_load_changed), slot.get());
    g_signal_connect(slot->view, "decide-policy", G_CALLBACK(&WebKitShell::on_decide_policy), slot.get());
    g_signal_connect(slot->view, "script-dialog", G_CALLBACK(&WebKitShell::on_script_dialog), slot.get());
    g_signal_connect(slot->view, "load-failed", G_CALLBACK(&WebKitShell::on_load_failed), slot.get());

    slot->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(slot->window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(slot->window), config.width, config.height);
    gtk_window_set_resizable(GTK_WINDOW(slot->window), config.resizable);
    if (config.min_width || config.min_height) {
      GdkGeometry hints{};
      hints.min_width = config.min_width.value_or(0);
      hints.min_height = config.min_height.value_or(0);
      gtk_window_set_geometry_hints(GTK_WINDOW(slot->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (config.center) gtk_window_set_position(GTK_WINDOW(slot->window), GTK_WIN_POS_CENTER);
    if (const auto& icon = context().icon;
        icon && icon->width > 0 && icon->height > 0 &&
        icon->rgba.size() >= static_cast<std::size_t>(icon->width) * static_cast<std::size_t>(icon->height) * 4) {
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon->width,
                                                   icon->height, icon->width * 4, nullptr, nullptr);
      gtk_window_set_icon(GTK_WINDOW(slot->window), pixbuf);
      g_object_unref(pixbuf);
    }
    gtk_container_add(GTK_CONTAINER(slot->window), GTK_WIDGET(slot->view));
    g_signal_connect(slot->window, "delete-event", G_CALLBACK(&WebKitShell::on_delete_event), slot.get());
    g_signal_connect(slot->window, "destroy", G_CALLBACK(&WebKitShell::on_destroy), slot.get());

    std::string start = fmt::format("{}{}", config::kAppOrigin, config.start_path);
    webkit_web_view_load_uri(slot->view, start.c_str());
    gtk_widget_show_all(slot->window);
    gtk_widget_grab_focus(GTK_WIDGET(slot->view));
    windows_[config.label] = std::move(slot);
    return {};
  }

  void deliver_event(const std::string& window, const std::string& event, const std::string& payload_json,
                     const std::vector<std::uint64_t>& handlers) override {
    auto it = windows_.find(window);
    if (it == windows_.end() || it->second->view == nullptr) return;
    std::string script = event_delivery_script(event, payload_json, handlers);
    std::string world(kPageApiWorld);
    // Run in the API's world: a page that the window admits no longer (or never did) has no hook
    // there, whatever it defines in its own.
    webkit_web_view_evaluate_javascript(it->second->view, script.c_str(), static_cast<gssize>(script.size()),
                                        world.c_str(), nullptr, nullptr, nullptr, nullptr);
  }

  std::expected<void, std::string> load_url(const std::string& window, const std::string& url) override {
    auto it = windows_.find(window);
    if (it == windows_.end() || it->second->view == nullptr) {
      return std::unexpected(fmt::format("{} window does not exist", window));
    }
    it->second->host_load_pending = true;
    webkit_web_view_load_uri(it->second->view, url.c_str());
    return {};
  }

  std::expected<void, std::string> leave_page(const std::string& window, const std::string& url) override {
    auto it = windows_.find(window);
    if (it == windows_.end() || it->second->view == nullptr) {
      return std::unexpected(fmt::format("{} window does not exist", window));
    }
    // The old document ends with its web process, at once: no unload handler can keep it, no
    // timer or request of it runs on, whatever it was doing. The next load starts a new process.
    webkit_web_view_terminate_web_process(it->second->view);
    return load_url(window, url);
  }

  void page_api_origins_changed(const std::string& window) override {
    auto it = windows_.find(window);
    if (it == windows_.end() || it->second->content == nullptr) return;
    install_page_api(*it->second, page_api_origins(window));
  }

  void revoked_ports_changed(std::function<void()> done) override {
    const std::uint64_t generation = ++filter_generation_;
    pending_filter_done_.push_back(std::move(done));
    auto ports = revoked_ports();
    if (ports.empty()) {
      apply_revoked_filter(generation, nullptr, true);
      return;
    }
    if (filter_store_ == nullptr) {
      std::fprintf(stderr, "cannot block the revoked ports: no place to keep the content rules\n");
      std::fflush(stderr);
      apply_revoked_filter(generation, nullptr, false);
      return;
    }
    std::string rules = revoked_port_rules(ports);
    GBytes* source = g_bytes_new(rules.data(), rules.size());
    auto* request = new FilterRequest{this, generation};
    webkit_user_content_filter_store_save(filter_store_, "revoked-ports", source, nullptr,
                                          &WebKitShell::on_filter_saved, request);
    g_bytes_unref(source);
  }

  void wake() override { g_idle_add_full(G_PRIORITY_DEFAULT, &WebKitShell::on_wake, this, nullptr); }
  void run_loop() override { gtk_main(); }
  void quit_loop() override { gtk_main_quit(); }

  void close_windows() override {
    for (auto& [label, slot] : windows_) {
      if (slot->window != nullptr) gtk_widget_destroy(slot->window);  // runs on_destroy
      if (slot->content != nullptr) {
        g_object_unref(slot->content);
        slot->content = nullptr;
      }
    }
  }

 private:
  // The calling page's address for the access check: the address of the document that sent the
  // message, as the API's world read it, while it is on the origin of the document last committed
  // in the view and of the view's current address. While a load to another origin is under way the
  // current address already names the new page but the old document still runs, so nothing is
  // admitted then.
  static std::string calling_page_url(const WindowSlot& slot, const std::string& sender) {
    std::string active = text_or_empty(webkit_web_view_get_uri(slot.view));
    auto sender_origin = config::parse_page_origin(sender);
    auto active_origin = config::parse_page_origin(active);
    auto committed_origin = config::parse_page_origin(slot.committed_uri);
    if (!sender_origin || !active_origin || !committed_origin || !(*sender_origin == *committed_origin) ||
        !(*active_origin == *committed_origin)) {
      return std::string();
    }
    return sender;
  }

  // The page API's two scripts, for the origins the window admits now; they apply to the
  // documents loaded from here on.
  void install_page_api(WindowSlot& slot, const std::vector<std::string>& origins) {
    webkit_user_content_manager_remove_all_scripts(slot.content);
    std::string world_source = page_api_world_script(secret_, origins);
    std::string page_source = page_api_script(context().page_api_global, origins);
    std::string world(kPageApiWorld);
    // The world's script first: its listener is in place when the page's script hands over its end.
    WebKitUserScript* world_script =
        webkit_user_script_new_for_world(world_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr);
    webkit_user_content_manager_add_script(slot.content, world_script);
    webkit_user_script_unref(world_script);
    WebKitUserScript* page_script =
        webkit_user_script_new(page_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(slot.content, page_script);
    webkit_user_script_unref(page_script);
  }

  // Content rules that block every load at the revoked ports, whatever name the address gives the
  // host (user information included): top-level pages, frames, redirects, subresources, fetches,
  // sockets and downloads alike. A web address at an explicit port always has "/" after it.
  static std::string revoked_port_rules(const std::vector<std::uint16_t>& ports) {
    json::Json rules = json::Json::array();
    for (std::uint16_t port : ports) {
      for (std::string_view schemes : {"https?", "wss?"}) {
        rules.push_back({{"trigger", {{"url-filter", fmt::format("^{}://[^/]*:{}/", schemes, port)}}},
                         {"action", {{"type", "block"}}}});
      }
    }
    return json::dump_compact(rules);
  }

  struct FilterRequest {
    WebKitShell* shell;
    std::uint64_t generation;
  };

  static void on_filter_saved(GObject* store, GAsyncResult* result, gpointer data) {
    std::unique_ptr<FilterRequest> request(static_cast<FilterRequest*>(data));
    GError* error = nullptr;
    WebKitUserContentFilter* filter =
        webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
    run_guarded([&] {
      if (filter == nullptr) {
        std::fprintf(stderr, "cannot block the revoked ports: %s\n", error != nullptr ? error->message : "unknown error");
        std::fflush(stderr);
      }
      request->shell->apply_revoked_filter(request->generation, filter, filter != nullptr);
    });
    if (error != nullptr) g_error_free(error);
    if (filter != nullptr) webkit_user_content_filter_unref(filter);
  }

  // Puts the latest filter in force in every window; an older one that finished late is dropped.
  // Without a new one (it could not be made) the one in force stays, blocking what it did.
  void apply_revoked_filter(std::uint64_t generation, WebKitUserContentFilter* filter, bool replace) {
    if (generation != filter_generation_) return;
    if (replace) {
      if (revoked_filter_ != nullptr) webkit_user_content_filter_unref(revoked_filter_);
      revoked_filter_ = filter != nullptr ? webkit_user_content_filter_ref(filter) : nullptr;
      for (auto& [label, slot] : windows_) {
        if (slot->content == nullptr) continue;
        webkit_user_content_manager_remove_all_filters(slot->content);
        if (revoked_filter_ != nullptr) webkit_user_content_manager_add_filter(slot->content, revoked_filter_);
      }
    }
    auto done = std::move(pending_filter_done_);
    pending_filter_done_.clear();
    for (auto& call : done) call();
  }

  static std::uint32_t physical_length(int length, int scale) {
    return static_cast<std::uint32_t>(std::max(length, 0)) * static_cast<std::uint32_t>(scale);
  }
  static PhysicalSize physical_size(int width, int height, int scale) {
    return PhysicalSize{physical_length(width, scale), physical_length(height, scale)};
  }
  static PhysicalPosition physical_position(int x, int y, int scale) { return PhysicalPosition{x * scale, y * scale}; }

  static MonitorInfo monitor_info(GdkMonitor* monitor) {
    const int scale = std::max(gdk_monitor_get_scale_factor(monitor), 1);
    GdkRectangle geometry{};
    gdk_monitor_get_geometry(monitor, &geometry);
    GdkRectangle work_area{};
    gdk_monitor_get_workarea(monitor, &work_area);
    MonitorInfo info;
    if (const char* model = gdk_monitor_get_model(monitor)) info.name = model;
    info.position = physical_position(geometry.x, geometry.y, scale);
    info.size = physical_size(geometry.width, geometry.height, scale);
    info.work_area_position = physical_position(work_area.x, work_area.y, scale);
    info.work_area_size = physical_size(work_area.width, work_area.height, scale);
    info.scale_factor = scale;
    return info;
  }

  // The desktop's dark preference as GTK's settings state it: the dark variant asked for, or a
  // theme named as a dark one.
  static bool prefers_dark(GtkWidget* widget) {
    GtkSettings* settings = gtk_widget_get_settings(widget);
    if (settings == nullptr) return false;
    gboolean dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme, nullptr);
    std::string name = text_or_empty(theme);
    g_free(theme);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return dark || name.ends_with("-dark") || name.ends_with(":dark");
  }

  static gboolean on_end_signal(gpointer data) {
    auto* end = static_cast<EndSignal*>(data);
    run_guarded([&] { end->shell->request_exit(128 + end->signo); });
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_wake(gpointer data) {
    static_cast<WebKitShell*>(data)->drain();
    return G_SOURCE_REMOVE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* slot = static_cast<WindowSlot*>(data);
    slot->committed_uri = text_or_empty(webkit_web_view_get_uri(view));
    slot->host_load_pending = false;
    // A new document: the handlers the old one had admitted are gone with it.
    run_guarded([&] { slot->shell->page_changed(slot->label); });
  }

  // A page's message reply kept until its answer is there (main thread only).
  class PendingReply {
   public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
      webkit_script_message_reply_unref(reply_);
      g_object_unref(context_);
    }
    void answer(const InvokeResult& result) {
      std::string envelope = reply_envelope(result);
      JSCValue* value = jsc_value_new_string(context_, envelope.c_str());
      webkit_script_message_reply_return_value(reply_, value);
      g_object_unref(value);
    }

   private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
  };

  // Every load of a document, in the window or a frame of it, whoever asks for it (the host, the
  // page's links and scripts, the history and reload of the context menu): none of an origin the
  // host has revoked.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    auto* slot = static_cast<WindowSlot*>(data);
    bool refused = false;
    run_guarded([&] {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = action != nullptr ? webkit_navigation_action_get_request(action) : nullptr;
      std::string uri = request != nullptr ? text_or_empty(webkit_uri_request_get_uri(request)) : std::string();
      refused = !slot->shell->may_load(uri);
    });
    if (!refused) return FALSE;  // WebKit's own decision
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // The page asks whether it may be left: a load the host asked for leaves it; any other is the
  // user's to answer, in WebKit's own dialog.
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* slot = static_cast<WindowSlot*>(data);
    if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM ||
        !slot->host_load_pending) {
      return FALSE;
    }
    webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
    return TRUE;
  }

  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
    static_cast<WindowSlot*>(data)->host_load_pending = false;
    return FALSE;
  }

  // A download any page starts: only of an address the window may load, and only from a page of
  // an origin the window admits (the app's own or the runtime's); one that another page started
  // writes nothing.
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* shell = static_cast<WebKitShell*>(data);
    bool refused = true;
    run_guarded([&] {
      WebKitURIRequest* request = webkit_download_get_request(download);
      std::string uri = request != nullptr ? text_or_empty(webkit_uri_request_get_uri(request)) : std::string();
      WebKitWebView* view = webkit_download_get_web_view(download);
      std::string page = view != nullptr ? text_or_empty(webkit_web_view_get_uri(view)) : std::string();
      std::string label;
      for (const auto& [name, slot] : shell->windows_) {
        if (slot->view == view) label = name;
      }
      auto page_origin = config::parse_page_origin(page);
      bool admitted = false;
      for (const auto& origin : shell->page_api_origins(label)) {
        admitted = admitted || (page_origin && page_origin->serialize() == origin);
      }
      refused = label.empty() || !admitted || !shell->may_load(uri);
    });
    if (refused) webkit_download_cancel(download);
  }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* slot = static_cast<WindowSlot*>(data);
    run_guarded([&] {
      std::string text;
      if (jsc_value_is_string(value)) {
        char* raw = jsc_value_to_string(value);
        text = text_or_empty(raw);
        g_free(raw);
      }
      auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
      auto respond = [pending](InvokeResult result) { pending->answer(result); };
      auto message = parse_page_message(text, slot->shell->secret_);
      if (!message) {
        respond(std::unexpected(message.error().text));
      } else if (slot->view == nullptr) {
        respond(std::unexpected(config::command_refusal_text(message->command)));
      } else {
        slot->shell->handle_invocation(
            Invocation{std::move(message->command), slot->label, calling_page_url(*slot, message->page),
                       std::move(message->args)},
            std::move(respond));
      }
    });
    return TRUE;
  }

  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* slot = static_cast<WindowSlot*>(data);
    run_guarded([&] { slot->shell->raise_window_event(slot->label, WindowEventKind::CloseRequested); });
    // Not vetoed: GTK destroys the window as it would without the handler.
    return FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* slot = static_cast<WindowSlot*>(data);
    slot->window = nullptr;
    slot->view = nullptr;
    run_guarded([&] {
      slot->shell->set_window_open(slot->label, false);
      slot->shell->raise_window_event(slot->label, WindowEventKind::Destroyed);
    });
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<WebKitShell*>(data);
    run_guarded([&] { shell->answer_scheme_request(request); });
  }

  void answer_scheme_request(WebKitURISchemeRequest* request) {
    std::string uri = text_or_empty(webkit_uri_scheme_request_get_uri(request));
    std::string prefix(config::kAppOrigin);
    AppResponse response;
    // Only the app's own host is served; the path keeps its query, the fragment never arrives.
    if (uri.size() > prefix.size() && uri.starts_with(prefix) && uri[prefix.size()] == '/' && context().serve_app_request) {
      response = context().serve_app_request(std::string_view(uri).substr(prefix.size()));
    } else if (uri == prefix && context().serve_app_request) {
      response = context().serve_app_request("/");
    } else {
      response.status = 404;
      response.content_type = "text/plain";
      response.body = "not found";
    }
    GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
    if (!response.content_type.empty()) {
      webkit_uri_scheme_response_set_content_type(answer, response.content_type.c_str());
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!response.content_type.empty()) {
      soup_message_headers_replace(headers, "Content-Type", response.content_type.c_str());
    }
    if (response.content_security_policy) {
      soup_message_headers_replace(headers, "Content-Security-Policy", response.content_security_policy->c_str());
    }
    for (const auto& [name, value] : response.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers over
    webkit_uri_scheme_request_finish_with_response(request, answer);
    g_object_unref(answer);
  }

  // The signals that ask the process to end, and the exit code each ends it with (128 plus the
  // signal's number, as a shell reports a process that a signal ended).
  struct EndSignal {
    WebKitShell* shell;
    int signo;
  };
  std::array<EndSignal, 3> end_signals_{{{nullptr, SIGTERM}, {nullptr, SIGINT}, {nullptr, SIGHUP}}};

  std::string secret_;
  WebKitWebContext* web_context_ = nullptr;
  // The content rules of the revoked ports: stored where the webview keeps its data, compiled
  // anew at each change, the latest in force in every window.
  WebKitUserContentFilterStore* filter_store_ = nullptr;
  WebKitUserContentFilter* revoked_filter_ = nullptr;
  std::uint64_t filter_generation_ = 0;
  std::vector<std::function<void()>> pending_filter_done_;
  std::map<std::string, std::unique_ptr<WindowSlot>, std::less<>> windows_;
};

}  // namespace

std::expected<std::unique_ptr<Application>, std::string> build_application(const AppHandle& app, Hooks hooks,
                                                                           ShellContext context) {
  auto shell = std::make_unique<WebKitShell>(app, std::move(hooks), std::move(context));
  if (auto ready = shell->init(); !ready) return std::unexpected(ready.error());
  return shell;
}

}  // namespace brenvo::shell
