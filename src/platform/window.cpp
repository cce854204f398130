#include "platform/window.hpp"

#include <algorithm>
#include <exception>

#include "common/diagnostics.hpp"
#include "platform/main_thread.hpp"
#include "platform/web_view.hpp"

namespace orbitfolio::platform {
namespace {

void fit_to_screen(GtkWindow* window, int width, int height) {
  // At GDK_SCALE=2 on a small screen, 600 × 540 logical pixels can be larger than the screen:
  // the window then takes what the work area leaves, with room for the frame.
  const auto area = screen_work_area();
  if (!area) return;
  constexpr int kFrame = 48;
  const int fitted_width = std::min(width, std::max(320, area->width - kFrame));
  const int fitted_height = std::min(height, std::max(240, area->height - kFrame));
  if (fitted_width != width || fitted_height != height)
    gtk_window_set_default_size(window, fitted_width, fitted_height);
}

// How long the placeholder may cover a page that has not reported its first paint (a page
// that hangs, a load that failed without a frame): the window then shows what there is.
constexpr guint kRevealDeadlineSeconds = 5;

GdkPixbuf* largest_icon(GList* icons) {
  GdkPixbuf* largest = nullptr;
  for (GList* item = icons; item != nullptr; item = item->next) {
    auto* icon = GDK_PIXBUF(item->data);
    if (largest == nullptr || gdk_pixbuf_get_width(icon) > gdk_pixbuf_get_width(largest)) largest = icon;
  }
  return largest;
}

// The program's icon on the theme's window background: what the window shows while the web
// engine starts and the page loads. Nothing that moves: a spinner asks for a frame sixty times
// a second and, on a busy machine, delayed the page by more than a second.
GtkWidget* make_placeholder(GList* icons) {
  GtkWidget* cover = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_style_context_add_class(gtk_widget_get_style_context(cover), GTK_STYLE_CLASS_BACKGROUND);
  GtkWidget* middle = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_valign(middle, GTK_ALIGN_CENTER);
  gtk_widget_set_vexpand(middle, TRUE);
  if (GdkPixbuf* icon = largest_icon(icons)) {
    constexpr int kSize = 128;
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(icon, kSize, kSize, GDK_INTERP_BILINEAR);
    GtkWidget* image = gtk_image_new_from_pixbuf(scaled);
    g_object_unref(scaled);
    atk_object_set_name(gtk_widget_get_accessible(image), "Wird geladen …");
    gtk_box_pack_start(GTK_BOX(middle), image, FALSE, FALSE, 0);
  }
  gtk_box_pack_start(GTK_BOX(cover), middle, TRUE, TRUE, 0);
  gtk_widget_show_all(middle);
  return cover;
}

// `hide_to_tray` runs on a worker thread; the window may be touched only on the main thread.
class CallingShellWindow final : public CallingWindow {
 public:
  explicit CallingShellWindow(GtkShellWindow& window) : window_(window) {}
  Result<void> hide() override {
    Result<void> outcome;
    run_on_main_and_wait([&] { outcome = window_.hide(); });
    return outcome;
  }

 private:
  GtkShellWindow& window_;
};

}  // namespace

void prepare_display_environment(bool software_rendering) {
  // Before GTK starts: X11 class and Wayland app id come from the program name, and desktops
  // match them against the .desktop file.
  g_set_prgname(kApplicationId);
  if (software_rendering) {
    // GDK would set up OpenGL when it opens the display, mapping the GL driver into the
    // process. A user's own setting is left alone.
    g_setenv("GDK_GL", "disable", FALSE);
  }
  // WebKit says so on stderr for every new view; the diagnostics there are ours to keep
  // meaningful, and this is the expected outcome of software rendering.
  g_log_set_handler(
      nullptr, G_LOG_LEVEL_WARNING,
      [](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
        if (g_str_has_prefix(message, "Disabled hardware acceleration because GTK failed to initialize GL"))
          return;
        g_log_default_handler(domain, level, message, nullptr);
      },
      nullptr);
}

GList* load_window_icons(const AppContext& context) {
  if (context.icon.size <= 0) return nullptr;
  // The pixels are compiled in and outlive the image, so they are not copied.
  GdkPixbuf* icon =
      gdk_pixbuf_new_from_data(context.icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, context.icon.size,
                               context.icon.size, context.icon.size * 4, nullptr, nullptr);
  if (icon == nullptr) return nullptr;
  GList* icons = g_list_append(nullptr, icon);
  // The same design at 128 px, so that task bars and HiDPI screens scale down, not up.
  // Without it the 32 px image still serves.
  for (const auto png : context.larger_icons) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader != nullptr && gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader))
        icons = g_list_append(icons, g_object_ref(image));
    }
    if (loader != nullptr) g_object_unref(loader);
  }
  gtk_window_set_default_icon_list(icons);
  return icons;
}

