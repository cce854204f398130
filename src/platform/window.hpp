#pragma once

// The window "main" with its web view, built from the window description. Main thread only.

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/shell.hpp"

namespace orbitfolio::platform {

// The primary monitor's work area (the screen less panels) in logical pixels; nothing without
// a display.
std::optional<GdkRectangle> screen_work_area();

// Before GTK opens the display, in the program and in its window process alike: the program
// name that desktops match windows and the .desktop file by, OpenGL kept out unless the user
// asked for it (with `software_rendering`), and WebKit's expected remark about it kept off
// stderr.
void prepare_display_environment(bool software_rendering);

// The program's window icons (the compiled-in 32 px image, then the larger PNGs), also made
// every window's default; nullptr when the context has none. Kept for the process.
GList* load_window_icons(const AppContext& context);

class GtkShellWindow final : public Window {
 public:
  struct Hooks {
    // A close request; returns whether the window stays.
    std::function<bool(GtkShellWindow&)> on_close_request;
    // The window is gone.
    std::function<void(GtkShellWindow&)> on_destroyed;
    // The page asked to close the view (window.close(), or WebDriver ending its session).
    std::function<void()> on_view_close;
  };

  // Creates the window hidden (or shown, as described). The web view, with the bridge, the
  // start page on our scheme and a web context of its own, is made whenever the window is
  // first shown, and kept: the program ends the window's whole process once the window has
  // been hidden a while (window_process.hpp), and the automation build keeps it for good. Until
  // the page has been painted a placeholder in the theme's colours (the icon) covers
  // it, so that the window never shows an empty frame; the view is made only once the
  // placeholder is on screen, since loading the web engine holds up the main thread. Under
  // automation the view is made at once and kept, since WebDriver asks for it at any time.
  // `context` and `dispatcher` must outlive the window. The window stays alive until the
  // process ends unless a close request is let through.
  static Result<std::unique_ptr<GtkShellWindow>> create(const AppContext& context, GList* icons,
                                                        const CommandDispatcher& dispatcher, Hooks hooks);
  ~GtkShellWindow() override;

  const std::string& label() const override { return label_; }
  Result<void> show() override;
  Result<void> unminimize() override;
  Result<void> set_focus() override { return set_focus(gtk_get_current_event_time()); }
  // The same, for a request made at `time` (an X server time; GDK_CURRENT_TIME for none).
  Result<void> set_focus(guint32 time);
  Result<void> hide() override;
  // The window's surface on the window system; nullptr once the window is gone.
  GdkWindow* surface() const { return window_ != nullptr ? gtk_widget_get_window(window_) : nullptr; }

 private:
  GtkShellWindow(const AppContext& context, const CommandDispatcher& dispatcher, Hooks hooks)
      : label_(context.window.label), context_(context), dispatcher_(dispatcher), hooks_(std::move(hooks)) {}
  Result<void> alive() const;
  Result<void> make_view();
  void shown();
  void load_after_first_frame();
  void reveal_page();

  std::string label_;
  const AppContext& context_;
  const CommandDispatcher& dispatcher_;
  Hooks hooks_;
  GtkWidget* window_ = nullptr;
  GtkWidget* overlay_ = nullptr;      // the window's child: the view, the placeholder over it
  GtkWidget* placeholder_ = nullptr;  // shown until the page has been painted
  GtkWidget* view_ = nullptr;         // nullptr until first shown
  GObject* web_ = nullptr;            // the view's own web context
  guint load_idle_ = 0;               // the view is made once the placeholder is on screen
  bool load_wanted_ = false;
  guint reveal_timer_ = 0;  // the page is shown by then, painted or not
};

}  // namespace orbitfolio::platform
