#include "platform/shell.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "common/diagnostics.hpp"
#include "platform/main_thread.hpp"
#include "platform/tray.hpp"
#include "platform/window.hpp"

namespace orbitfolio::platform {
namespace {

// Ends the process at once. Worker threads may sit inside libcurl, SQLite or the Secret
// Service: waiting for them could hang the exit, and running static destructors while they
// run could crash it. The WebKit helper processes end by themselves when our sockets close.
[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

class GtkApp final : public App {
 public:
  GtkApp(std::unordered_map<std::type_index, std::any> states, AppContext context,
         CommandDispatcher dispatcher, WindowEventHook window_hook, SetupHook setup_hook)
      : App(std::move(states)),
        context_(std::move(context)),
        dispatcher_(std::move(dispatcher)),
        window_hook_(std::move(window_hook)),
        setup_hook_(std::move(setup_hook)) {}

  Result<void> build() {
    g_set_application_name(context_.metadata.product_name.c_str());
    if (context_.icon.size > 0) {
      // The pixels are compiled in and outlive the image, so they are not copied.
      icon_ = gdk_pixbuf_new_from_data(context_.icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                       context_.icon.size, context_.icon.size, context_.icon.size * 4,
                                       nullptr, nullptr);
      if (icon_ == nullptr) return Error{"the window icon cannot be made"};
      gtk_window_set_default_icon(icon_);
    }
    GtkShellWindow::Hooks hooks{
        .on_close_request = [this](GtkShellWindow& window) { return close_requested(window); },
        .on_destroyed = [this](GtkShellWindow&) { request_exit(std::nullopt); },
        .on_view_close = [this] { view_closed(); },
    };
    auto window = GtkShellWindow::create(context_, icon_, dispatcher_, std::move(hooks));
    if (!window) return Error{window.error()};
    window_ = std::move(window).value();
    return {};
  }

  [[noreturn]] void run(ExitRule rule) override {
    exit_rule_ = std::move(rule);
    Result<void> setup;
    try {
      if (setup_hook_) setup = setup_hook_(*this);
    } catch (const std::exception& e) {
      setup = Error{e.what()};
    }
    if (!setup) {
      write_diagnostic("Start abgebrochen: " + setup.error());
      end_process(101);
    }
    gtk_main();
    end_process(0);
  }

  Window* window(std::string_view label) override {
    return window_ != nullptr && window_->label() == label ? window_.get() : nullptr;
  }

  bool has_default_window_icon() const override {
    GList* icons = gtk_window_get_default_icon_list();
    const bool has = icons != nullptr;
    g_list_free(icons);
    return has;
  }

  Result<void> create_tray(TrayDescription tray) override {
    auto on_menu = std::move(tray.on_menu);
    return create_tray_icon(tray, context_.icon, [this, on_menu](const std::string& id) {
      if (on_menu) on_menu(*this, id);
    });
  }

  void request_exit(std::optional<int> code) override {
    if (exit_rule_ && !exit_rule_(code)) return;
    end_process(code.value_or(0));
  }

  void run_on_main(std::function<void()> work) override { post_to_main(std::move(work)); }

 private:
  bool close_requested(GtkShellWindow& window) {
    WindowEvent event{.kind = WindowEvent::Kind::close_requested};
    if (window_hook_) window_hook_(*this, window, event);
    return event.prevent_close;
  }

  void view_closed() {
    // WebDriver ends its session by closing the view; nothing else of ours closes it.
    if (context_.automation) end_process(0);
  }

  AppContext context_;
  CommandDispatcher dispatcher_;
  WindowEventHook window_hook_;
  SetupHook setup_hook_;
  ExitRule exit_rule_;
  GdkPixbuf* icon_ = nullptr;
  std::unique_ptr<GtkShellWindow> window_;
};

}  // namespace

Result<Shell> Shell::create() {
  mark_main_thread();
  // Before GTK starts: X11 class and Wayland app id come from the program name, and desktops
  // match them against the .desktop file.
  g_set_prgname(kApplicationId);
  if (!gtk_init_check(nullptr, nullptr)) return Error{"cannot open the display"};
  return Shell();
}

Result<std::unique_ptr<App>> Shell::build(AppContext context) {
  auto app = std::make_unique<GtkApp>(std::move(states_), std::move(context), std::move(dispatcher_),
                                      std::move(window_hook_), std::move(setup_hook_));
  if (auto built = app->build(); !built) return Error{built.error()};
  return std::unique_ptr<App>(std::move(app));
}

}  // namespace orbitfolio::platform