std::optional<GdkRectangle> screen_work_area() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
  if (monitor == nullptr && display != nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return area;
}

Result<std::unique_ptr<GtkShellWindow>> GtkShellWindow::create(const AppContext& context, GList* icons,
                                                               const CommandDispatcher& dispatcher,
                                                               Hooks hooks) {
  const auto& description = context.window;
  std::unique_ptr<GtkShellWindow> self(new GtkShellWindow(context, dispatcher, std::move(hooks)));

  self->window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (self->window_ == nullptr) return Error{"the window \"" + description.label + "\" cannot be made"};
  auto* window = GTK_WINDOW(self->window_);
  gtk_window_set_title(window, description.title.c_str());
  gtk_window_set_default_size(window, description.width, description.height);
  fit_to_screen(window, description.width, description.height);
  // A small window that opens wherever the last one was left reads as a stray dialog; centred,
  // it is found at once (the window manager may still place it otherwise).
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(window, description.resizable);
  gtk_window_set_decorated(window, description.decorated);
  if (icons != nullptr) gtk_window_set_icon_list(window, icons);
  self->overlay_ = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(window), self->overlay_);
  gtk_widget_show(self->overlay_);
  self->placeholder_ = make_placeholder(icons);
  gtk_overlay_add_overlay(GTK_OVERLAY(self->overlay_), self->placeholder_);
  // The placeholder's first frame is on the screen once it has been drawn: only then may the
  // web engine's start hold up the main thread.
  g_signal_connect_after(self->placeholder_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, GtkShellWindow* w) {
                           w->load_after_first_frame();
                           return FALSE;
                         }),
                         self.get());

  if (context.automation) {
    if (auto made = self->make_view(); !made) return Error{made.error()};
  }

  g_signal_connect_swapped(window, "delete-event", G_CALLBACK(+[](GtkShellWindow* shell_window) -> gboolean {
                             if (!shell_window->hooks_.on_close_request) return FALSE;
                             try {
                               return shell_window->hooks_.on_close_request(*shell_window) ? TRUE : FALSE;
                             } catch (const std::exception& e) {
                               write_diagnostic(std::string("Fenster: ") + e.what());
                               return TRUE;  // keeping the window is the harmless outcome
                             }
                           }),
                           self.get());
  g_signal_connect_swapped(window, "destroy", G_CALLBACK(+[](GtkShellWindow* shell_window) {
                             for (guint* source : {&shell_window->load_idle_, &shell_window->reveal_timer_}) {
                               if (*source != 0) g_source_remove(*source);
                               *source = 0;
                             }
                             shell_window->overlay_ = nullptr;
                             shell_window->placeholder_ = nullptr;
                             shell_window->window_ = nullptr;
                             shell_window->view_ = nullptr;
                             g_clear_object(&shell_window->web_);
                             if (shell_window->hooks_.on_destroyed)
                               shell_window->hooks_.on_destroyed(*shell_window);
                           }),
                           self.get());
  // Every way of showing or hiding passes here: our own requests, gtk_window_present, the
  // window manager's close.
  g_signal_connect_swapped(window, "show", G_CALLBACK(+[](GtkShellWindow* w) { w->shown(); }), self.get());

  // The window exists for the window system from the start, hidden, as described; only its
  // page waits for the first show.
  gtk_widget_realize(self->window_);
  if (description.visible) gtk_widget_show(self->window_);
  return self;
}

