// The desktop shell on GTK: a window with a WebKitGTK view of the console and
// an Ayatana AppIndicator with the tray menu. Every widget lives on the main
// thread; the tray thread runs the menu's actions (which may start or stop
// the relay) and the periodic refresh, and hands each new view back to the
// main thread through the main loop.
//
// Part of the desktop libraries only; the entry package's folder glob sees
// this file too and must get nothing from it.
#ifdef TESSARO_DESKTOP_LIBRARY

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/task_group.h"
#include "cmd/tessaro/desktop.h"
#include "cmd/tessaro/desktop_icon.h"
#include "cmd/tessaro/desktop_tray.h"
#include "cmd/tessaro/run.h"
#include "platform/device_name.h"
#include "platform/files.h"
#include "platform/shell.h"
#include "relay/relay_server.h"

namespace tessaro::cmd {

namespace {

constexpr const char* kWindowTitle = "Tessaro — 家庭直连";
constexpr int kWindowWidth = 740;
constexpr int kWindowHeight = 780;
constexpr const char* kIndicatorID = "tessaro";
constexpr auto kTrayRefreshInterval = std::chrono::seconds(3);
constexpr const char* kWebDataDirName = "WebKit";
// The view's cookies carry the console's access token.
constexpr mode_t kWebDataDirMode = 0700;
constexpr mode_t kDataDirMode = 0755;
constexpr int kDrainIterations = 200;
constexpr int kMaxViewReloads = 3;

bool hasGraphicalSession() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x != nullptr && *x != '\0') || (w != nullptr && *w != '\0');
}