Result<void> GtkShellWindow::make_view() {
  auto parts = make_web_view({.context = &context_,
                              .dispatcher = &dispatcher_,
                              .window = std::make_shared<CallingShellWindow>(*this),
                              .on_close =
                                  [this] {
                                    if (hooks_.on_view_close) hooks_.on_view_close();
                                  },
                              .on_painted =
                                  [this](GtkWidget* view) {
                                    if (view == view_) reveal_page();
                                  }});
  if (!parts) return Error{parts.error()};
  view_ = parts->view;
  web_ = parts->web_context;
  gtk_container_add(GTK_CONTAINER(overlay_), view_);
  gtk_widget_show(view_);
  // The page focuses its first field, but keys reach the page only when the view holds GTK's
  // focus: typing would otherwise go nowhere until a click or Tab.
  gtk_widget_grab_focus(view_);
  if (!context_.automation && reveal_timer_ == 0) {
    reveal_timer_ = g_timeout_add_seconds(
        kRevealDeadlineSeconds,
        +[](gpointer data) -> gboolean {
          auto* self = static_cast<GtkShellWindow*>(data);
          self->reveal_timer_ = 0;
          self->reveal_page();
          return G_SOURCE_REMOVE;
        },
        this);
  }
  return {};
}

void GtkShellWindow::reveal_page() {
  if (reveal_timer_ != 0) g_source_remove(reveal_timer_);
  reveal_timer_ = 0;
  if (placeholder_ != nullptr) gtk_widget_hide(placeholder_);
}

void GtkShellWindow::load_after_first_frame() {
  if (!load_wanted_ || load_idle_ != 0) return;
  // Runs once GTK has finished this frame and handed it to the X server; above the redraw's
  // priority, so that no later frame comes first.
  load_idle_ = g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<GtkShellWindow*>(data);
        self->load_idle_ = 0;
        // Hidden again meanwhile: the next show loads.
        if (!self->load_wanted_ || !gtk_widget_get_visible(self->window_)) return G_SOURCE_REMOVE;
        self->load_wanted_ = false;
        if (self->view_ == nullptr) {
          if (auto made = self->make_view(); !made) {
            write_diagnostic("Fenster: " + made.error());
            self->reveal_page();
          }
        }
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void GtkShellWindow::shown() {
  if (view_ == nullptr) {
    // The placeholder covers the window until the new page has been painted; the view is made
    // after the placeholder's first frame (load_after_first_frame).
    gtk_widget_show(placeholder_);
    load_wanted_ = true;
  }
}

GtkShellWindow::~GtkShellWindow() {
  if (load_idle_ != 0) g_source_remove(load_idle_);
  if (reveal_timer_ != 0) g_source_remove(reveal_timer_);
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
  }
  g_clear_object(&web_);
}

Result<void> GtkShellWindow::alive() const {
  if (window_ == nullptr) return Error{"the window \"" + label_ + "\" no longer exists"};
  return {};
}

Result<void> GtkShellWindow::show() {
  if (auto ok = alive(); !ok) return ok;
  gtk_widget_show(window_);
  return {};
}

Result<void> GtkShellWindow::unminimize() {
  if (auto ok = alive(); !ok) return ok;
  gtk_window_deiconify(GTK_WINDOW(window_));
  return {};
}

Result<void> GtkShellWindow::set_focus(guint32 time) {
  if (auto ok = alive(); !ok) return ok;
  // Without a window manager (Xvfb) GDK sets the X input focus itself; with one it asks the
  // manager to activate the window.
  gtk_window_present_with_time(GTK_WINDOW(window_), time);
  return {};
}

Result<void> GtkShellWindow::hide() {
  if (auto ok = alive(); !ok) return ok;
  gtk_widget_hide(window_);
  return {};
}

}  // namespace orbitfolio::platform