// Runs `fn` on the main loop's thread (from any thread).
void onMainLoop(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Runs what the main loop has pending, without waiting; bounded, since a
// view may keep timers of its own due.
void drainMainLoop() {
  for (int i = 0; i < kDrainIterations && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

// The tray's worker: carries out chosen entries one at a time and publishes
// a fresh view after each and every kTrayRefreshInterval.
class trayWorker {
 public:
  trayWorker(TrayController& controller, std::function<void(TrayView)> publish)
      : controller_(controller), publish_(std::move(publish)) {
    thread_ = std::thread([this] { run(); });
  }
  ~trayWorker() { Stop(); }
  trayWorker(const trayWorker&) = delete;
  trayWorker& operator=(const trayWorker&) = delete;

  void Post(int id) {
    std::lock_guard<std::mutex> lk(mu_);
    chosen_.push_back(id);
    cv_.notify_one();
  }

  // Ends the worker once the entry it is carrying out (if any) is done.
  void Stop() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stopping_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    base::SetThreadName("tessaro-tray");
    std::unique_lock<std::mutex> lk(mu_);
    while (!stopping_) {
      lk.unlock();
      publish_(controller_.View());
      lk.lock();
      cv_.wait_for(lk, kTrayRefreshInterval, [this] { return stopping_ || !chosen_.empty(); });
      while (!stopping_ && !chosen_.empty()) {
        int id = chosen_.front();
        chosen_.pop_front();
        lk.unlock();
        controller_.Choose(id);
        lk.lock();
      }
    }
  }

  TrayController& controller_;
  std::function<void(TrayView)> publish_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> chosen_;
  bool stopping_ = false;
  std::thread thread_;
};

class desktopShell;

// The running shell; touched on the main thread only.
desktopShell* activeShell = nullptr;
// A show request that arrived while no shell was up yet.
std::atomic<bool> showPending{false};

class desktopShell {
 public:
  desktopShell(relay::RelayServer& relay, std::function<void()> consoleChanged, std::string url,
               bool minimized, DesktopOptions options)
      : relay_(relay), url_(std::move(url)), minimized_(minimized), options_(std::move(options)) {
    if (!options_.openInBrowser) {
      options_.openInBrowser = [](const std::string& u) {
        return platform::shellExecute("open", u, "", platform::ShowMode::Normal);
      };
    }
    if (options_.dataDir.empty()) {
      options_.dataDir = platform::DefaultLogDir();
    }
    TrayHooks hooks;
    hooks.show = [] { requestDesktopShow(); };
    hooks.quit = [] {
      onMainLoop([] {
        if (activeShell != nullptr) activeShell->quit();
      });
    };
    hooks.consoleChanged = std::move(consoleChanged);
    controller_ = std::make_unique<TrayController>(relay_, std::move(hooks));
  }

  void Run() {
    activeShell = this;
    loadIcons();
    browserMode_ = options_.browserOnly || !createWindow();
    if (browserMode_ && !minimized_) openBrowser();
    createIndicator();
    watchForQuit();

    worker_ = std::make_unique<trayWorker>(*controller_, [](TrayView view) {
      auto shared = std::make_shared<TrayView>(std::move(view));
      onMainLoop([shared] {
        if (activeShell != nullptr) activeShell->applyView(*shared);
      });
    });
    if (showPending.exchange(false)) Show();

    if (!quitting_.load()) gtk_main();
    quitting_ = true;

    // The worker may be carrying out an entry (a relay start or stop); that
    // finishes first, so the relay is never left half-switched.
    worker_.reset();
    drainMainLoop();
    unwatchForQuit();
    if (indicator_ != nullptr) {
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator_);
      indicator_ = nullptr;
    }
    g_clear_object(&sessionBus_);
    if (menu_ != nullptr) gtk_widget_destroy(menu_);
    if (window_ != nullptr) gtk_widget_destroy(window_);
    for (GdkPixbuf* p : iconPixbufs_) g_object_unref(p);
    drainMainLoop();
    controller_.reset();
    activeShell = nullptr;
  }

  void Show() {
    if (quitting_.load()) return;
    if (browserMode_) {
      openBrowser();
      return;
    }
    gtk_window_present(GTK_WINDOW(window_));
  }

  void quit() {
    if (quitting_.exchange(true)) return;
    if (gtk_main_level() > 0) gtk_main_quit();
  }

 private:
  void openBrowser() {
    // Nothing to show the user when the desktop has no opener.
    (void)options_.openInBrowser(url_);
  }

  void loadIcons() {
    if (auto st = platform::MkdirAll(options_.dataDir, kDataDirMode); !st) return;
    auto icons = writeAppIcons(options_.dataDir);
    if (!icons) return;
    iconThemeDir_ = icons->themeDir;
    for (const std::string& f : icons->files) {
      if (GdkPixbuf* p = gdk_pixbuf_new_from_file(f.c_str(), nullptr)) iconPixbufs_.push_back(p);
    }
  }

  bool createWindow() {
    std::filesystem::path web = std::filesystem::path(options_.dataDir) / kWebDataDirName;
    if (auto st = platform::MkdirAll(web.string(), kWebDataDirMode); !st) return false;
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", (web / "data").c_str(), "base-cache-directory",
                                        (web / "cache").c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    g_object_unref(context);
    if (view == nullptr) return false;

    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) -> gboolean { return TRUE; }),
                     nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer self) {
                       if (ev == WEBKIT_LOAD_FINISHED) static_cast<desktopShell*>(self)->pageShown_ = true;
                     }),
                     this);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason, gpointer self) {
                       static_cast<desktopShell*>(self)->onWebProcessEnded(v);
                     }),
                     this);

    // Asks for the dark variant of the theme, which is what the title bar
    // follows where the window manager honours it.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), kWindowTitle);
    gtk_window_set_default_size(GTK_WINDOW(window_), kWindowWidth, kWindowHeight);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    if (!iconPixbufs_.empty()) {
      GList* list = nullptr;
      for (GdkPixbuf* p : iconPixbufs_) list = g_list_append(list, p);
      gtk_window_set_icon_list(GTK_WINDOW(window_), list);
      g_list_free(list);
    }
    gtk_container_add(GTK_CONTAINER(window_), view);
    gtk_widget_show(view);
    g_signal_connect(window_, "delete-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer self) -> gboolean {
                       if (static_cast<desktopShell*>(self)->quitting_.load()) return FALSE;
                       gtk_widget_hide(w);
                       return TRUE;
                     }),
                     this);

    // A close request while quitting lets GTK destroy the window itself.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer self) {
                       auto* shell = static_cast<desktopShell*>(self);
                       if (shell->window_ == w) shell->window_ = nullptr;
                     }),
                     this);

    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url_.c_str());
    if (!minimized_) gtk_window_present(GTK_WINDOW(window_));
    return true;
  }

  // A view whose web process ends before it ever showed the page cannot be
  // used here; the console moves to the default browser. One that ends later
  // (killed under memory pressure, say) gets the console loaded afresh.
  void onWebProcessEnded(WebKitWebView* view) {
    if (browserMode_ || quitting_.load()) return;
    if (pageShown_) {
      // A page that keeps taking its process down is not reloaded for ever.
      if (reloads_++ < kMaxViewReloads) webkit_web_view_load_uri(view, url_.c_str());
      return;
    }
    bool wasVisible = window_ != nullptr && gtk_widget_get_visible(window_);
    browserMode_ = true;
    GtkWidget* w = std::exchange(window_, nullptr);
    onMainLoop([w] { gtk_widget_destroy(w); });
    if (wasVisible || !minimized_) openBrowser();
  }

  void createIndicator() {
    TrayView view = controller_->View();
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    for (const TrayMenuItem& item : view.menu) {
      GtkWidget* w = nullptr;
      if (item.separator) {
        w = gtk_separator_menu_item_new();
      } else if (item.checkable) {
        w = gtk_check_menu_item_new_with_label(item.label.c_str());
      } else {
        w = gtk_menu_item_new_with_label(item.label.c_str());
      }
      if (item.id != 0) {
        g_object_set_data(G_OBJECT(w), "tessaro-id", GINT_TO_POINTER(item.id));
        g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                           static_cast<desktopShell*>(self)->onMenuActivate(
                               GPOINTER_TO_INT(g_object_get_data(G_OBJECT(mi), "tessaro-id")));
                         }),
                         this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
      gtk_widget_show(w);
      menuItems_.push_back(w);
    }

    // The indicator asks for the session bus on its own and has no second try
    // when that request fails; connecting here first shows the failure, and a
    // bus already open is what the indicator's request then receives.
    GError* busError = nullptr;
    sessionBus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &busError);
    if (sessionBus_ == nullptr) {
      fprintf(stderr, "tray: no session bus: %s\n",
              busError != nullptr ? busError->message : "unknown error");
      g_clear_error(&busError);
    }
    indicator_ = app_indicator_new(kIndicatorID, kAppIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!iconThemeDir_.empty()) app_indicator_set_icon_theme_path(indicator_, iconThemeDir_.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    // The indicator's own click opens the menu; the secondary click (middle
    // button) stands in for the left click on the icon.
    for (size_t i = 0; i < view.menu.size(); ++i) {
      if (view.menu[i].id == kTrayShowID) {
        app_indicator_set_secondary_activate_target(indicator_, menuItems_[i]);
      }
    }
    applyView(view);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }

  void applyView(const TrayView& view) {
    if (indicator_ == nullptr || view.menu.size() != menuItems_.size()) return;
    app_indicator_set_title(indicator_, view.tooltip.c_str());
    updatingMenu_ = true;
    for (size_t i = 0; i < view.menu.size(); ++i) {
      const TrayMenuItem& item = view.menu[i];
      GtkWidget* w = menuItems_[i];
      if (item.separator) continue;
      if (gtk_menu_item_get_label(GTK_MENU_ITEM(w)) != item.label) {
        gtk_menu_item_set_label(GTK_MENU_ITEM(w), item.label.c_str());
      }
      gtk_widget_set_sensitive(w, item.enabled);
      if (item.checkable) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
    }
    updatingMenu_ = false;
  }

  void onMenuActivate(int id) {
    // Setting a check mark from a fresh view activates the entry too.
    if (updatingMenu_ || quitting_.load() || !worker_) return;
    worker_->Post(id);
  }

  void watchForQuit() {
    auto quitSource = +[](gpointer self) -> gboolean {
      static_cast<desktopShell*>(self)->quit();
      return G_SOURCE_CONTINUE;
    };
    sigintSource_ = g_unix_signal_add(SIGINT, quitSource, this);
    sigtermSource_ = g_unix_signal_add(SIGTERM, quitSource, this);
    if (options_.stop) {
      stopSource_ = g_unix_fd_add(
          options_.stop->Done(), G_IO_IN,
          +[](gint, GIOCondition, gpointer self) -> gboolean {
            auto* shell = static_cast<desktopShell*>(self);
            // The descriptor stays readable; the source must go with the first call.
            shell->stopSource_ = 0;
            shell->quit();
            return G_SOURCE_REMOVE;
          },
          this);
    }
  }

  void unwatchForQuit() {
    for (guint* id : {&sigintSource_, &sigtermSource_, &stopSource_}) {
      if (*id != 0) g_source_remove(*id);
      *id = 0;
    }
  }

  relay::RelayServer& relay_;
  std::string url_;
  bool minimized_;
  DesktopOptions options_;
  std::unique_ptr<TrayController> controller_;
  std::unique_ptr<trayWorker> worker_;
  std::atomic<bool> quitting_{false};
  bool browserMode_ = false;
  bool pageShown_ = false;
  int reloads_ = 0;
  bool updatingMenu_ = false;
  GtkWidget* window_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::vector<GtkWidget*> menuItems_;
  AppIndicator* indicator_ = nullptr;
  GDBusConnection* sessionBus_ = nullptr;
  std::string iconThemeDir_;
  std::vector<GdkPixbuf*> iconPixbufs_;
  guint sigintSource_ = 0;
  guint sigtermSource_ = 0;
  guint stopSource_ = 0;
};

}  // namespace

// This is the desktop program.
void handOverToDesktopProgram() {}

// Opening the display here means a session that names one but cannot be
// reached still runs as headless, relay and all.
bool desktopShellAvailable() { return hasGraphicalSession() && gtk_init_check(nullptr, nullptr); }

void requestDesktopShow() {
  showPending = true;
  onMainLoop([] {
    if (activeShell != nullptr && showPending.exchange(false)) activeShell->Show();
  });
}

void runPlatformApp(relay::RelayServer& relay, std::function<void()> consoleChanged,
                    const std::string& consoleBaseURL, bool minimized, const DesktopOptions& options) {
  if (!desktopShellAvailable()) {
    runHeadless(relay, consoleBaseURL, false, options.stop ? options.stop : base::Context::Background());
    return;
  }
  desktopShell shell(relay, std::move(consoleChanged), consoleBaseURL, minimized, options);
  shell.Run();
}

}  // namespace tessaro::cmd

#endif  // TESSARO_DESKTOP_LIBRARY
